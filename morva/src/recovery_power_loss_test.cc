// Power loss at a random point of a workload of writes, SyncAll persists,
// flushes, journal rotations and maintenance: the folder a power loss could
// leave (built from every change the workload made, with its bytes) always
// opens, with every write acknowledged before the last SyncAll persist that
// returned.
#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "morva/src/db.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/testing/temp_dir.h"
#include "tervik/version/testing/power_loss_image.h"
#include "tervik/version/testing/sync_recorder.h"

namespace morva {
namespace {

using tervik::testing::FsEvent;
using Where = std::pair<std::string, std::string>;  // keyspace, key
using PowerLossModel = std::map<Where, std::string>;

constexpr int kImages = 20;
constexpr int kKeys = 40;

struct Written {
  size_t start = 0;  // the recorded change count when the write began
  Where where;
  std::optional<std::string> value;
};

struct Persisted {
  size_t event = 0;  // index of the mark recorded once the persist returned
  PowerLossModel model;
};

std::optional<std::string> value_in(const PowerLossModel& model, const Where& where) {
  auto it = model.find(where);
  return it == model.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Opens an image and checks that every key of both keyspaces holds one of
// the values `allowed` gives for it (none standing for absent).
void check_image(DatabaseConfig config,
                 const std::function<std::vector<std::optional<std::string>>(const Where&)>& allowed) {
  auto db = Database::open(std::move(config));
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  for (const std::string ks : {"a", "b"}) {
    Keyspace keyspace = testing::open_keyspace(*db, ks);
    for (int k = 0; k < kKeys; ++k) {
      const Where where{ks, "k" + std::to_string(k)};
      auto got = keyspace.get(where.second);
      ASSERT_TRUE(got.ok());
      const std::vector<std::optional<std::string>> values = allowed(where);
      EXPECT_NE(std::find(values.begin(), values.end(), *got), values.end())
          << ks << "/" << where.second << " is " << (*got ? **got : "absent");
    }
  }
}

// A database folder, a folder for the images built from its recorded
// changes, and a random source whose seed each test reports.
class RecoveryPowerLoss : public ::testing::Test {
 protected:
  zv::testing::TempDir dir;
  zv::testing::TempDir images;
  const std::string folder = zv::fs::join(dir.path(), "db");
  const uint64_t seed = zv::os_random_u64();
  std::mt19937_64 rng{seed};
};

TEST_F(RecoveryPowerLoss, EveryImageOpensWithWhatTheLastSyncAllPersistKept) {
  if (!tervik::testing::SyncRecorder::available()) GTEST_SKIP() << "change recording unavailable here";
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::vector<Written> written;
  std::vector<Persisted> persisted;
  std::vector<FsEvent> events;
  {
    tervik::testing::SyncRecorder recorder(folder);
    PowerLossModel model;
    {
      Database db = testing::create_db(testing::busy_config(folder, 2));
      std::map<std::string, Keyspace> keyspaces = {{"a", testing::open_keyspace(db, "a")},
                                                   {"b", testing::open_keyspace(db, "b")}};
      auto value_for = [&](int i) {
        return rng() % 5 == 0 ? std::optional<std::string>()
                              : std::optional<std::string>("v" + std::to_string(i) + std::string(rng() % 150, 'x'));
      };
      for (int i = 0; i < 800; ++i) {
        const size_t start = recorder.fs_event_count();
        std::vector<Written> call;
        for (uint64_t n = rng() % 3 == 0 ? 2 + rng() % 4 : 1; n > 0; --n) {
          call.push_back({start, {rng() % 2 ? "a" : "b", "k" + std::to_string(rng() % kKeys)}, value_for(i)});
        }
        if (call.size() == 1) {
          const Keyspace& ks = keyspaces.at(call[0].where.first);
          ASSERT_TRUE((call[0].value ? ks.insert(call[0].where.second, *call[0].value)
                                     : ks.remove(call[0].where.second))
                          .ok());
        } else {
          Batch batch = db.batch();
          for (const Written& w : call) {
            if (w.value) {
              batch.insert(keyspaces.at(w.where.first), w.where.second, *w.value);
            } else {
              batch.remove(keyspaces.at(w.where.first), w.where.second);
            }
          }
          ASSERT_TRUE(batch.commit().ok());
        }
        for (Written& w : call) {
          if (w.value) {
            model[w.where] = *w.value;
          } else {
            model.erase(w.where);
          }
          written.push_back(std::move(w));
        }
        if (rng() % 20 == 0) {
          ASSERT_TRUE(db.persist(PersistMode::kSyncAll).ok());
          persisted.push_back({recorder.fs_event_count(), model});
          recorder.mark(persisted.size());
        }
      }
    }
    events = recorder.fs_events();
  }
  ASSERT_FALSE(persisted.empty());
  size_t rotations = 0;
  for (const FsEvent& e : events) rotations += e.kind == FsEvent::Kind::kCreate && e.path.ends_with(".jnl");
  EXPECT_GE(rotations, 3u) << "the workload should rotate its journal";

  for (int round = 0; round < kImages; ++round) {
    const size_t cut = 1 + rng() % events.size();
    SCOPED_TRACE("image " + std::to_string(round) + ", cut before change " + std::to_string(cut) + " of " +
                 std::to_string(events.size()));
    const std::string image = zv::fs::join(images.path(), std::to_string(round));
    ASSERT_TRUE(tervik::testing::build_power_loss_image(events, cut, folder, image, rng));
    const Persisted* kept = nullptr;
    for (const Persisted& p : persisted) {
      if (p.event < cut) kept = &p;
    }
    check_image(testing::busy_config(image, 2), [&](const Where& where) {
      // The value the last persist kept, or one written after it began.
      std::vector<std::optional<std::string>> allowed{kept != nullptr ? value_in(kept->model, where)
                                                                      : std::nullopt};
      for (const Written& w : written) {
        if (w.where == where && w.start < cut && (kept == nullptr || w.start >= kept->event)) allowed.push_back(w.value);
      }
      return allowed;
    });
  }
}

// A power loss at any point of a reopen that flushes the memtables its
// replay of the sealed journals recovers: the next open finds every write,
// made durable before that reopen began, as it was.
TEST_F(RecoveryPowerLoss, EveryImageOfARecoveryThatFlushesOpensWithEveryWrite) {
  if (!tervik::testing::SyncRecorder::available()) GTEST_SKIP() << "change recording unavailable here";
  SCOPED_TRACE("seed " + std::to_string(seed));

  PowerLossModel model;
  std::vector<FsEvent> events;
  size_t reopen_at = 0;
  {
    tervik::testing::SyncRecorder recorder(folder);
    {
      // No workers: every journal's writes stay in memtables until the
      // reopen below replays them.
      Database db = testing::create_db(testing::small_config(folder, 0));
      std::map<std::string, Keyspace> keyspaces = {{"a", testing::open_keyspace(db, "a")},
                                                   {"b", testing::open_keyspace(db, "b")}};
      for (int journal = 0; journal < 4; ++journal) {
        for (int i = 0; i < 60; ++i) {
          const Where where{rng() % 2 ? "a" : "b", "k" + std::to_string(rng() % kKeys)};
          const Keyspace& ks = keyspaces.at(where.first);
          if (rng() % 6 == 0) {
            ASSERT_TRUE(ks.remove(where.second).ok());
            model.erase(where);
          } else {
            const std::string value = "j" + std::to_string(journal) + "_" + std::to_string(i) +
                                      std::string(rng() % 100, 'x');
            ASSERT_TRUE(ks.insert(where.second, value).ok());
            model[where] = value;
          }
        }
        // The last journal stays active.
        if (journal < 3) testing::rotate_journal_now(db);
      }
      ASSERT_TRUE(db.persist(PersistMode::kSyncAll).ok());
    }
    reopen_at = recorder.fs_event_count();
    {
      DatabaseConfig config = testing::small_config(folder, 0);
      config.recovery_flush_bytes = 1;
      auto db = Database::open(config);
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      EXPECT_GT(testing::open_keyspace(*db, "a").tree().index().current_version().table_count(), 0u);
    }
    events = recorder.fs_events();
  }
  ASSERT_GT(events.size(), reopen_at);

  // Every cut within the reopen, and the end.
  for (size_t cut = reopen_at + 1; cut <= events.size(); ++cut) {
    SCOPED_TRACE("cut before change " + std::to_string(cut) + " of " + std::to_string(events.size()));
    const std::string image = zv::fs::join(images.path(), std::to_string(cut));
    ASSERT_TRUE(tervik::testing::build_power_loss_image(events, cut, folder, image, rng));
    check_image(testing::small_config(image, 0), [&](const Where& where) {
      return std::vector<std::optional<std::string>>{value_in(model, where)};
    });
  }
}

}  // namespace
}  // namespace morva
