// A flush of every memtable lets the flushed memtables go at once: the
// trees' histories keep no super version that holds them unless an open
// snapshot may still read through it, and that snapshot's reads stay whole.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morva/src/db.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/testing/temp_dir.h"

namespace morva {
namespace {

std::vector<std::weak_ptr<tervik::Memtable>> active_memtables(const std::vector<Keyspace>& keyspaces) {
  std::vector<std::weak_ptr<tervik::Memtable>> out;
  for (const Keyspace& k : keyspaces) out.push_back(k.tree().index().active_memtable());
  return out;
}

size_t held(const std::vector<std::weak_ptr<tervik::Memtable>>& memtables) {
  size_t n = 0;
  for (const auto& m : memtables) n += !m.expired();
  return n;
}

TEST(FlushMemtables, FlushedMemtablesGoUnlessASnapshotMayReadThem) {
  zv::testing::TempDir dir;
  const std::string folder = zv::fs::join(dir.path(), "db");
  {
    // No workers: nothing but the calls below flushes or installs.
    Database db = testing::create_db(testing::small_config(folder, 0));
    // Flushed in this order: the last one's install is the newest of all.
    const std::vector<Keyspace> keyspaces = {testing::open_keyspace(db, "a"), testing::open_keyspace(db, "b"),
                                             testing::open_keyspace(db, "c")};
    auto write_all = [&](const std::string& value) {
      for (const Keyspace& k : keyspaces)
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(k.insert("k" + std::to_string(i), value).ok());
    };
    auto expect_all = [&](const std::string& value, std::optional<tervik::SeqNo> snapshot) {
      for (const Keyspace& k : keyspaces) {
        for (int i = 0; i < 200; i += 37) {
          const std::string key = "k" + std::to_string(i);
          auto got = snapshot ? k.get(key, *snapshot) : k.get(key);
          ASSERT_TRUE(got.ok());
          EXPECT_EQ(got->value_or("-"), value) << k.name() << " " << key;
        }
      }
    };

    write_all("first");
    auto flushed = active_memtables(keyspaces);
    ASSERT_TRUE(db.flush_memtables().ok());
    EXPECT_EQ(held(flushed), 0u);
    for (const Keyspace& k : keyspaces) EXPECT_EQ(k.tree().index().super_version_count(), 1u) << k.name();
    expect_all("first", std::nullopt);

    // A snapshot taken before the next writes keeps reading what it saw
    // through the flush, from the super versions it needs.
    std::optional<Snapshot> pinned = db.state()->ctx->snapshots->open();
    write_all("second");
    flushed = active_memtables(keyspaces);
    ASSERT_TRUE(db.flush_memtables().ok());
    expect_all("first", pinned->seqno());
    expect_all("second", std::nullopt);

    // Once it is closed, the next flush (with nothing to write) lets them go.
    pinned.reset();
    ASSERT_TRUE(db.flush_memtables().ok());
    EXPECT_EQ(held(flushed), 0u);
    for (const Keyspace& k : keyspaces) EXPECT_EQ(k.tree().index().super_version_count(), 1u) << k.name();
    expect_all("second", std::nullopt);
  }
  // The collected versions' files went; the current one opens.
  Database db = [&] {
    auto opened = Database::open(testing::small_config(folder, 0));
    if (!opened.ok()) ADD_FAILURE() << opened.error().to_string();
    return std::move(opened).value();
  }();
  for (const char* name : {"a", "b", "c"}) {
    auto got = testing::open_keyspace(db, name).get("k37");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->value_or("-"), "second") << name;
  }
}

}  // namespace
}  // namespace morva
