/*
 * Runs the shared backend contract suites against the Morva engine, then tests what is particular
 * to it: the locked directory, the key length range, the poisoned state, snapshot iterators,
 * values kept in blob files and the factory table. The tests work on temporary directories and
 * open the backend through the factory, the open_morva helper or open_with when they need their
 * own configuration. Where answers alone prove too little, they reach through database() and
 * keyspace() into the engine to compare sequence numbers and journal batches or to force a flush.
 * A test that reopens a directory must first drop the backend holding it, since the directory
 * stays locked until then.
 */
#include "src/backends/morva_backend.h"

#include <gtest/gtest.h>

#include "morva/src/flush.h"
#include "morva/src/testing/test_db.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/testing/faulty_file_system.h"
#include "platform/testing/temp_dir.h"
#include "src/backends/backend_factory.h"
#include "src/backends/partition_walk.h"
#include "src/backends/testing/backend_contract.h"
#include "src/backends/testing/morva_factory.h"
#include "src/record/packed_batch.h"

namespace zv {
namespace testing_contract {
// The suites are type-parameterized, and the macro finds their registered tests by unqualified
// name, so it has to stand in the namespace that declares them.
INSTANTIATE_TYPED_TEST_SUITE_P(Morva, BackendContractTest, ::zv::testing::MorvaFactory);
INSTANTIATE_TYPED_TEST_SUITE_P(Morva, BackendReopenTest, ::zv::testing::MorvaFactory);
}  // namespace testing_contract

namespace {

using testing::open_morva;

// Drains the iterator into owned pairs. An error fails the test through EXPECT, because ASSERT
// cannot be used in a function that returns a value; the loop then stops, and the pairs read so
// far are returned.
std::vector<KvPair> collect(PrefixIter& it) {
  std::vector<KvPair> out;
  while (auto item = it.next()) {
    EXPECT_TRUE(item->ok()) << item->error().message();
    if (!item->ok()) break;
    out.push_back(std::move(*item).value());
  }
  return out;
}

// The same scan read in place: each view copied before the next call.
std::vector<KvPair> collect_views(PrefixIter& it) {
  std::vector<KvPair> out;
  while (auto item = it.next_view()) {
    EXPECT_TRUE(item->ok()) << item->error().message();
    if (!item->ok()) break;
    out.push_back({std::string((*item)->key), std::string((*item)->value)});
  }
  return out;
}

TEST(MorvaBackendOpen, LivesInTheDatabaseDirectoryAndLocksIt) {
  zv::testing::TempDir dir;
  // A file the engine does not know is put there first: opening must neither refuse the directory
  // nor touch the file, which is read back below.
  ASSERT_TRUE(fs::write_file(fs::join(dir.path(), "core.file"), "mine").ok());
  // The sink has to exist before the open, because the message it must catch is logged during it.
  log::CaptureSink events(log::Level::kInfo);
  auto first = create_backend(factory_registry(), BackendKind::kMorva, dir.path(), Config{});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(events.contains("Morva database opened at '" + dir.path() + "'"));
  for (const char* name : {"lock", "version", "keyspaces", "0.jnl", "core.file"})
    EXPECT_TRUE(fs::exists(fs::join(dir.path(), name))) << name;
  EXPECT_EQ(fs::read_file(fs::join(dir.path(), "core.file")).value(), "mine");
  EXPECT_EQ(first.value()->limit_hint(), 65'536u);

  // The first backend is still alive, so a second open of the same directory must fail with the
  // engine's own Locked error, even within one process.
  auto second = create_backend(factory_registry(), BackendKind::kMorva, dir.path(), Config{});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(ZolvaErrorKind::kIo));
  EXPECT_EQ(second.error().message(), "IO error: MorvaError: Locked");
  // The refused open must not have disturbed the holder of the lock: it still writes and reads.
  ASSERT_TRUE(first.value()->put(Partition::kDefault, "still", "usable").ok());
  EXPECT_EQ(first.value()->get(Partition::kDefault, "still").value(), "usable");

  // Dropping the backend releases the folder.
  first.value().reset();
  auto third = create_backend(factory_registry(), BackendKind::kMorva, dir.path(), Config{});
  ASSERT_TRUE(third.ok()) << third.error().message();
  // The value was never flushed explicitly, yet it must survive the drop and the reopen.
  EXPECT_EQ(third.value()->get(Partition::kDefault, "still").value(), "usable");

  auto empty = MorvaBackend::open("", Config{});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(ZolvaErrorKind::kIo));
}

// Every write carrying a key of 0 or 65,536 bytes, alone or anywhere in a
// batch, is refused before it is numbered or journaled.
TEST(MorvaBackendKeys, KeysOutsideTheRangeWriteNothing) {
  zv::testing::TempDir dir;
  auto b = open_morva(dir.path());
  // A good pair in another partition, read again at the end to show that the refusals harm nothing
  // written before them.
  ASSERT_TRUE(b->put(Partition::kDefault, "kept", "v").ok());
  const morva::Database& db = b->database();
  const Partition p = Partition::kTextIndex;
  // Legal lengths are 1 to 65,535, so 0 and 65,536 are the nearest on either side. Cut to 16 bits,
  // 65,536 would turn into 0 and 100,000 into 34,464, a legal length, so the check has to see the
  // full size.
  for (size_t bad_length : {size_t{0}, size_t{65'536}, size_t{100'000}}) {
    const std::string bad(bad_length, 'k');
    // The bad key stands first, in the middle and last, next to good operations: a write that
    // checked its operations while applying them would leave "a" behind. The middle cases put it
    // in another partition than its neighbours. The lambdas capture by reference and run within
    // this iteration, while the bad key is alive.
    std::vector<std::pair<std::string, std::function<ZolvaStatus()>>> writes = {
        {"put", [&] { return b->put(p, bad, "v"); }},
        {"del", [&] { return b->del(p, bad); }},
        {"batch first", [&] { return b->write_batch({BatchOp::put(p, bad, "v"), BatchOp::put(p, "a", "v")}); }},
        {"batch middle",
         [&] {
           return b->write_batch(
               {BatchOp::put(p, "a", "v"), BatchOp::del(Partition::kVersions, bad), BatchOp::put(p, "b", "v")});
         }},
        {"batch last", [&] { return b->write_batch({BatchOp::put(p, "a", "v"), BatchOp::del(p, bad)}); }},
        {"packed middle",
         [&] {
           PackedBatch packed;
           packed.put(p, "a", "v");
           packed.put(Partition::kVersions, bad, "v");
           packed.del(p, "b");
           return b->write_packed(packed);
         }},
    };
    for (auto& [name, write] : writes) {
      SCOPED_TRACE(name + " with a key of " + std::to_string(bad_length) + " bytes");
      // Both are read just before the write, so a sequence number used up or a batch journaled by
      // the refused write shows as a difference.
      const tervik::SeqNo seqno = db.seqno();
      const size_t batches = morva::testing::journal_batches(db).size();
      ZolvaStatus st = write();
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().is(ZolvaErrorKind::kIo));
      // Only the start of the message is compared; the text inside Io( is left open.
      EXPECT_TRUE(st.error().message().starts_with("IO error: MorvaError: Io(")) << st.error().message();
      EXPECT_EQ(db.seqno(), seqno);
      EXPECT_EQ(morva::testing::journal_batches(db).size(), batches);
      // A refused key is the caller's error, unlike a failed journal write, and must leave the
      // database writable.
      EXPECT_FALSE(db.is_poisoned());
    }
  }
  // The good keys "a" and "b" of the refused batches would turn up here if a batch had been
  // applied in part.
  EXPECT_TRUE(b->scan_all(p).value().empty());
  EXPECT_TRUE(b->scan_all(Partition::kVersions).value().empty());
  // The longest legal key must still be accepted, so the refusal begins exactly at 65,536.
  const std::string longest(65'535, '\xFF');
  ASSERT_TRUE(b->put(p, longest, "edge").ok());
  EXPECT_EQ(b->get(p, longest).value(), "edge");
  EXPECT_EQ(b->get(Partition::kDefault, "kept").value(), "v");

  // The refusals left nothing that a replay would stumble over.
  b.reset();
  b = open_morva(dir.path());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->scan_all(p).value(), (std::vector<KvPair>{{longest, "edge"}}));
  EXPECT_TRUE(b->scan_all(Partition::kVersions).value().empty());
  EXPECT_EQ(b->scan_all(Partition::kDefault).value(), (std::vector<KvPair>{{"kept", "v"}}));
}

TEST(MorvaBackendErrors, PoisonedDatabaseRefusesWritesAndKeepsAnswering) {
  zv::testing::TempDir dir;
  // Declared before the backend, which keeps using it through the pointer in the configuration:
  // locals are destroyed in reverse order, so the backend goes first.
  zv::testing::FaultyFileSystem journal_fs;
  morva::DatabaseConfig config = morva::testing::small_config(dir.path());
  config.journal_fs = &journal_fs;
  auto opened = MorvaBackend::open_with(std::move(config));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  MorvaBackend& b = *opened.value();
  const Partition p = Partition::kPayloadIndex;
  ASSERT_TRUE(b.put(p, "a1", "before").ok());
  ASSERT_TRUE(b.put(p, "a2", "before").ok());

  // Armed only after the two good puts, so that the journal write of the next put is the one to
  // fail.
  journal_fs.fail_nth(zv::testing::FaultOp::kWrite, 1);
  ZolvaStatus failed = b.put(p, "a3", "lost");
  ASSERT_FALSE(failed.ok());
  // The write that meets the fault reports the I/O error itself; Poisoned is the answer to those
  // that come after it.
  EXPECT_TRUE(failed.error().message().starts_with("IO error: MorvaError: Io(")) << failed.error().message();

  const std::string poisoned = "IO error: MorvaError: Poisoned";
  // The calls run here, in the order of the list, and their results are compared below. Flush is
  // refused along with the writes.
  const std::vector<std::pair<std::string, ZolvaStatus>> refused = {
      {"put", b.put(p, "a4", "v")},
      {"del", b.del(p, "a1")},
      {"batch", b.write_batch({BatchOp::put(p, "a5", "v")})},
      {"flush", b.flush()},
  };
  for (const auto& [name, st] : refused) {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(st.error().is(ZolvaErrorKind::kIo)) << name;
    EXPECT_EQ(st.error().message(), poisoned) << name;
  }
  // An empty batch has nothing to journal and succeeds even on a poisoned database.
  EXPECT_TRUE(b.write_batch({}).ok());
  // What reads must go on giving: "a1" in spite of the refused delete, and none of "a3", "a4" or
  // "a5".
  const std::vector<KvPair> both = {{"a1", "before"}, {"a2", "before"}};
  EXPECT_EQ(b.get(p, "a1").value(), "before");
  EXPECT_EQ(b.get(p, "a3").value(), std::nullopt);
  // Absent keys are left out of the answer and the rest keep the order asked for: "a1", "a3", "a2"
  // gives "a1", "a2".
  EXPECT_EQ(b.multi_get(p, std::vector<std::string>{"a1", "a3", "a2"}).value(), both);
  EXPECT_EQ(b.scan_all(p).value(), both);
  EXPECT_EQ(b.scan_prefix(p, "a").value(), both);
}

TEST(MorvaBackendReads, PrefixIteratorReadsAtItsSnapshot) {
  zv::testing::TempDir dir;
  auto b = open_morva(dir.path());
  const Partition p = Partition::kNamespaceIndex;
  // "a" and "c" lie on either side of the prefix, so a scan that starts too early or runs on too
  // far is noticed.
  for (const char* k : {"a", "b", "b3", "b5", "c"}) ASSERT_TRUE(b->put(p, k, std::string("old:") + k).ok());

  auto it = b->prefix_iter(p, "b");
  ASSERT_TRUE(it.ok());
  // One pair is taken before the writes, so they land while the iterator is halfway through its
  // range.
  auto first = it.value()->next();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(first->value(), (KvPair{"b", "old:b"}));
  // Keys the iterator reaches only after the commit: none of the batch shows.
  ASSERT_TRUE(b->write_batch({BatchOp::put(p, "b1", "new"), BatchOp::del(p, "b3"), BatchOp::put(p, "b5", "new"),
                              BatchOp::put(p, "b9", "new"), BatchOp::put(p, "b", "new")})
                  .ok());
  ASSERT_TRUE(b->put(p, "b4", "new").ok());
  // At the snapshot only "b3" and "b5" remain after "b": the delete of "b3" and the new value of
  // "b5" are hidden, as are the added "b1", "b4" and "b9".
  EXPECT_EQ(collect(*it.value()), (std::vector<KvPair>{{"b3", "old:b3"}, {"b5", "old:b5"}}));
  // collect has already met the end; asking again must give the end again.
  EXPECT_EQ(it.value()->next(), std::nullopt);

  // A write acknowledged before the call is seen; the prefix itself counts.
  auto now = b->prefix_iter(p, "b");
  EXPECT_EQ(collect(*now.value()),
            (std::vector<KvPair>{{"b", "new"}, {"b1", "new"}, {"b4", "new"}, {"b5", "new"}, {"b9", "new"}}));
  auto whole = b->prefix_iter(p, "");
  // Seven keys: "a", "b", "b1", "b4", "b5", "b9" and "c"; the deleted "b3" is not counted.
  EXPECT_EQ(collect(*whole.value()).size(), 7u);
}

TEST(MorvaBackendReads, PrefixIteratorOutlivesTheBackend) {
  zv::testing::TempDir dir;
  auto b = open_morva(dir.path());
  const Partition p = Partition::kSparseIndex;
  // Counting from 100 gives the numbers equal width, so byte order is numeric order and the scan
  // runs from k100 to k149.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b->put(p, "k" + std::to_string(100 + i), std::to_string(i)).ok());
  auto it = std::move(b->prefix_iter(p, "k1")).value();
  // A weak pointer watches the database state without prolonging its life. That it has expired
  // after the reset shows the iterator does not keep the database open, though it still reads its
  // 50 pairs.
  std::weak_ptr<morva::DatabaseState> state = b->database().state();
  b.reset();
  EXPECT_TRUE(state.expired());
  const auto pairs = collect(*it);
  ASSERT_EQ(pairs.size(), 50u);
  EXPECT_EQ(pairs.front(), (KvPair{"k100", "0"}));
  EXPECT_EQ(pairs.back(), (KvPair{"k149", "49"}));
  it.reset();
  // The lock went with the database: the folder opens again.
  auto again = open_morva(dir.path());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->scan_prefix(p, "k1").value(), pairs);
}

// A keyspace stored with key-value separation keeps it: the backend reads
// its values back out of the blob files.
TEST(MorvaBackendReads, SeparatedKeyspaceServesItsValues) {
  zv::testing::TempDir dir;
  morva::DatabaseConfig config = morva::testing::small_config(dir.path(), 0);
  // Only the one partition's keyspace is given separation options. With a threshold of 64 bytes,
  // the 300-byte values below go to blob files and the 10-byte ones stay inline.
  config.hooks.keyspace_options = [](std::string_view name) -> std::optional<morva::KeyspaceCreateOptions> {
    if (name != partition_name(Partition::kCompressedArchive)) return std::nullopt;
    morva::KeyspaceCreateOptions o;
    o.kv_separation = tervik::KvSeparationOptions{.file_target_size = 1 << 20, .separation_threshold = 64};
    return o;
  };
  auto opened = MorvaBackend::open_with(std::move(config));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  MorvaBackend& b = *opened.value();
  const Partition p = Partition::kCompressedArchive;
  std::vector<KvPair> expected;
  for (int i = 0; i < 20; ++i) {
    // Even entries get 300 bytes and odd ones 10, one on each side of the threshold. The leading
    // zero byte would make a value look empty to code that treats it as a C string.
    std::string value(i % 2 == 0 ? 300 : 10, static_cast<char>('a' + i));
    value[0] = '\0';
    expected.push_back({"key" + std::to_string(10 + i), value});
    ASSERT_TRUE(b.put(p, expected.back().key, value).ok());
  }
  // Batched reads answer as single ones, while the pairs are in the memtable
  // (first) and in the table and blob files (second); out of order, repeated
  // and missing keys alike.
  auto check_batches = [&](const char* where) {
    std::vector<std::string> keys;
    // Takes entries 19, 16, 13, 10, 7, 4 and 1: seven keys in descending order, alternating
    // between short and long values.
    for (int i = 19; i >= 0; i -= 3) keys.push_back(expected[i].key);
    keys.insert(keys.begin() + 2, "nope");
    keys.push_back(expected[19].key);
    // The length is passed explicitly, or the string would end before the zero byte. The key is
    // absent but sorts just before "key10".
    keys.push_back(std::string("key1\0", 5));
    // The views point into the strings, so they are made only once the list of keys has stopped
    // growing.
    std::vector<std::string_view> views(keys.begin(), keys.end());
    PackedValues packed;
    ASSERT_TRUE(b.multi_get_packed(p, views, &packed).ok()) << where;
    std::vector<KvPair> pairs;
    // The packed read has a slot for each of the ten keys, empty for the two absent ones, while
    // multi_get returns just the eight found, the repeated key twice.
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::optional<std::string> one = b.get(p, keys[i]).value();
      EXPECT_EQ(packed.value(i), one ? std::optional<std::string_view>(*one) : std::nullopt) << where << " " << i;
      if (one) pairs.push_back({keys[i], *one});
    }
    EXPECT_EQ(b.multi_get(p, keys).value(), pairs) << where;
  };
  const morva::Keyspace& ks = b.keyspace(p);
  ASSERT_TRUE(ks.tree().is_blob());
  check_batches("in the memtable");
  // The flush writes sealed memtables only, so the active one has to be rotated out first.
  ASSERT_NE(ks.tree().index().rotate_memtable(), nullptr);
  const auto& ctx = *b.database().state()->ctx;
  ASSERT_TRUE(morva::flush_sealed_memtables(ks, *ctx.write_buffer_size, *ctx.snapshots).ok());
  // Proves that values really moved to blob files; without that, the reads below would not
  // exercise the separated path.
  ASSERT_FALSE(ks.tree().index().current_version().blob_files().empty());

  check_batches("after the flush");
  EXPECT_EQ(b.get(p, "key10").value(), expected[0].value);
  EXPECT_EQ(b.get(p, "key11").value(), expected[1].value);
  EXPECT_EQ(b.multi_get(p, std::vector<std::string>{"key12", "nope", "key13"}).value(),
            (std::vector<KvPair>{expected[2], expected[3]}));
  EXPECT_EQ(b.scan_all(p).value(), expected);
  EXPECT_EQ(b.scan_prefix(p, "key1").value(), std::vector<KvPair>(expected.begin(), expected.begin() + 10));
  // In place, inline and separated values alike; the prefix still ends it.
  for (const std::string prefix : {"", "key1", "key2"}) {
    // Two iterators over the same prefix with no write between them: one is read through views,
    // the other through copies, and they must agree.
    auto views = b.prefix_iter(p, prefix);
    ASSERT_TRUE(views.ok());
    auto copies = b.prefix_iter(p, prefix);
    EXPECT_EQ(collect_views(**views), collect(**copies)) << prefix;
  }
  EXPECT_EQ(collect_views(**b.prefix_iter(p, "key1")),
            std::vector<KvPair>(expected.begin(), expected.begin() + 10));
  // The pair walk reads separated values out of the blob files too.
  for (const std::string prefix : {"", "key1", "key2"}) {
    std::vector<KvPair> walked;
    ASSERT_TRUE(for_each_pair(b, p, prefix, [&](std::string_view k, std::string_view v) {
                  walked.push_back({std::string(k), std::string(v)});
                  return true;
                }).ok());
    EXPECT_EQ(walked, collect(**b.prefix_iter(p, prefix))) << prefix;
  }

  // Opened again with the defaults, the keyspace keeps its stored options.
  opened.value().reset();
  // From here on the references into the old backend and its keyspace dangle and must not be used.
  // The new configuration carries no separation hook, so is_blob below can only come from what was
  // stored.
  auto again = open_morva(dir.path());
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->keyspace(p).tree().is_blob());
  EXPECT_EQ(again->get(p, "key10").value(), expected[0].value);
  EXPECT_EQ(again->multi_get(p, std::vector<std::string>{"key12", "key13"}).value(),
            (std::vector<KvPair>{expected[2], expected[3]}));
  EXPECT_EQ(again->scan_all(p).value(), expected);
  EXPECT_EQ(again->scan_prefix(p, "key2").value(), std::vector<KvPair>(expected.begin() + 10, expected.end()));
}

TEST(BackendFactoryTest, EntriesAndErrors) {
  const BackendFactoryTable table = factory_registry();
  EXPECT_EQ(table.size(), 3u);
  const Config config;

  // The path does not exist, and the in-memory backend must open all the same.
  auto mem = create_backend(table, BackendKind::kInMemory, "/nonexistent/dir", config);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem.value()->limit_hint(), 131072u);
  ASSERT_TRUE(mem.value()->put(Partition::kDefault, "k", "v").ok());
  // Each construction is a fresh, empty store.
  auto other = create_backend(table, BackendKind::kInMemory, "", config);
  EXPECT_FALSE(other.value()->get(Partition::kDefault, "k").value().has_value());

  zv::testing::TempDir dir;
  auto morva = create_backend(table, BackendKind::kMorva, dir.path(), config);
  ASSERT_TRUE(morva.ok()) << morva.error().message();
  EXPECT_EQ(morva.value()->limit_hint(), 65'536u);
  ASSERT_TRUE(morva.value()->put(Partition::kDefault, "k", "v").ok());
  EXPECT_TRUE(fs::exists(fs::join(dir.path(), "version")));

  // This kind is refused with a message naming the feature it needs, distinct from the one for a
  // kind without a table entry.
  auto rocks = create_backend(table, BackendKind::kRocksDb, "/tmp/x", config);
  ASSERT_FALSE(rocks.ok());
  EXPECT_EQ(rocks.error().message(),
            "Validation error on backend_feature: RocksDB backend requires the 'rocksdb' feature");
  BackendFactoryTable partial = table;
  // Erased from a copy, so the lookup itself fails: the error names the missing factory and not
  // the empty path.
  partial.erase(BackendKind::kMorva);
  auto missing = create_backend(partial, BackendKind::kMorva, "", config);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Validation error on backend_kind: no factory registered for backend 'morva'");
}

}  // namespace
}  // namespace zv
