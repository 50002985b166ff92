/*
 * Checks the write path and the installs on trees opened in a TreeDir, following the memtables,
 * super versions, version ids and seqnos through each step. Tests usually put a key, rotate, and
 * register tables built by a TreeFolder under the sealed memtable's id, which stands in for a
 * flush. File systems passed to open make a step fail or hold it, so that the states between
 * persisting and publishing can be observed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/log.h"
#include "tervik/core/testing/panic_capture.h"
#include "tervik/tree/testing/tree_fixture.h"
#include "tervik/version/testing/version_fixture.h"

namespace tervik {
namespace {

using testing::put;
using testing::read;

// Puts `key` and flushes it into one level-0 run; returns the tables' ids.
std::vector<uint64_t> flush_one(const Tree& t, std::string_view key, SeqNo s) {
  put(t, key, "v", s);
  t.rotate_memtable();
  auto r = t.flush_sealed_memtables(0);
  // Both parts matter: the flush must succeed and must also have had something to flush.
  EXPECT_TRUE(r.ok() && r->has_value());
  std::vector<uint64_t> ids;
  // Callers use this as the first flush of a new tree, so the front run is the one just made.
  for (const Table& table : t.current_version().l0().runs().front()->tables()) ids.push_back(table.id());
  return ids;
}

TEST(TreeWrite, RotationAndRegistration) {
  testing::TreeDir dir;
  Tree t = dir.open();
  // An empty memtable is not sealed and uses no id.
  EXPECT_EQ(t.rotate_memtable(), nullptr);
  EXPECT_EQ(t.inner()->memtable_id_counter.get(), 1u);

  put(t, "a", "1", 1);
  // Held across the rotation below to show that an older view keeps its own memtable.
  const SuperVersion before = t.latest_super_version();
  EXPECT_TRUE(t.is_active_memtable(before.active_memtable.get()));
  auto sealed = t.rotate_memtable();
  ASSERT_NE(sealed, nullptr);
  // The memtable made on opening has id 0, which is why the counter stood at 1; the rotation gives
  // 1 to its replacement.
  EXPECT_EQ(sealed->id(), 0u);
  // A view taken before the rotation sees that it no longer holds the active memtable.
  EXPECT_FALSE(t.is_active_memtable(before.active_memtable.get()));
  EXPECT_TRUE(t.is_active_memtable(t.latest_super_version().active_memtable.get()));
  EXPECT_EQ(t.rotate_memtable(), nullptr) << "two rotations in a row: the second seals nothing";
  EXPECT_EQ(t.sealed_memtable_count(), 1u);
  EXPECT_EQ(t.latest_super_version().sealed_memtables->memtables().back(), sealed);
  EXPECT_EQ(t.super_version_count(), 1u) << "a rotation replaces the latest";

  // An unknown sealed id: nothing changes, success.
  ASSERT_TRUE(t.register_tables({}, std::nullopt, std::nullopt, {77}, 0).ok());
  EXPECT_EQ(t.sealed_memtable_count(), 1u);
  EXPECT_EQ(t.super_version_count(), 1u);

  // Two tables for the sealed memtable.
  testing::TreeFolder folder(dir.path());
  std::vector<Table> tables = {folder.table(1, "a", "b"), folder.table(2, "c", "d")};
  // Makes the registration draw seqno 20. Visibility must then reach at least 21, since a snapshot
  // sees only super versions with a seqno below its own.
  dir.seqno.raise_to(20);
  // The empty FragmentationMap goes through the branch that treats it as no map at all.
  ASSERT_TRUE(t.register_tables(tables, std::nullopt, FragmentationMap(), {sealed->id()}, 0).ok());
  EXPECT_EQ(t.sealed_memtable_count(), 0u);
  EXPECT_EQ(t.l0_run_count(), 1u);
  EXPECT_EQ(t.super_version_count(), 2u);
  EXPECT_EQ(t.latest_super_version().seqno, 20u);
  EXPECT_GE(dir.visible.get(), 21u);
  // The refused registration of id 77 used up no version id, so the first real install gets 1.
  EXPECT_EQ(t.current_version().id(), 1u);
}

TEST(TreeWrite, ClearAndHighestSeqnos) {
  testing::TreeDir dir;
  Tree t = dir.open();
  EXPECT_EQ(t.get_highest_seqno(), std::nullopt);
  flush_one(t, "a", 12);
  EXPECT_EQ(t.get_highest_memtable_seqno(), std::nullopt);
  EXPECT_EQ(t.get_highest_persisted_seqno(), 12u);
  EXPECT_EQ(t.get_highest_seqno(), 12u) << "only tables";
  put(t, "b", "v", 12);
  EXPECT_EQ(t.get_highest_seqno(), 12u) << "equal in both";
  // Leaves 15 in a sealed memtable and only 13 in the active one, so looking at the active one
  // alone would give the wrong maximum.
  put(t, "c", "v", 15);
  t.rotate_memtable();
  put(t, "d", "v", 13);
  EXPECT_EQ(t.get_highest_memtable_seqno(), 15u) << "a sealed memtable counts";
  EXPECT_EQ(t.get_highest_seqno(), 15u);

  const uint64_t id = t.current_version().id();
  ASSERT_TRUE(t.clear().ok());
  EXPECT_TRUE(t.active_memtable()->is_empty());
  EXPECT_EQ(t.sealed_memtable_count(), 0u);
  EXPECT_EQ(t.current_version().table_count(), 0u);
  // Clearing counts on from the current id and does not start again at 0.
  EXPECT_EQ(t.current_version().id(), id + 1);
  EXPECT_EQ(read(t, "a", 100), "<none>");
}

TEST(TreeWrite, OverlongKeyPanicsBeforeAnythingIsWritten) {
  testing::TreeDir dir;
  Tree t = dir.open();
  // One byte more than the 65535 the panic message allows.
  const std::string key(65536, 'k');
  EXPECT_EQ(testing::panic_message([&] { t.remove(key, 1); }), "keys can be 65535 bytes in length");
  EXPECT_EQ(testing::panic_message([&] { t.remove_weak("", 1); }), "key may not be empty");
  EXPECT_TRUE(t.active_memtable()->is_empty());
}

TEST(TreeWrite, FailedPersistLeavesTheTreeAsItWas) {
  testing::TreeDir dir;
  testing::FailingFs fs;
  Tree t = dir.open(fs);
  put(t, "a", "1", 1);
  auto sealed = t.rotate_memtable();
  testing::TreeFolder folder(dir.path());
  const Table table = folder.table(5, "a", "a");
  // Fails the persist at two different steps. In both cases neither the memtables, the version nor
  // the visible seqno may change.
  for (auto step : {testing::FailingFs::Step::kWrite, testing::FailingFs::Step::kCurrent}) {
    const uint64_t visible = dir.visible.get();
    fs.fail_at = step;
    EXPECT_FALSE(t.register_tables({table}, std::nullopt, std::nullopt, {sealed->id()}, 0).ok());
    // An armed failure is spent once it strikes, so the clear needs its own. For the same reason
    // the registration after the loop succeeds without a reset.
    fs.fail_at = step;
    EXPECT_FALSE(t.clear().ok());
    EXPECT_EQ(t.super_version_count(), 1u);
    EXPECT_EQ(t.sealed_memtable_count(), 1u);
    EXPECT_EQ(t.current_version().table_count(), 0u);
    EXPECT_EQ(dir.visible.get(), visible);
    EXPECT_EQ(read(t, "a", 100), "1");
  }
  // The next install takes the next version id and works.
  ASSERT_TRUE(t.register_tables({table}, std::nullopt, std::nullopt, {sealed->id()}, 0).ok());
  // The four failed installs each derived from version 0, so id 1 is still free for the one that
  // succeeds.
  EXPECT_EQ(t.current_version().id(), 1u);
}

TEST(TreeWrite, VersionCollectionFailureIsOnlyLogged) {
  // Only removal fails, so the version is persisted and published normally and the error first
  // appears when old version files are deleted.
  struct FailingRemoveFs : VersionFs {
    zv::IoStatus remove(const std::string&) override {
      return zv::make_unexpected(zv::IoError(zv::IoErrorKind::kOther, "injected"));
    }
  } fs;
  testing::TreeDir dir;
  Tree t = dir.open(fs);
  flush_one(t, "a", 1);
  zv::log::CaptureSink logs(zv::log::Level::kWarn);
  put(t, "b", "v", 2);
  auto sealed = t.rotate_memtable();
  testing::TreeFolder folder(dir.path());
  // The watermark of 1000 lies above the seqnos used here, so the superseded super versions become
  // collectable and a deletion is attempted.
  EXPECT_TRUE(t.register_tables({folder.table(50, "b", "b")}, std::nullopt, std::nullopt, {sealed->id()},
                                1000).ok());
  EXPECT_TRUE(logs.contains("Version GC failed"));
}

TEST(TreeWrite, InstallsDoNotHoldReadersOrWritersDuringTheirSync) {
  testing::TreeDir dir;
  testing::HoldingFs fs;
  Tree t = dir.open(fs);
  put(t, "a", "1", 1);
  auto sealed = t.rotate_memtable();
  testing::TreeFolder folder(dir.path());
  const Table table = folder.table(5, "k", "k");

  fs.hold();
  std::thread registration([&] {
    EXPECT_TRUE(t.register_tables({table}, std::nullopt, std::nullopt, {sealed->id()}, 0).ok());
  });
  // Returns once the registration is stopped inside the file system, so the steps below run during
  // its persist, not before it.
  fs.wait_for_holder();
  // Meanwhile: writes, reads and a rotation go on, and the version is not
  // yet visible.
  put(t, "b", "2", 2);
  EXPECT_EQ(read(t, "a", 100), "1");
  auto sealed_meanwhile = t.rotate_memtable();
  ASSERT_NE(sealed_meanwhile, nullptr);
  EXPECT_EQ(t.current_version().table_count(), 0u);
  std::thread clearing([&] { EXPECT_TRUE(t.clear().ok()); });
  // Gives the clearing thread time to reach install_lock. If it is slower than that, the check
  // below still passes but proves less.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(t.current_version().id(), 0u) << "the clear waits for the install before it";

  fs.release();
  registration.join();
  clearing.join();
  // The registration installed version 1 with the memtable sealed meanwhile
  // still sealed; the clear came after it with version 2.
  EXPECT_EQ(t.current_version().id(), 2u);
  // A snapshot at the clear's own seqno does not see the clear yet, so this returns the super
  // version before it, the one the registration published.
  const SuperVersion registered = t.get_version_for_snapshot(t.latest_super_version().seqno);
  EXPECT_EQ(registered.version.id(), 1u);
  ASSERT_EQ(registered.sealed_memtables->size(), 1u);
  EXPECT_EQ(registered.sealed_memtables->memtables()[0], sealed_meanwhile);
}

TEST(TreeWrite, PanicUnderTheFlushLockPoisonsIt) {
  testing::TreeDir dir;
  Tree t = dir.open();
  // The panic unwinds through the guard, which marks the lock as poisoned. Later attempts to take
  // it panic as well, so no flush goes on from a half-finished state.
  EXPECT_EQ(testing::panic_message([&] {
              auto g = t.lock_flush();
              zv::panic("flush failed");
            }),
            "flush failed");
  EXPECT_EQ(testing::panic_message([&] { auto g = t.lock_flush(); }), "lock is poisoned");
}

TEST(TreeWrite, DroppingTheLastHandleRaisesTheStopSignal) {
  testing::TreeDir dir;
  std::shared_ptr<std::atomic<bool>> stop;
  {
    Tree t = dir.open();
    Tree copy = t;
    // Copies the shared pointer, so the flag can still be read after both handles are gone.
    stop = t.inner()->stop_signal;
    EXPECT_FALSE(stop->load());
  }
  EXPECT_TRUE(stop->load());
}

}  // namespace
}  // namespace tervik
