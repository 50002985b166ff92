/*
 * Checks what opening a storage engine makes of the state a database folder was left in: a log not
 * yet applied, a stored checkpoint, cut, changed or deleted files, an index file that lacks nodes.
 * The usual path is to prepare the folder with the fixture's log and metadata writers, or with a
 * first engine in an inner scope, let that engine go, alter the files and open again. The scope
 * matters, since the later open must work from what was left on disk and not beside a live engine.
 * Where an open is repeated, the second round shows that the first neither used up the log nor
 * covered up a loss. Other backends and a caller's pass over the entries are put in through
 * `seams` before the open.
 */
#include <gtest/gtest.h>

// GCC 12 takes the copies of log-record variants in initializer lists for
// reads of uninitialised storage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "platform/log.h"
#include "src/storage/wal_replay.h"
#include "src/wal/testing/wal_test_util.h"
#include "src/index/hnsw_index.h"
#include "src/record/binary_form.h"
#include "src/runtime/operational_counters.h"
#include "src/storage/edge_labels.h"
#include "src/storage/stored_entries_scan.h"
#include "src/storage/testing/failing_put_backend.h"
#include "src/storage/testing/open_fixture.h"

namespace zv {
namespace {

using testing::OpenFixture;

// Picks the variant's alternative by position, so this depends on the order in WalRecord: insert
// is 0, and the deletes built the same way further down use 2.
WalRecord ins(const EngineNode& n) { return WalRecord(std::in_place_index<0>, WalInsert{n}); }

// Gives an empty list when the vector has no f32 view, so two vectors without one compare equal in
// expect_state.
std::vector<float> floats_of(const VectorRepr& v) {
  auto view = v.as_f32_slice();
  return view ? view->to_vector() : std::vector<float>{};
}

// The ASSERT checks in the helper return from the helper alone: after a failed one the calling
// test still runs its next lines.
class EngineOpenTest : public OpenFixture {
 protected:
  // Every expected node reads back with its own vector; every absent one is
  // absent from the index and from partition 0.
  void expect_state(StorageEngine& e, const std::vector<EngineNode>& present,
                    const std::vector<NodeId>& absent) {
    // `got` has two layers: the outer result fails on a read error, the inner optional is empty
    // for an absent node. Both are asserted before the node is used, so a damaged record and a
    // missing one give different messages.
    for (const EngineNode& n : present) {
      auto got = e.get(n.id);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_TRUE(got.value().has_value()) << node_id_to_string(n.id);
      EXPECT_EQ(floats_of(got.value()->vector), floats_of(n.vector)) << node_id_to_string(n.id);
      EXPECT_EQ(got.value()->fields, n.fields);
    }
    // Asks the index and the backend directly instead of going through get, so an entry left
    // behind in just one of the two still shows.
    for (NodeId id : absent) {
      EXPECT_FALSE(e.vector_index()->contains(id)) << node_id_to_string(id);
      EXPECT_FALSE(e.backend->get(Partition::kDefault, node_key(id)).value().has_value());
    }
  }
};

// The failing cases come first because they check that no data folder exists afterwards, and the
// successful open further down makes one. The read-only cases after it need that folder and take
// it apart step by step.
TEST_F(EngineOpenTest, FailuresCarryTheirErrorsAndLeaveNoLog) {
  struct Case {
    const char* name;
    std::function<void(Config&, std::string&)> setup;
    ZolvaErrorKind kind;
    std::string text;
  };
  // A path below the database folder that nothing creates; the read-only case swaps it in for the
  // real path and expects the open to report it as not found.
  const std::string missing = fs::join(db, "nowhere");
  const std::vector<Case> cases = {
      {"dotdot", [](Config&, std::string& p) { p += "/../x"; }, ZolvaErrorKind::kValidation, "path"},
      {"ro missing", [&](Config& c, std::string& p) { c.read_only = true; p = missing; },
       ZolvaErrorKind::kNotFound, "database_path"},
      {"ro no lock", [&](Config& c, std::string&) { c.read_only = true; }, ZolvaErrorKind::kNotFound,
       "lock_file"},
      {"busy writer", [](Config& c, std::string&) { c.file_lock_timeout_ms = 0; },
       ZolvaErrorKind::kDatabaseBusy, "Cannot acquire exclusive writer lock within timeout."},
      {"rocksdb", [](Config& c, std::string&) { c.backend = BackendKind::kRocksDb; },
       ZolvaErrorKind::kValidation, "backend_feature"},
  };
  // Config and path are copied afresh for each case, so what one setup changes does not reach the
  // next. The open is called directly rather than through the fixture because a setup may change
  // the path too.
  for (const Case& c : cases) {
    Config cfg = config;
    std::string path = db;
    c.setup(cfg, path);
    auto e = StorageEngine::open(path, cfg, seams);
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.error().kind(), c.kind) << c.name << ": " << e.error().message();
    EXPECT_NE(e.error().message().find(c.text), std::string::npos) << c.name << ": " << e.error().message();
    EXPECT_FALSE(fs::exists(data_dir())) << c.name;
  }
  // Makes the database and lets the engine go within this statement. Nobody holds the lock after
  // it, so it is the timeout of 0 that makes the read-only open report busy, just as it did for
  // the writer in the table above.
  ASSERT_TRUE(open_ok() != nullptr);
  Config ro = config;
  ro.read_only = true;
  ro.file_lock_timeout_ms = 0;
  auto busy = try_open(ro);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message().find("Cannot acquire shared read-only lock within timeout."),
            std::string::npos);
  // Read-only without tier files: the segment's own error.
  for (uint32_t t = 0; t < 4; ++t) ASSERT_TRUE(fs::remove_file(fs::join(data_dir(), tier_file_name(t))).ok());
  // With time to wait the lock is acquired, so the errors from here on come from what lies behind
  // it: first the missing tier files, then the missing data folder.
  ro.file_lock_timeout_ms = 1000;
  EXPECT_FALSE(try_open(ro).ok());
  ASSERT_TRUE(fs::remove_dir_all(data_dir()).ok());
  auto no_data = try_open(ro);
  ASSERT_FALSE(no_data.ok());
  // The typed payload is checked as well as the kind, because a read-only open can also report the
  // database path or the lock file as not found.
  const auto* nf = no_data.error().as<ZolvaError::NotFound>();
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->kind, "data_directory");
  EXPECT_EQ(nf->id, data_dir());
}

// The path is nested below a folder and must still not exist after the open, which shows that the
// in-memory engine made no directories on its way; it has no log and no lock file either.
TEST_F(EngineOpenTest, MemoryModeTouchesNothingAndKeepsItsThreshold) {
  Config c = config;
  c.backend = BackendKind::kInMemory;
  // Deliberately unlike the 10000 expected below, so the check shows that an in-memory engine does
  // not take its threshold from the configuration.
  c.flat_threshold = 7;
  const std::string path = fs::join(db, "not/there");
  auto e = StorageEngine::open(path, c, seams);
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(e.value()->vector_index()->flat_threshold(), 10000u);
  EXPECT_EQ(e.value()->wal, nullptr);
  EXPECT_FALSE(e.value()->lock_file.has_value());
}

// Nine inserts, one insert with awkward bytes, two deletes and an update go into the log, and
// nothing is flushed. The state read back can therefore come from the replay alone, in both
// rounds.
TEST_F(EngineOpenTest, ReplaysAcknowledgedRecordsAcrossRestartsWithoutFlush) {
  std::vector<WalRecord> log;
  std::vector<EngineNode> nodes;
  for (NodeId id = 1; id <= 9; ++id) {
    nodes.push_back(node(id));
    log.push_back(ins(nodes.back()));
  }
  EngineNode hostile = node(100);
  // The length 5 is given because the text starts with a zero byte, at which a plain C string
  // would end. The value is those five bytes plus "ok", seven in all, and must come back unchanged
  // from the log's encoding.
  hostile.set_field("bytes", FieldValue::string(std::string("\x00\xC3\xA9\n\\", 5) + "ok"));
  log.push_back(ins(hostile));
  log.push_back(WalDelete{3});
  log.push_back(WalDelete{77});  // never stored
  // Has another vector than the first insert of node 5, so applying the two records in the wrong
  // order, or skipping the update, would show in the comparison.
  EngineNode replaced = node(5, {9.0f, 8.0f, 7.0f});
  log.push_back(WalUpdate{5, replaced});
  write_log(4, log);
  // Index i holds node i + 1: nodes[2], the deleted node 3, is left out, and `replaced` stands
  // where nodes[4], node 5, would be.
  std::vector<EngineNode> present = {nodes[0], nodes[1], nodes[3], replaced, nodes[5],
                                     nodes[6], nodes[7], nodes[8], hostile};
  for (int round = 0; round < 2; ++round) {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    expect_state(*e, present, {3, 77});
    // The scalar index has to follow the replay too: node 1 is listed under its text once, and the
    // list for the deleted node 3 is empty.
    EXPECT_EQ(e->scalar_index->lookup("k", FieldValue::string("v1")), std::vector<NodeId>{1});
    EXPECT_TRUE(e->scalar_index->lookup("k", FieldValue::string("v3")).empty());
  }  // dropped without a flush: the backend loses everything, the log stays
}

// The read at open keeps where each record's payload lies, not its bytes:
// the replay reads each payload again as it applies it, so the log's tail is
// never held whole; bytes that changed since the read fail it.
TEST_F(EngineOpenTest, ReplayReadsEachPayloadFromItsPlaceInTheLog) {
  std::vector<WalRecord> log;
  std::vector<EngineNode> nodes;
  for (NodeId id = 1; id <= 12; ++id) {
    nodes.push_back(node(id, {float(id), 1.0f, 2.0f}));
    // The differing texts begin with a zero byte and a two-byte character, so a payload cut at a
    // zero byte or read from a wrong place does not encode to the same bytes as the original.
    nodes.back().set_field("t", FieldValue::string(std::string("\x00\xC3\xBF", 3) + node_id_to_string(id)));
    log.push_back(ins(nodes.back()));
  }
  write_log(4, log);
  // Reads the log as an open with checkpoint 0 would: 4 is the number of shards it was written
  // with, and 0 means that no record counts as applied, so all twelve are returned.
  auto tail = read_log_tail(wal_path(), 4, 0, wal::sharded_wal_options(config));
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  ASSERT_EQ(tail->records.size(), 12u);
  // A record carries its shard, the offset and size of its payload there, and its sequence number.
  // With nothing skipped the sequence number is the position in `log`, so it can index that list
  // directly whatever order the records come in.
  for (const wal::EncodedRecord& r : tail->records) {
    EXPECT_TRUE(r.payload.empty());
    const std::string shard = wal::testing::slurp(tail->scanned.at(r.shard).path);
    // Must hold before the cut below: substr throws when the offset lies past the end, and would
    // quietly shorten a payload that runs over it.
    ASSERT_LE(r.at + r.size, shard.size());
    auto decoded = decode_wal_record(std::string_view(shard).substr(r.at, r.size));
    ASSERT_TRUE(decoded.ok());
    // Compares the encoded bytes, which covers the whole record, the vector and the awkward text
    // included, in one check.
    EXPECT_EQ(encode_wal_record(*decoded), encode_wal_record(log[r.seq]));
  }
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  expect_state(*e, nodes, {});
  // A payload whose bytes are not those the read checked fails the replay,
  // naming the shard, before anything of it is applied.
  auto again = read_log_tail(wal_path(), 4, 0, wal::sharded_wal_options(config));
  ASSERT_TRUE(again.ok());
  const wal::EncodedRecord& first = again->records.at(0);
  // Copied out of the tail, as are the bytes read next: the tail is moved into apply_log_tail
  // further down, after which `first` may no longer be used.
  const std::string path = again->scanned.at(first.shard).path;
  std::string bytes = wal::testing::slurp(path);
  // Flips one bit in the middle of the payload. The file keeps its length and the record its
  // place, so nothing but a check of the content can notice the change.
  bytes[first.at + first.size / 2] ^= 0x20;
  wal::testing::spit(path, bytes);
  // An empty segment list is enough because the replay is expected to fail on the first payload,
  // before a record needs a store to be written to.
  std::vector<VFile> no_segments;
  auto applied = apply_log_tail(std::move(*again), ReplayTarget{no_segments, *e->vector_index(), *e->backend});
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.error().message().find("changed since the log was read"), std::string::npos);
  EXPECT_NE(applied.error().message().find(path), std::string::npos);
}

// The checkpoint counts records over the whole log, and records go to the shards in turn. Of 14
// records the four shards hold 4, 4, 3 and 3; a checkpoint of 10 covers 3, 3, 2 and 2 of them. One
// is left in each shard, at positions 12, 13, 10 and 11, which are nodes 13, 14, 11 and 12.
TEST_F(EngineOpenTest, CheckpointSkipsTheAppliedPositionsOfEachShard) {
  std::vector<WalRecord> log;
  for (NodeId id = 0; id < 14; ++id) log.push_back(ins(node(id + 1)));
  write_log(4, log);
  // The skipped nodes were never really applied here, so finding them absent afterwards proves
  // that the open trusted the checkpoint and did not replay them.
  store_meta(kCheckpointSeqKey, encode_varint_u64(10));
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  expect_state(*e, {node(11), node(12), node(13), node(14)}, {1, 2, 5, 10});
}

// The shard count a log was written with decides how it is read, not the configured one: one shard
// under a setting of 4, and four under a setting of 0, both give back all eight nodes.
TEST_F(EngineOpenTest, ExistingLogIsReplayedWhateverTheConfiguredShards) {
  struct Case {
    uint64_t written_shards;
    uint64_t configured;
    bool drop_shard0;
  };
  int n = 0;
  for (const Case& c : {Case{1, 4, false}, Case{4, 0, false}, Case{4, 4, true}, Case{3, 1, true}}) {
    db = fs::join(dir.path(), "case" + std::to_string(n++));  // each case in its own directory
    std::vector<WalRecord> log;
    std::vector<EngineNode> nodes;
    for (NodeId id = 1; id <= 8; ++id) {
      nodes.push_back(node(id));
      log.push_back(ins(nodes.back()));
    }
    write_log(c.written_shards, log);
    Config cfg = config;
    cfg.wal_shards = c.configured;
    if (c.drop_shard0) {
      // Its acknowledged records cannot be replayed: the open says so (each
      // time) rather than go on without them.
      const std::string shard0 = wal::shard_path(c.written_shards, wal_path(), 0);
      ASSERT_TRUE(fs::remove_file(shard0).ok());
      // Shard 0 holds positions 0, n, 2n and so on, hence 8 / n rounded up: (8 + 3) / 4 = 2
      // records lost with four shards, (8 + 2) / 3 = 3 with three.
      const std::string lost = std::to_string((8 + c.written_shards - 1) / c.written_shards);
      // A refused open that left a fresh, empty shard 0 behind would let the second one succeed
      // without the lost records.
      for (int round = 0; round < 2; ++round) {
        auto refused = try_open(cfg);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), ZolvaErrorKind::kWal);
        EXPECT_NE(refused.error().message().find("(data/" + fs::file_name(shard0) + ") is missing: " +
                                                 lost + " acknowledged records"),
                  std::string::npos)
            << refused.error().message();
      }
      continue;
    }
    auto e = open_ok(cfg);
    ASSERT_NE(e, nullptr);
    expect_state(*e, nodes, {});
  }
}

TEST_F(EngineOpenTest, ZeroNormVectorDoesNotBlockTheOpen) {
  write_log(1, {WalInsert{node(1, {0.0f, 0.0f, 0.0f})}, WalInsert{node(2)}});
  // Has to exist before the open, since the warning is logged while the log is replayed.
  log::CaptureSink sink(log::Level::kWarn);
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  // The zero vector must be stored and read back as it was written; the warning does not stand in
  // for the node.
  expect_state(*e, {node(1, {0.0f, 0.0f, 0.0f}), node(2)}, {});
  EXPECT_TRUE(sink.contains("zero norm"));
}

TEST_F(EngineOpenTest, DamagedShardHeaderFailsAndAFixedLogReplaysTheSameState) {
  std::vector<WalRecord> log;
  for (NodeId id = 1; id <= 6; ++id) log.push_back(WalInsert{node(id)});
  write_log(2, log);
  const std::string shard1 = wal::shard_path(2, wal_path(), 1);
  // Kept whole so that every kind of damage starts from the same bytes and the intact shard can be
  // put back at the end.
  const std::string good = fs::read_file(shard1).value();
  for (size_t len : {size_t{1}, size_t{19}}) {
    ASSERT_TRUE(fs::write_file(shard1, good.substr(0, len)).ok());
    auto e = try_open();
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().message().find(
                  "Failed to open WAL shard 1 (data/zolva.shard1.wal) during recovery: "),
              std::string::npos)
        << e.error().message();
  }
  std::string bad = good;
  // The length is right this time and one byte of the content is wrong; only the failure is
  // checked here, not its words.
  bad[0] ^= 0x5A;
  ASSERT_TRUE(fs::write_file(shard1, bad).ok());
  EXPECT_FALSE(try_open().ok());
  // Shard 0 was never touched by the test, and it holds nodes 1, 3 and 5. Had a failed open
  // changed it or dropped its records, they would be missing now although shard 1 is back.
  ASSERT_TRUE(fs::write_file(shard1, good).ok());
  for (int round = 0; round < 2; ++round) {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    expect_state(*e, {node(1), node(2), node(3), node(4), node(5), node(6)}, {});
  }
}

// A tier-0 store lost while partition 0 still names its nodes fails every
// open, naming the file; it never opens as an empty database.
TEST_F(EngineOpenTest, LostVectorStoreFailsTheOpenNamingTheFile) {
  const std::string store = fs::join(data_dir(), tier_file_name(0));
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* words;
  };
  // The lambdas take `store` by reference and run later, each on a newly built database. `words`
  // is matched directly after the file's name, so a message about another file does not pass.
  const Case cases[] = {
      {"deleted", [&] { ASSERT_TRUE(fs::remove_file(store).ok()); }, "is missing"},
      {"emptied", [&] { ASSERT_TRUE(fs::write_file(store, "").ok()); }, "is empty"},
      {"short header", [&] { ASSERT_TRUE(fs::write_file(store, "ZFLE").ok()); }, "is shorter than its header"},
      {"zero-filled",
       [&] { ASSERT_TRUE(fs::write_file(store, std::string(fs::file_size(store).value(), '\0')).ok()); },
       "has a zero-filled header"},
      {"cut short",
       [&] { ASSERT_TRUE(fs::write_file(store, fs::read_file(store).value().substr(0, 64 + 128)).ok()); },
       "is shorter"},
      // The open fills an index from what the store still holds: the node
      // records name the nodes it lost.
      {"cut short, index file deleted",
       [&] {
         // The first 192 bytes are the 64-byte file header and 128 bytes that hold node 1's
         // record. Nodes 2 to 8 are gone, which makes the 7 in the expected message.
         ASSERT_TRUE(fs::write_file(store, fs::read_file(store).value().substr(0, 64 + 128)).ok());
         ASSERT_TRUE(fs::remove_file(fs::join(data_dir(), kIndexFileName)).ok());
       },
       "holds no record of 7 nodes the key-value store names"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fs::remove_dir_all(db).ok());
    {
      auto e = open_ok();
      ASSERT_NE(e, nullptr);
      for (NodeId id = 1; id <= 8; ++id) ASSERT_TRUE(e->insert(node(id)).ok());
      // Needed for the premise: without a flush the backend loses its entries when the engine
      // goes, and partition 0 would name no node that the damaged store could be missing.
      ASSERT_TRUE(e->flush().ok());
    }
    c.damage();
    // The second open guards against a failed first one that leaves a new, empty store in place of
    // the lost file.
    for (int round = 0; round < 2; ++round) {
      auto e = try_open();
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_EQ(e.error().kind(), ZolvaErrorKind::kIncompatibleFormat) << c.name;
      EXPECT_NE(e.error().message().find("vector store data/vstore_L0.zolva " + std::string(c.words)),
                std::string::npos)
          << c.name << ": " << e.error().message();
    }
  }
  // A new database and one whose nodes are all deleted open as before.
  ASSERT_TRUE(fs::remove_dir_all(db).ok());
  { ASSERT_NE(open_ok(), nullptr); }
  // No node was inserted into this database, so partition 0 names nothing that a missing store
  // could have lost, and the open may make a new one.
  ASSERT_TRUE(fs::remove_file(store).ok());
  EXPECT_NE(open_ok(), nullptr);
}

// Recorded nodes that the loaded index lacks, spread over more than one of
// the record pass's chunks of index lookups, all enter the index at open,
// and the others keep their places: with the open's own pass over the
// stored entries (which knows most nodes as indexed without asking the
// index) and without it.
TEST_F(EngineOpenTest, RecordedNodesTheLoadedIndexLacksEnterItAtOpen) {
  constexpr NodeId kNodes = 1300;
  // Storage offsets of the nodes left in the index. They are taken before each reopening and
  // compared after it, to show that filling the gaps did not move the nodes already there.
  std::map<NodeId, uint64_t> kept;
  {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    for (NodeId id = 1; id <= kNodes; ++id) ASSERT_TRUE(e->insert(node(id)).ok());
    ASSERT_TRUE(e->flush().ok());
  }
  for (const bool with_pass : {false, true}) {
    const std::string shown_pass = with_pass ? "with the entries' pass" : "without it";
    {
      auto e = open_ok();
      ASSERT_NE(e, nullptr);
      const auto index = e->vector_index();
      for (NodeId id = 1; id <= kNodes; ++id) {
        // Takes out the 433 multiples of 3 and both ends of the range, 435 of 1300 nodes, so gaps
        // lie in every stretch of the ids, at the first and the last one too.
        if (id % 3 == 0 || id == 1 || id == kNodes) {
          index->remove(id);
        } else {
          kept[id] = *index->storage_offset(id);
        }
      }
      // Writes the thinned index to its file by hand. Store and node records keep all 1300 nodes,
      // so the next open loads an index that knows fewer nodes than they do.
      ASSERT_TRUE(index->persist(fs::join(e->data_dir, kIndexFileName)).ok());
    }
    OpenEntriesPass pass;
    // The callback does nothing: handing a pass over is enough to make the open take the other
    // route, and what a pass visits has its own test.
    pass.visit = [](NodeId, uint32_t, float, std::span<const FieldEntryView>) {};
    seams.entries_pass = with_pass ? &pass : nullptr;
    auto e = open_ok();
    // Cleared right after the open because the pointer leads to a local that ends with this round,
    // while the next round opens an engine before it sets a new one.
    seams.entries_pass = nullptr;
    ASSERT_NE(e, nullptr) << shown_pass;
    // False in both rounds: without a pass nothing sets it, and with one the open cannot vouch for
    // a full pass, since the loaded index lacked nodes.
    EXPECT_FALSE(pass.done) << shown_pass;
    const auto index = e->vector_index();
    EXPECT_EQ(index->len(), kNodes) << shown_pass;
    for (NodeId id = 1; id <= kNodes; ++id) {
      const std::string shown = node_id_to_string(id) + " " + shown_pass;
      ASSERT_TRUE(index->contains(id)) << shown;
      if (kept.contains(id)) {
        EXPECT_EQ(*index->storage_offset(id), kept[id]) << shown;
      }
      auto got = e->get(id);
      ASSERT_TRUE(got.ok() && got->has_value()) << shown;
    }
  }
}

// A record the index places at an offset where the store holds another
// node's header is damage, not an absent node: every read of it, the full
// scan included, fails naming the file.
TEST_F(EngineOpenTest, StoreRecordOfAnotherNodeIsCorruptOnRead) {
  {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    for (NodeId id = 1; id <= 3; ++id) ASSERT_TRUE(e->insert(node(id)).ok());
    ASSERT_TRUE(e->flush().ok());
  }
  const std::string store = fs::join(data_dir(), tier_file_name(0));
  std::string bytes = fs::read_file(store).value();
  bytes[64] ^= 0x40;  // the first record's node id
  ASSERT_TRUE(fs::write_file(store, bytes).ok());
  // The open does not notice the change, as the file is whole and the index still has node 1 at
  // offset 64. The mismatch between the header's id and the wanted node comes out when the record
  // is read.
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  const NodeId ids[] = {1, 2, 3};
  auto one = e->get(1);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind(), ZolvaErrorKind::kIncompatibleFormat);
  EXPECT_NE(one.error().message().find("vector store data/vstore_L0.zolva does not hold node 1 at offset 64"),
            std::string::npos)
      << one.error().message();
  // One bad record fails the whole batch, though nodes 2 and 3 are intact: the caller gets an
  // error instead of a shorter list that looks complete.
  EXPECT_FALSE(e->get_many(ids).ok());
  EXPECT_FALSE(e->get_many_stored(ids).ok());
  EXPECT_FALSE(e->scan_all_nodes().ok());
  auto two = e->get(2);
  ASSERT_TRUE(two.ok() && two->has_value());
}

// The open's record pass makes a caller's pass over the stored entries on
// its way: it hands over what for_each_stored_entries gives after the open
// (hostile bytes, deleted, undecodable and foreign entries among them),
// fails on a damaged record as that scan does, and says so when it could not
// see every node (a node the loaded index lacked, a replayed log).
TEST_F(EngineOpenTest, EntriesPassOfTheOpenIsTheStoredEntriesScan) {
  using Visit = std::tuple<NodeId, uint32_t, float, std::vector<std::pair<std::string, std::string>>>;
  // Makes a visitor that appends to `into`, which it holds by reference, so the list must outlive
  // the open or scan it is given to. Names and values are copied into strings, so the two lists
  // can be compared after both passes are over.
  auto collect = [](std::vector<Visit>& into) {
    return [&into](NodeId id, uint32_t flags, float confidence, std::span<const FieldEntryView> fields) {
      std::vector<std::pair<std::string, std::string>> entries;
      for (const FieldEntryView& f : fields) entries.emplace_back(f.name, f.value);
      into.emplace_back(id, flags, confidence, std::move(entries));
    };
  };
  constexpr NodeId kNodes = 300;
  {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    for (NodeId id = 1; id <= kNodes; ++id) {
      EngineNode n = node(id);
      if (id % 3 == 0) n.set_field("bytes", FieldValue::string(std::string("\x00\xC3\xA9\n", 4) + node_id_to_string(id)));
      if (id % 5 == 0) n.confidence_score = 0.25f;
      ASSERT_TRUE(e->insert(n).ok());
    }
    // Rewritten nodes move to the store's end: the store's order is not
    // the index's.
    for (NodeId id = kNodes; id >= 1; id -= 4) {
      // 300 is a multiple of 4, so the ids run 300, 296 and so on to 4 and then exactly 0, which
      // ends the loop; a count that is not a multiple would step past 0.
      EngineNode n = node(id);
      n.set_field("again", FieldValue::integer(static_cast<int64_t>(id)));
      ASSERT_TRUE(e->insert(n).ok());
    }
    // Deletes nodes 7, 57, 107, 157, 207 and 257. The two puts after it bypass the engine: one
    // replaces node 20's record with a byte that does not decode, the other adds an entry whose
    // key is no node's.
    for (NodeId id = 7; id <= kNodes; id += 50) ASSERT_TRUE(e->delete_node(id, "test").ok());
    ASSERT_TRUE(e->backend->put(Partition::kDefault, node_key(20), "\xFF").ok());
    ASSERT_TRUE(e->backend->put(Partition::kDefault, std::string(17, 'k'), "x").ok());
    ASSERT_TRUE(e->flush().ok());
  }
  struct Case {
    const char* name;
    std::function<void(StorageEngine&)> before;  // on an open engine, dropped after
    bool replay;  // a record left in the log after that
    bool done;
    bool fails;
  };
  // The cases run in this order over one database and build on each other: the last one needs the
  // wrong offset of node 40 that the case before it left in the index file.
  const std::vector<Case> cases = {
      {"clean", [](StorageEngine&) {}, false, true, false},
      {"index lacks a node",
       [&](StorageEngine& e) {
         // Leaves node 30 in the store and in partition 0 but not in the saved index, so the next
         // open has to add it and cannot call its pass complete.
         ASSERT_TRUE(e.vector_index()->remove(30));
         ASSERT_TRUE(e.vector_index()->persist(fs::join(e.data_dir, kIndexFileName)).ok());
       },
       false, false, false},
      {"replayed log", [](StorageEngine&) {}, true, false, false},
      // Passed over as deleted, as the scan passes over it.
      {"record marked deleted where the index places it",
       [&](StorageEngine& e) {
         // A storage offset packs two values: the bits under kSegmentMask choose the segment, the
         // others are the position in that segment's file. Both parts are taken from it again
         // below, for reading the header and for writing it back.
         const uint64_t at = *e.vector_index()->storage_offset(60);
         VFile& f = e.segments[at & kSegmentMask]->file;
         std::optional<NodeRecordHeader> h = f.node_header_at(at & ~kSegmentMask);
         ASSERT_TRUE(h.has_value());
         // Sets the mark in the store alone. Index and partition 0 go on naming node 60, so the
         // pass has to look at the record's header to know that the node is to be left out.
         h->flags |= kRecordDeletedFlag;
         ASSERT_TRUE(f.write_node_header(at & ~kSegmentMask, *h).ok());
       },
       false, true, false},
      {"damaged record",
       [&](StorageEngine& e) {
         // Points node 40 at node 41's record. The header found there names the wrong node, which
         // the pass must report as damage and not as an absent node.
         const uint64_t other = *e.vector_index()->storage_offset(41);
         ASSERT_TRUE(e.vector_index()->set_storage_offset(40, other));
         ASSERT_TRUE(e.vector_index()->persist(fs::join(e.data_dir, kIndexFileName)).ok());
       },
       false, false, true},
      // The damage is left to the pass made again over the completed index.
      {"damaged record, index lacks a node",
       [&](StorageEngine& e) {
         // The same gap as before, now on top of node 40's wrong offset. The open succeeds with
         // `done` false, so the caller knows that it still has to scan for itself, and meets the
         // damage there.
         ASSERT_TRUE(e.vector_index()->remove(30));
         ASSERT_TRUE(e.vector_index()->persist(fs::join(e.data_dir, kIndexFileName)).ok());
       },
       false, false, false},
  };
  for (const Case& c : cases) {
    {
      auto e = open_ok();
      ASSERT_NE(e, nullptr) << c.name;
      c.before(*e);
      // Puts what the log still holds into the backend, for instance the node replayed in an
      // earlier case. Otherwise the next open would have a log to replay, and `done` would be
      // false in cases that expect it to be true.
      ASSERT_TRUE(e->flush().ok()) << c.name;
    }
    // Written after the inner engine is gone and its flush is done, so this record is still
    // waiting in the log when the open with the pass comes.
    if (c.replay) write_log(4, {ins(node(kNodes + 1))});
    std::vector<Visit> during;
    OpenEntriesPass pass;
    pass.visit = collect(during);
    seams.entries_pass = &pass;
    auto opened = try_open();
    seams.entries_pass = nullptr;
    if (c.fails) {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().kind(), ZolvaErrorKind::kIncompatibleFormat) << c.name;
      continue;
    }
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().message();
    EXPECT_EQ(pass.done, c.done) << c.name;
    // A pass that is not done may have seen some of the nodes, so what it collected is not
    // compared with anything.
    if (!c.done) continue;
    std::vector<Visit> after;
    ASSERT_TRUE(for_each_stored_entries(**opened, collect(after)).ok()) << c.name;
    // The deletes and the overwritten record take away only a handful of the 300 nodes. The bound
    // of 280 keeps two empty or badly shortened lists from passing as equal.
    EXPECT_GT(after.size(), kNodes - 20) << c.name;
    // Compares the order of the visits as well as their content.
    EXPECT_EQ(during, after) << c.name;
  }
}

// The abort names transaction 8, so it does not end transaction 7, which has no commit. Nodes 2
// and 3 both come after that open begin and are left out; node 1 comes before it and is kept.
TEST_F(EngineOpenTest, UncommittedTransactionsAreLeftOut) {
  write_log(1, {WalInsert{node(1)}, WalTxnBegin{7}, WalInsert{node(2)}, WalTxnAbort{8},
                WalInsert{node(3)}});
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  expect_state(*e, {node(1)}, {2, 3});
}

// A checkpoint of 50 over a log of two records covers both, so neither is replayed. The open must
// also set the stored value back to 0: records added next get low positions, and under a
// checkpoint of 50 they would be skipped as already applied.
TEST_F(EngineOpenTest, CheckpointAboveTheLogRestartsItsPositions) {
  write_log(2, {WalInsert{node(1)}, WalInsert{node(2)}});
  store_meta(kCheckpointSeqKey, encode_varint_u64(50));
  {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    expect_state(*e, {}, {1, 2});
    EXPECT_EQ(read_checkpoint(*e->backend).value(), 0u);
    // Appends to the log without touching store, index or backend, so node 3 can appear in the
    // second open through replay and in no other way.
    ASSERT_TRUE(wal::append_record(*e->wal, WalInsert{node(3)}).ok());
  }
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  expect_state(*e, {node(3)}, {1, 2});
}

// What does not decode counts as 0, meaning that the log is replayed from its start. That holds
// for no bytes, for a varint whose continuation bit promises a byte that does not follow, and for
// one of eleven bytes, too long for 64 bits. Bytes after a complete number are ignored.
TEST_F(EngineOpenTest, StoredCheckpointValues) {
  EXPECT_EQ(decode_checkpoint_value(""), 0u);
  EXPECT_EQ(decode_checkpoint_value(std::string(8, '\0')), 0u);
  EXPECT_EQ(decode_checkpoint_value("\x80"), 0u);
  EXPECT_EQ(decode_checkpoint_value(encode_varint_u64(300) + "junk"), 300u);
  EXPECT_EQ(decode_checkpoint_value(std::string(11, '\xFF')), 0u);
}

TEST_F(EngineOpenTest, LegacyStoreMovesToTierZeroAndRebuildsTheIndex) {
  {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    for (NodeId id = 1; id <= 5; ++id) {
      auto lock = e->lock_segment0();
      // Written straight to the store file, past the index and the log, so the five nodes found in
      // the index at the end must have been put there by the next open.
      ASSERT_TRUE(e->segments[0]->file.append_node(node(id)).ok());
      // The nodes' records, as the backend of a legacy database holds them.
      ASSERT_TRUE(e->backend->put(Partition::kDefault, node_key(id),
                                  encode_node_metadata(node_metadata_of(node(id), 1))).ok());
    }
    ASSERT_TRUE(e->segments[0]->file.flush().ok());
    ASSERT_TRUE(e->backend->flush().ok());
  }
  // Leaves a folder with no tier file, just one store under the legacy name. The open has to move
  // that one to tier 0 and create the other three.
  for (uint32_t t = 1; t < 4; ++t) ASSERT_TRUE(fs::remove_file(fs::join(data_dir(), tier_file_name(t))).ok());
  ASSERT_TRUE(fs::rename(fs::join(data_dir(), tier_file_name(0)), fs::join(data_dir(), kLegacyStoreName)).ok());
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(fs::exists(fs::join(data_dir(), kLegacyStoreName)));
  for (uint32_t t = 0; t < 4; ++t) EXPECT_TRUE(fs::exists(fs::join(data_dir(), tier_file_name(t))));
  EXPECT_EQ(e->vector_index()->len(), 5u);
  EXPECT_EQ(e->tier_files.size(), 4u);
}

TEST_F(EngineOpenTest, ScalarIndexRebuildDoesNotDoubleItsLists) {
  write_log(1, {WalInsert{node(1)}, WalInsert{node(2)}});
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->rebuild_scalar_index().ok());
  // The open has built the lists once and each call builds them again. A rebuild that did not
  // start from empty lists would show node 2 several times under its text.
  ASSERT_TRUE(e->rebuild_scalar_index().ok());
  EXPECT_EQ(e->scalar_index->lookup("k", FieldValue::string("v2")), std::vector<NodeId>{2});
}

TEST_F(EngineOpenTest, DamagedLabelEntriesFailTheOpen) {
  // The flag says whether the entries load. Their order does not matter, as the second case shows,
  // but the ids must run from 0 without a gap, each written in one form and each with its own
  // label in valid UTF-8. 4294967296 is 2^32, one more than 32 bits can hold.
  const std::vector<std::pair<std::vector<KvPair>, bool>> cases = {
      {{}, true},
      {{{"edge_label::1", "b"}, {"edge_label::0", "a"}}, true},
      {{{"edge_label::0", "a"}, {"edge_label::2", "c"}}, false},        // gap
      {{{"edge_label::1", "a"}}, false},                                // not from 0
      {{{"edge_label::0", "a"}, {"edge_label::01", "b"}}, false},       // two keys for one id
      {{{"edge_label::0", "a"}, {"edge_label::1", "a"}}, false},        // one label twice
      {{{"edge_label::x", "a"}}, false},
      {{{"edge_label::0", std::string("\xFF\xFE", 2)}}, false},
      {{{"edge_label::4294967296", "a"}}, false},
  };
  for (const auto& [entries, ok] : cases) {
    auto t = edge_labels_from_entries(entries);
    EXPECT_EQ(t.ok(), ok) << (entries.empty() ? "" : entries.back().key);
    if (!ok && !t.ok()) {
      EXPECT_EQ(t.error().kind(), ZolvaErrorKind::kSerialization);
    }
  }
  // Takes the same check through a real open: a lone entry with id 1 leaves id 0 missing, so the
  // engine must not come up with a partial label table.
  store_meta("edge_label::1", "gap");
  auto e = try_open();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), ZolvaErrorKind::kSerialization);
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

// Adds nothing to the fixture. The tests here have no expect_state and ask the engine themselves.
class EngineOpenMoreTest : public testing::OpenFixture {};

// Both limits are exclusive: 10000 nodes never warn, however large the index, and with a limit of
// 1000 the warning needs more than 500 bytes, so 501 gives it and 500 does not.
TEST(EngineOpenMemoryWarning, FromTenThousandAndOneNodesAboveHalfTheLimit) {
  const uint64_t limit = 1000;
  EXPECT_FALSE(index_memory_warning_due(10000, 1u << 30, limit));
  EXPECT_TRUE(index_memory_warning_due(10001, 501, limit));
  EXPECT_FALSE(index_memory_warning_due(10001, 500, limit));
  EXPECT_FALSE(index_memory_warning_due(0, 0, 0));
}

TEST_F(EngineOpenMoreTest, StartUpGauges) {
  write_log(1, {ins(node(1)), ins(node(2)), ins(node(3))});
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  auto& c = OperationalCounters::global();
  // Compared exactly although the counters are shared by the whole process, so an open has to set
  // this gauge and not add to what an earlier engine left in it.
  EXPECT_EQ(c.hnsw_nodes_count.read(), 3u);
  // A running total for the process: opens in other tests may have added to it, so no more than a
  // lower bound can be checked.
  EXPECT_GE(c.wal_records_replayed.read(), 3u);
  EXPECT_EQ(c.hnsw_logical_bytes.read(), e->vector_index()->memory_usage());
  EXPECT_EQ(c.volatile_cache_entries.read(), 0u);
  EXPECT_TRUE(c.mmap_resident_bytes.read().has_value());
}

TEST_F(EngineOpenMoreTest, FlatThresholdOfALoadedIndex) {
  write_log(1, {ins(node(1)), ins(node(2))});
  {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->vector_index()->flat_threshold(), 10000u);
    // Stores in the index file a value that differs from the 10000 of the fixture's configuration,
    // so the opens below show which of the two was used.
    e->vector_index()->set_flat_threshold(55);
    ASSERT_TRUE(e->vector_index()->persist(fs::join(e->data_dir, kIndexFileName)).ok());
  }
  Config absent = config;
  absent.flat_threshold = std::nullopt;
  // With no configured threshold the one in the file counts, whether the index is loaded into
  // memory or mapped from the file.
  for (bool mapped : {false, true}) {
    absent.index_mmap_always = mapped;
    auto e = open_ok(absent);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->vector_index()->flat_threshold(), 55u) << mapped;
    EXPECT_EQ(e->vector_index()->is_mmap_backed(), mapped);
  }
  // A configured threshold wins over the one in the file: the fixture's own configuration gives
  // 10000 again, not 55.
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->vector_index()->flat_threshold(), 10000u);
}

// 150 different texts go into one field, more than the statistics keep. The check is on how many
// are kept, not on which ones.
TEST_F(EngineOpenMoreTest, FieldStatisticsKeepTheFirstHundredTexts) {
  std::vector<WalRecord> log;
  for (NodeId id = 1; id <= 150; ++id) {
    EngineNode n = node(id);
    n.set_field("f", FieldValue::string("t" + node_id_to_string(id)));
    log.push_back(ins(n));
  }
  write_log(1, log);
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  // Has to be held for as long as `f` is used, since `f` points into the guarded statistics. It is
  // declared after the engine and so released before the engine goes away.
  std::lock_guard<std::shared_mutex> g(e->field_stats.mu);
  const auto* f = e->field_stats.value.field("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size(), FieldStats::kMaxValuesPerField);
}

TEST_F(EngineOpenMoreTest, ShortShardsAndATornTailLoseOnlyWhatIsMissing) {
  // Counts [2, 2, 1, 1]: shards 2 and 3 lost their second record.
  write_log(4, {ins(node(1)), ins(node(2)), ins(node(3)), ins(node(4))});
  // Taken while the shards hold one record each. Putting these copies back after the second
  // write_log undoes the second record of shards 2 and 3, which are nodes 7 and 8.
  const std::string s2 = fs::read_file(wal::shard_path(4, wal_path(), 2)).value();
  const std::string s3 = fs::read_file(wal::shard_path(4, wal_path(), 3)).value();
  write_log(4, {ins(node(5)), ins(node(6)), ins(node(7)), ins(node(8))});
  ASSERT_TRUE(fs::write_file(wal::shard_path(4, wal_path(), 2), s2).ok());
  ASSERT_TRUE(fs::write_file(wal::shard_path(4, wal_path(), 3), s3 + "\x07\x00\x00").ok());  // torn
  {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    for (NodeId id = 1; id <= 6; ++id) EXPECT_TRUE(e->get(id).value().has_value()) << node_id_to_string(id);
    for (NodeId id : {NodeId{7}, NodeId{8}}) EXPECT_FALSE(e->get(id).value().has_value());
    // A record appended after such an open must be found by the next one, so the writer may not
    // put it behind the torn bytes or at a position that the shortened shards make unreadable.
    ASSERT_TRUE(wal::append_record(*e->wal, ins(node(9))).ok());
  }
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->get(9).value().has_value());
  EXPECT_TRUE(e->get(6).value().has_value());
}

TEST_F(EngineOpenMoreTest, DeleteOfANodeTheIndexNeverHeldClearsPartitionZero) {
  { ASSERT_NE(open_ok(), nullptr); }  // the folder and its empty store
  {
    // Puts a record for node 5 into partition 0 with nothing in the store or the index to match
    // it. The open before this had to make the store first: partition 0 naming a node while the
    // store file is missing is an error of its own.
    auto b = testing::DurableTestBackend::open(db);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.value()->put(Partition::kDefault, node_key(5),
                               encode_node_metadata(node_metadata_of(node(5), 1))).ok());
    ASSERT_TRUE(b.value()->flush().ok());
  }
  // The log holds just this delete. The replay must clear the node's record even though it finds
  // no such node in the index, or the record would go on naming a node without a vector.
  write_log(1, {WalRecord(std::in_place_index<2>, WalDelete{5})});
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->backend->get(Partition::kDefault, node_key(5)).value().has_value());
  EXPECT_TRUE(e->scalar_index->lookup("k", FieldValue::string("v5")).empty());
}

TEST_F(EngineOpenMoreTest, ReplayedDeleteMarksTheStoredRecord) {
  write_log(1, {ins(node(1)), ins(node(2)), WalRecord(std::in_place_index<2>, WalDelete{1})});
  {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->segments[0]->file.store_write_offset().ok());
    // Flushes store and backend one by one instead of the whole engine, which makes the deleted
    // mark in the store file and the node records last without relying on the engine's own flush.
    ASSERT_TRUE(e->segments[0]->file.flush().ok());
    ASSERT_TRUE(e->backend->flush().ok());  // the log's records are in the backend now
  }
  // Without the index file and the log the index is rebuilt from the store
  // alone, where the deleted record must not come back.
  const auto names = fs::list_dir(data_dir());
  ASSERT_TRUE(names.ok());
  for (const std::string& name : names.value()) {
    // True for names that begin with the prefix, such as zolva.shard1.wal. The vector stores,
    // vstore_L0.zolva and the like, carry it at the end and stay.
    if (name.rfind("zolva", 0) == 0) {
      ASSERT_TRUE(fs::remove_file(fs::join(data_dir(), name)).ok());
    }
  }
  auto e = open_ok();
  ASSERT_NE(e, nullptr);
  // Node 1's bytes are still in the store, so it stays out of the rebuilt index thanks to the mark
  // the replay left; node 2 shows that the rebuild did take place.
  EXPECT_FALSE(e->vector_index()->contains(1));
  EXPECT_TRUE(e->vector_index()->contains(2));
}

}  // namespace
}  // namespace zv

namespace zv {
namespace {

using testing::FailingPutBackend;

class EngineOpenRetryTest : public testing::OpenFixture {};

// A replay that stops halfway leaves part of its work behind. The next open has to go over the log
// again and end in the same state as an undisturbed one, without a doubled or a lost node.
TEST_F(EngineOpenRetryTest, ReplayFailingMidwayIsRepeatedByTheNextOpen) {
  std::vector<WalRecord> log;
  std::vector<EngineNode> nodes;
  for (NodeId id = 1; id <= 6; ++id) {
    nodes.push_back(node(id));
    log.push_back(ins(nodes.back()));
  }
  log.push_back(WalRecord(std::in_place_index<2>, WalDelete{2}));
  write_log(2, log);
  // A copy, because the entry in `seams` is replaced below: the replacement makes the real backend
  // through this table, and going through `seams` would make it call itself.
  const BackendFactoryTable durable = seams.factories;
  // Over the key-value engine the puts of a failed open stay, and the next
  // open does not put again what store and partition 0 then hold: each
  // failure comes one put later than the one before.
  for (int fail_at : {1, 2, 3}) {
    // Takes `durable` and `fail_at` by reference. That holds because the entry is replaced in the
    // next round, or restored after the loop, before another open could use it with a `fail_at`
    // that is gone.
    seams.factories[BackendKind::kMorva] = [&](std::string_view p, const Config& c) -> ZolvaResult<BackendHandle> {
      ZV_ASSIGN_OR_RETURN(BackendHandle inner, create_backend(durable, BackendKind::kMorva, p, c));
      // Wraps the real backend, so the puts before the failing one do reach the database and the
      // next open meets them there.
      return BackendHandle(std::make_shared<FailingPutBackend>(std::move(inner), fail_at));
    };
    auto failed = try_open();
    ASSERT_FALSE(failed.ok()) << fail_at;
    EXPECT_NE(failed.error().message().find("injected put failure"), std::string::npos);
  }
  // Goes back to the real factory, so that the remaining opens can finish the replay.
  seams.factories = durable;
  for (int round = 0; round < 2; ++round) {
    auto e = open_ok();
    ASSERT_NE(e, nullptr);
    for (const EngineNode& n : nodes) {
      auto got = e->get(n.id);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value().has_value(), n.id != 2) << node_id_to_string(n.id);
    }
    // Six inserts less the deleted node 2. The index and partition 0 must agree on five, which
    // would not hold if the interrupted rounds had left a stray record or the delete had reached
    // just one of them.
    EXPECT_EQ(e->vector_index()->len(), 5u);
    EXPECT_EQ(e->backend->scan_all(Partition::kDefault).value().size(), 5u);
  }
}

}  // namespace
}  // namespace zv
