// A new database survives a power loss after its first flush: every entry
// the open, one insert and a flush leave in the database folder and in its
// "data" folder, and the two folders themselves, were synced in their
// parent folder after they were made (read from the recorded file-system
// calls of this process).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "src/storage/testing/open_fixture.h"
#include "tervik/version/testing/sync_recorder.h"

namespace zv {
namespace {

using tervik::testing::FsEvent;
using tervik::testing::SyncRecorder;

std::string canonical(const std::string& path) {
  return std::filesystem::weakly_canonical(std::filesystem::path(path)).string();
}

// Why `path` may vanish in a power loss: never made while recorded, or its
// parent not synced after it was last made; empty when durable.
std::string undurable(const std::vector<FsEvent>& events, const std::string& path) {
  const std::string want = canonical(path);
  std::optional<size_t> made;
  for (size_t i = 0; i < events.size(); ++i) {
    const FsEvent& e = events[i];
    const bool makes = ((e.kind == FsEvent::Kind::kCreate || e.kind == FsEvent::Kind::kMkdir) &&
                        canonical(e.path) == want) ||
                       (e.kind == FsEvent::Kind::kRename && canonical(e.target) == want);
    if (makes) made = i;
  }
  if (!made) return path + " was never made";
  const std::string parent = canonical(std::filesystem::path(want).parent_path().string());
  for (size_t i = *made + 1; i < events.size(); ++i) {
    if (events[i].kind == FsEvent::Kind::kSyncDir && canonical(events[i].path) == parent) return "";
  }
  return path + " was made but its folder never synced after";
}

class DurableFoldersTest : public testing::OpenFixture {
 protected:
  DurableFoldersTest() {
    seams.factories = factory_registry();  // the key-value engine users get
    db = fs::join(dir.path(), "db");
  }
};

TEST_F(DurableFoldersTest, EveryEntryOfANewDatabaseIsSyncedInItsParent) {
  if (!SyncRecorder::available()) GTEST_SKIP() << "change recording unavailable here";
  std::vector<FsEvent> events;
  {
    SyncRecorder recorder(canonical(dir.path()));
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->insert(node(1)).ok());
    ASSERT_TRUE(e->flush().ok());
    events = recorder.fs_events();
  }
  std::set<std::string> paths = {db, data_dir()};
  for (const std::string& folder : {db, data_dir()}) {
    auto names = fs::list_dir(folder);
    ASSERT_TRUE(names.ok());
    for (const std::string& name : *names) paths.insert(fs::join(folder, name));
  }
  for (const std::string& path : paths) {
    const std::string why = undurable(events, path);
    EXPECT_TRUE(why.empty()) << why;
  }
}

}  // namespace
}  // namespace zv
