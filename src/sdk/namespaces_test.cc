#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/log.h"

#include "src/record/filter_debug.h"
#include "src/record/node_key.h"
#include "src/runtime/operational_counters.h"
#include "src/sdk/embedded_db.h"
#include "src/sdk/namespaces.h"
#include "src/sdk/testing/indexed_writes.h"
#include "src/sdk/testing/probe_backend.h"
#include "src/text/derived_index.h"

namespace zv {
namespace {

using sdk_testing::make_record;
using namespace std::string_literals;
using Keys = std::vector<std::string>;

FieldValue str(std::string s) { return FieldValue::string(std::move(s)); }

// A node at `id` carrying the fields of record (ns, key), as a graph write
// may store one.
EngineNode graph_record_node(const std::string& ns, const std::string& key, NodeId id) {
  MemoryRecord r = make_record(ns, key, "p", {{"m", FieldValue::integer(1)}});
  r.node_id = id;
  return r.into_node();
}
MemoryFilterItem item(std::string field, FilterOp op, FieldValue v) {
  return MemoryFilterItem{std::move(field), op, std::move(v)};
}
uint64_t prefix_scans() { return OperationalCounters::global().derived_prefix_scans.read(); }
uint64_t fallbacks() { return OperationalCounters::global().derived_full_scan_fallbacks.read(); }

Keys keys_of(const std::vector<MemoryRecord>& records) {
  Keys out;
  for (const MemoryRecord& r : records) out.push_back(r.key);
  return out;
}

class NamespacesTest : public sdk_testing::DbFixture {
 protected:
  void SetUp() override {
    seams.factories = sdk_testing::probe_factory_table(&made_);
    config.wal_sync_mode = 2;  // nothing here is about durability
    config.audit_log_path = fs::join(dir.path(), "audit.log");
    db.emplace(open_ok());
    engine = engine_of(*db);
    probe = made_.lock();
  }
  void put(const MemoryRecord& r) { ASSERT_TRUE(sdk_testing::put_indexed(*engine, r).ok()); }
  void put(std::string ns, std::string key, FieldMap meta = {}) {
    put(make_record(std::move(ns), std::move(key), "p", std::move(meta)));
  }
  void drop_state() {
    ASSERT_TRUE(engine->backend->del(Partition::kInternalMetadata, text::kDerivedIndexStateKey).ok());
  }

  Keys list_keys(std::string_view ns, MemoryListOptions o) {
    auto page = db->list(ns, o);
    EXPECT_TRUE(page.ok()) << page.error().message();
    return page.ok() ? keys_of(page->records) : Keys{};
  }

  // Every page of a cursor loop through list: the keys of each page and
  // each page's next cursor.
  struct Pages {
    std::vector<Keys> keys;
    std::vector<std::optional<uint64_t>> cursors;
  };
  Pages page_through(std::string_view ns, MemoryListOptions o) {
    Pages out;
    o.cursor.reset();
    for (int guard = 0; guard < 100000; ++guard) {
      auto page = db->list(ns, o);
      EXPECT_TRUE(page.ok()) << page.error().message();
      if (!page.ok()) break;
      out.keys.push_back(keys_of(page->records));
      out.cursors.push_back(page->next_cursor);
      if (!page->next_cursor) break;
      o.cursor = page->next_cursor;
    }
    return out;
  }
  // What count gives by the decoding path: the records of list pages
  // under count's options.
  uint64_t decoded_count(std::string_view ns, const std::optional<std::vector<MemoryFilterItem>>& f) {
    MemoryListOptions o;
    o.limit = 1000;
    o.filter_ops = f;
    o.include_quarantined = true;
    uint64_t sum = 0;
    for (const Keys& page : page_through(ns, o).keys) sum += page.size();
    return sum;
  }
  // The same pages from the walker.
  std::vector<Keys> walk(std::string_view ns, const MemoryListOptions& o) {
    std::vector<Keys> out;
    ZolvaStatus s = for_each_list_page(*engine, ns, o, [&](std::vector<MemoryRecord>& page) -> ZolvaStatus {
      out.push_back(keys_of(page));
      return {};
    });
    EXPECT_TRUE(s.ok()) << s.error().message();
    return out;
  }

  void reopen(Config c) {
    ASSERT_TRUE(db->close().ok());
    engine.reset();
    db.emplace(open_ok(c));
    engine = engine_of(*db);
  }
  std::vector<nlohmann::json> audit_lines() {
    std::vector<nlohmann::json> out;
    std::ifstream in(*config.audit_log_path);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::optional<EmbeddedDb> db;
  std::shared_ptr<StorageEngine> engine;
  std::shared_ptr<sdk_testing::ProbeBackend> probe;

 private:
  std::weak_ptr<sdk_testing::ProbeBackend> made_;
};

TEST_F(NamespacesTest, ValidatesInOrderBeforeTakingTheEngine) {
  put("n", "k", {{"a", str("x")}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string ns;
    FieldMap filters;
    std::optional<ValidWindow> window;
    std::optional<float> min_conf;
    ZolvaErrorKind kind;
    std::string text;
  };
  const std::string conf_text = "SEARCH_OPTIONS_INVALID: min_confidence must be finite and within [0, 1]";
  const std::vector<Case> cases = {
      {"bad ns", {{"__zolva_key", str("k")}}, ValidWindow{5, 5}, nan, ZolvaErrorKind::kValidation, "namespace"},
      {"n", {{"__zolva_key", str("k")}}, ValidWindow{5, 5}, nan, ZolvaErrorKind::kValidation, "metadata"},
      {"n", {{"a\0b"s, str("k")}}, ValidWindow{5, 5}, nan, ZolvaErrorKind::kValidation, "metadata"},
      {"n", {}, ValidWindow{5, 5}, nan, ZolvaErrorKind::kInvalidInput,
       "valid_window.from_ms (5) must be < valid_window.to_ms (5)"},
      {"n", {}, ValidWindow{6, 5}, std::nullopt, ZolvaErrorKind::kInvalidInput, "valid_window.from_ms (6)"},
      {"n", {}, std::nullopt, nan, ZolvaErrorKind::kInvalidInput, conf_text},
      {"n", {}, std::nullopt, inf, ZolvaErrorKind::kInvalidInput, conf_text},
      {"n", {}, std::nullopt, -0.01f, ZolvaErrorKind::kInvalidInput, conf_text},
      {"n", {}, std::nullopt, 1.01f, ZolvaErrorKind::kInvalidInput, conf_text},
  };
  ASSERT_TRUE(db->close().ok());  // validation runs before the engine is taken
  for (const Case& c : cases) {
    for (uint64_t limit : {0u, 10u}) {
      MemoryListOptions o;
      o.filters = c.filters;
      o.valid_window = c.window;
      o.min_confidence = c.min_conf;
      o.limit = limit;
      auto page = db->list(c.ns, o);
      ASSERT_FALSE(page.ok()) << c.text;
      EXPECT_EQ(page.error().kind(), c.kind) << c.text;
      EXPECT_NE(page.error().message().find(c.text), std::string::npos) << page.error().message();
    }
  }
  MemoryListOptions ok;
  ok.limit = 10;
  auto closed = db->list("n", ok);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), ZolvaErrorKind::kNotInitialized);
  EXPECT_EQ(db->count("bad ns", std::nullopt).error().kind(), ZolvaErrorKind::kValidation);
  EXPECT_EQ(db->count("n", std::nullopt).error().kind(), ZolvaErrorKind::kNotInitialized);
  EXPECT_EQ(db->list_namespaces().error().kind(), ZolvaErrorKind::kNotInitialized);
}

TEST_F(NamespacesTest, AcceptsBoundaryOptionsAndAnEmptyLimit) {
  put("n", "k", {{"a", str("x")}});
  for (float m : {0.0f, 1.0f}) {
    MemoryListOptions o;
    o.limit = 10;
    o.min_confidence = m;
    o.valid_window = ValidWindow{0, 1};
    EXPECT_TRUE(db->list("n", o).ok());
  }
  MemoryListOptions zero;
  auto page = db->list("n", zero);
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->records.empty());
  EXPECT_FALSE(page->next_cursor);
  // A reserved name inside a filter item is accepted and matches nothing.
  MemoryListOptions reserved;
  reserved.limit = 10;
  reserved.filter_ops = std::vector{item("__zolva_key", FilterOp::kEq, str("k"))};
  EXPECT_TRUE(list_keys("n", reserved).empty());
}

TEST_F(NamespacesTest, ChoosesTheCandidateIndex) {
  const std::string huge(70000, 'h');
  put("n", "a", {{"a", str("x")}, {"b", FieldValue::integer(1)}, {"tag", str("t")}, {"n", FieldValue::integer(5)},
                 {"z", FieldValue::floating(0.0)}, {"s", str(huge)}, {"l", FieldValue::list_int({1, 2})}});
  put("n", "b", {{"a", str("x")}, {"b", FieldValue::integer(2)}, {"tag", str("t")}, {"n", FieldValue::integer(1)},
                 {"z", FieldValue::floating(-0.0)}, {"s", str(huge)}});
  put("n", "c", {{"a", str("y")}, {"b", FieldValue::integer(1)}, {"tag", str("u")}, {"n", FieldValue::integer(9)},
                 {"l", FieldValue::list_int({1, 2})}});
  enum Index { kNs, kPayload };
  struct Case {
    std::string name;
    MemoryListOptions o;
    Index index;
    Keys keys;
  };
  auto with_filters = [](FieldMap f) {
    MemoryListOptions o;
    o.filters = std::move(f);
    return o;
  };
  auto with_ops = [](std::vector<MemoryFilterItem> items) {
    MemoryListOptions o;
    o.filter_ops = std::move(items);
    return o;
  };
  const std::vector<Case> cases = {
      {"smallest filter key", with_filters({{"b", FieldValue::integer(1)}, {"a", str("x")}}), kPayload, {"a"}},
      {"first Eq item", with_ops({item("n", FilterOp::kGt, FieldValue::integer(2)), item("tag", FilterOp::kEq, str("t"))}),
       kPayload, {"a"}},
      {"only Neq", with_ops({item("a", FilterOp::kNeq, str("y"))}), kNs, {"a", "b"}},
      {"list Eq item", with_ops({item("l", FilterOp::kEq, FieldValue::list_int({1, 2}))}), kNs, {"a", "c"}},
      {"list filter", with_filters({{"l", FieldValue::list_int({1, 2})}}), kNs, {"a", "c"}},
      {"float 0.0", with_ops({item("z", FilterOp::kEq, FieldValue::floating(0.0))}), kNs, {"a", "b"}},
      {"float -0.0", with_filters({{"z", FieldValue::floating(-0.0)}}), kNs, {"a", "b"}},
      {"over-long value", with_ops({item("s", FilterOp::kEq, str(huge))}), kNs, {"a", "b"}},
      {"no filter", MemoryListOptions{}, kNs, {"a", "b", "c"}},
  };
  for (Case c : cases) {
    c.o.limit = 100;
    c.o.include_quarantined = true;
    const int ns_before = probe->prefix_iters[static_cast<size_t>(Partition::kNamespaceIndex)];
    const int pl_before = probe->prefix_iters[static_cast<size_t>(Partition::kPayloadIndex)];
    const uint64_t scans_before = prefix_scans();
    EXPECT_EQ(list_keys("n", c.o), c.keys) << c.name;
    EXPECT_EQ(prefix_scans(), scans_before + 1) << c.name;
    EXPECT_EQ(probe->prefix_iters[static_cast<size_t>(Partition::kNamespaceIndex)] - ns_before,
              c.index == kNs ? 1 : 0) << c.name;
    EXPECT_EQ(probe->prefix_iters[static_cast<size_t>(Partition::kPayloadIndex)] - pl_before,
              c.index == kPayload ? 1 : 0) << c.name;
    // The walker reads the same index, once.
    const uint64_t walk_before = prefix_scans();
    EXPECT_EQ(walk("n", c.o), std::vector<Keys>{c.keys}) << c.name;
    EXPECT_EQ(prefix_scans(), walk_before + 1) << c.name;
  }
}

TEST_F(NamespacesTest, LifecycleSwitches) {
  const uint64_t future = uint64_t{1} << 60;
  auto at = [&](std::string key, auto&& edit) {
    MemoryRecord r = make_record("n", std::move(key), "p");
    edit(r);
    put(r);
  };
  at("plain", [](MemoryRecord&) {});
  at("superseded", [](MemoryRecord& r) { r.superseded_by = "plain"; r.superseded_at_ms = 100; r.invalid_at_ms = 100; });
  at("ended", [](MemoryRecord& r) { r.invalid_at_ms = 1000; });
  at("ending", [&](MemoryRecord& r) { r.invalid_at_ms = future; });
  at("later", [](MemoryRecord& r) { r.valid_at_ms = 5000; });
  at("quarantined", [](MemoryRecord& r) { r.quarantined_at_ms = 10; });
  at("c02", [](MemoryRecord& r) { r.confidence = 0.2f; });
  at("c05", [](MemoryRecord& r) { r.confidence = 0.5f; });
  at("cnan", [](MemoryRecord& r) { r.confidence = std::numeric_limits<float>::quiet_NaN(); });
  struct Case {
    std::string name;
    std::function<void(MemoryListOptions&)> set;
    Keys keys;
  };
  const std::vector<Case> cases = {
      {"quarantined hidden", [](auto& o) { o.include_quarantined = false; },
       {"c02", "c05", "cnan", "ended", "ending", "later", "plain", "superseded"}},
      {"everything", [](auto&) {}, {"c02", "c05", "cnan", "ended", "ending", "later", "plain", "quarantined", "superseded"}},
      {"exclude superseded", [](auto& o) { o.exclude_superseded = true; },
       {"c02", "c05", "cnan", "ending", "later", "plain", "quarantined"}},
      {"as of 2000", [](auto& o) { o.as_of_ms = 2000; }, {"c02", "c05", "cnan", "ending", "plain", "quarantined"}},
      {"as of 1000", [](auto& o) { o.as_of_ms = 1000; }, {"c02", "c05", "cnan", "ending", "plain", "quarantined"}},
      {"as of 999", [](auto& o) { o.as_of_ms = 999; }, {"c02", "c05", "cnan", "ended", "ending", "plain", "quarantined"}},
      {"window 900..1001", [](auto& o) { o.valid_window = ValidWindow{900, 1001}; },
       {"c02", "c05", "cnan", "ended", "ending", "plain", "quarantined"}},
      {"window 1000..5001", [](auto& o) { o.valid_window = ValidWindow{1000, 5001}; },
       {"c02", "c05", "cnan", "ending", "later", "plain", "quarantined"}},
      {"window 1000..5000", [](auto& o) { o.valid_window = ValidWindow{1000, 5000}; },
       {"c02", "c05", "cnan", "ending", "plain", "quarantined"}},
      {"min confidence 0.5", [](auto& o) { o.min_confidence = 0.5f; },
       {"c05", "ended", "ending", "later", "plain", "quarantined", "superseded"}},
  };
  for (const Case& c : cases) {
    MemoryListOptions o;
    o.limit = 100;
    o.include_quarantined = true;
    c.set(o);
    EXPECT_EQ(list_keys("n", o), c.keys) << c.name;
  }
  // count keeps quarantined and superseded records.
  EXPECT_EQ(*db->count("n", std::nullopt), 9u);
}

TEST_F(NamespacesTest, CursorsOfFullAndShortPages) {
  for (int i = 0; i < 1500; ++i) put("big", "k" + std::to_string(10000 + i));
  for (int i = 0; i < 5; ++i) put("five", "k" + std::to_string(i));
  MemoryListOptions o;
  o.limit = 5;
  Pages five = page_through("five", o);
  EXPECT_EQ(five.keys, (std::vector<Keys>{{"k0", "k1", "k2", "k3", "k4"}, {}}));
  EXPECT_EQ(five.cursors, (std::vector<std::optional<uint64_t>>{5, std::nullopt}));
  o.limit = 1000;
  Pages big = page_through("big", o);
  ASSERT_EQ(big.keys.size(), 2u);
  EXPECT_EQ(big.keys[0].size(), 1000u);
  EXPECT_EQ(big.keys[1].size(), 500u);
  EXPECT_EQ(big.cursors, (std::vector<std::optional<uint64_t>>{1000, std::nullopt}));
  EXPECT_EQ(*db->count("big", std::nullopt), 1500u);
  // Beyond the end, and near the top of the u64 range.
  for (uint64_t cursor : {uint64_t{1500}, uint64_t{1} << 40, std::numeric_limits<uint64_t>::max() - 1}) {
    o.cursor = cursor;
    auto page = db->list("big", o);
    ASSERT_TRUE(page.ok());
    EXPECT_TRUE(page->records.empty());
    EXPECT_FALSE(page->next_cursor);
  }
  o.cursor.reset();
  o.limit = std::numeric_limits<uint64_t>::max();
  auto all = db->list("five", o);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->records.size(), 5u);
  EXPECT_FALSE(all->next_cursor);
}

// Candidates that the later steps remove (expired, foreign namespace,
// missing node, filtered) at the ends and in the middle of pages: paging goes
// on past them, and the walker returns exactly the pages of the cursor loop.
TEST_F(NamespacesTest, PagingGoesOnPastRemovedCandidatesAndTheWalkerMatchesIt) {
  Keys good;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(10 + i);
    MemoryRecord r = make_record("n", key, "p", {{"tag", str(i == 3 || i == 11 ? "no" : "yes")}});
    if (i == 0) r.expires_at_ms = 5;
    if (i == 5) {
      // The entry names a record of another namespace.
      r = make_record("m", key, "p", {{"tag", str("yes")}});
      put(r);
      ASSERT_TRUE(engine->backend->put(Partition::kNamespaceIndex, text::namespace_index_key("n", key),
                                       node_key(r.node_id)).ok());
      continue;
    }
    if (i == 7) {
      ASSERT_TRUE(engine->backend->put(Partition::kNamespaceIndex, text::namespace_index_key("n", key),
                                       node_key(make_node_id(7, 7))).ok());
      continue;
    }
    put(r);
    if (i != 0 && i != 3 && i != 11) good.push_back(key);
  }
  MemoryListOptions o;
  o.filter_ops = std::vector{item("tag", FilterOp::kNeq, str("no"))};
  o.include_quarantined = true;
  o.limit = 4;
  Pages pages = page_through("n", o);
  EXPECT_EQ(pages.keys, (std::vector<Keys>{{"k11", "k12"}, {"k14", "k16"}, {"k18", "k19", "k20"}, {}}));
  EXPECT_EQ(pages.cursors, (std::vector<std::optional<uint64_t>>{4, 8, 12, std::nullopt}));
  for (uint64_t limit = 1; limit <= 13; ++limit) {
    o.limit = limit;
    const uint64_t before = prefix_scans();
    pages = page_through("n", o);
    const uint64_t paged_scans = prefix_scans() - before;
    Keys all;
    for (const Keys& p : pages.keys) all.insert(all.end(), p.begin(), p.end());
    EXPECT_EQ(all, good) << limit;
    const uint64_t walk_before = prefix_scans();
    EXPECT_EQ(walk("n", o), pages.keys) << limit;
    EXPECT_EQ(prefix_scans() - walk_before, paged_scans) << limit;
  }
  EXPECT_EQ(*db->count("n", o.filter_ops), good.size());
  EXPECT_EQ(*db->count("n", std::nullopt), good.size() + 2);
}

TEST_F(NamespacesTest, PagesHoldCachedRecordsFirst) {
  for (std::string k : {"a", "b", "c", "d", "e", "f"}) put("n", k);
  for (std::string k : {"a", "b", "c", "d", "e", "f"}) engine->node_cache.remove(record_node_id("n", k));
  for (std::string k : {"e", "c"}) engine->node_cache.put(**engine->get(record_node_id("n", k)));
  MemoryListOptions o;
  o.limit = 100;
  EXPECT_EQ(list_keys("n", o), (Keys{"c", "e", "a", "b", "d", "f"}));
}

TEST_F(NamespacesTest, FallsBackToTheNodeScanOnlyWithoutAState) {
  std::vector<MemoryRecord> records;
  for (int i = 0; i < 7; ++i) {
    MemoryRecord r = make_record(i == 6 ? "other" : "n", "k" + std::to_string(i), "p");
    if (i == 2) r.expires_at_ms = 5;
    ASSERT_TRUE(sdk_testing::put_node_only(*engine, r).ok());
  }
  MemoryListOptions o;
  o.limit = 2;
  // A state exists: no candidate is the answer, without a scan.
  uint64_t before = fallbacks();
  auto empty = db->list("n", o);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->records.empty());
  EXPECT_FALSE(empty->next_cursor);
  EXPECT_EQ(fallbacks(), before);

  drop_state();
  auto nodes = engine->scan_all_nodes();
  ASSERT_TRUE(nodes.ok());
  Keys scan_order;
  for (const EngineNode& n : *nodes) {
    auto r = MemoryRecord::from_node(n, true);
    if (r && r->ns == "n") scan_order.push_back(r->key);
  }
  ASSERT_EQ(scan_order.size(), 5u);
  before = fallbacks();
  Pages pages = page_through("n", o);
  EXPECT_EQ(pages.keys, (std::vector<Keys>{{scan_order[0], scan_order[1]}, {scan_order[2], scan_order[3]},
                                           {scan_order[4]}}));
  EXPECT_EQ(pages.cursors, (std::vector<std::optional<uint64_t>>{2, 4, std::nullopt}));
  EXPECT_EQ(fallbacks(), before + 3);  // once per page
  before = fallbacks();
  EXPECT_EQ(walk("n", o), pages.keys);
  EXPECT_EQ(fallbacks(), before + 1);  // once for the whole walk
  EXPECT_EQ(*db->count("n", std::nullopt), 5u);
}

TEST_F(NamespacesTest, CountsEveryMatchAcrossPages) {
  for (int matches : {0, 999, 1000, 1001, 2500}) {
    const std::string ns = "c" + std::to_string(matches);
    int others = 0;
    for (int i = 0, m = 0; m < matches || i < 20; ++i) {
      MemoryRecord r = make_record(ns, "k" + std::to_string(100000 + i), "p", {{"tag", str("m")}});
      if (i % 7 == 3) {
        r.expires_at_ms = 5;
      } else if (i % 5 == 1 || m >= matches) {
        r.metadata["tag"] = str("x");
        ++others;
      } else {
        if (m % 11 == 0) r.quarantined_at_ms = 1;
        if (m % 13 == 0) r.superseded_by = "k0";
        ++m;
      }
      put(r);
    }
    const auto tag_m = std::vector{item("tag", FilterOp::kEq, str("m"))};
    const auto not_x = std::vector{item("tag", FilterOp::kNeq, str("x"))};
    EXPECT_EQ(*db->count(ns, tag_m), static_cast<uint64_t>(matches)) << ns;
    EXPECT_EQ(*db->count(ns, not_x), static_cast<uint64_t>(matches)) << ns;
    EXPECT_EQ(*db->count(ns, std::nullopt), static_cast<uint64_t>(matches + others)) << ns;
  }
  // A failing group fails the whole count that walks the namespace index;
  // an unfiltered count reads none of its entries.
  const uint64_t all = *db->count("c2500", std::nullopt);
  probe->fail_prefix_of = Partition::kNamespaceIndex;
  probe->fail_prefix_after = 1500;
  auto failed = db->count("c2500", std::vector{item("tag", FilterOp::kNeq, str("x"))});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("injected scan failure"), std::string::npos);
  EXPECT_EQ(*db->count("c2500", std::nullopt), all);
  probe->fail_prefix_of.reset();
}

// count reads the stored fields it needs; listing builds every record. On
// random records of many namespaces (expired, quarantined, superseded,
// deleted, cached or not, entries naming another namespace's record or
// nothing, hostile bytes in keys and values) under random operator filters,
// both give the same number, with the derived state and without it.
TEST_F(NamespacesTest, CountAndDeletionKeysMatchTheDecodingPathOnRandomRecords) {
  std::mt19937_64 rng(20261213);
  const std::vector<std::string> names = {"a", "b.c", "d_d", "e/f", "g-h"};
  const std::vector<FieldValue> values = {
      str("x"), str(""), str("x\0y"s), str("\xF0\x9F\x98\x80"), FieldValue::integer(-3),
      FieldValue::integer(7), FieldValue::floating(0.5), FieldValue::floating(-0.0),
      FieldValue::boolean(true), FieldValue::null(),
      FieldValue::list_string({"x", "y"})};
  auto put_checked = [&](const MemoryRecord& r) {
    ZolvaStatus st = sdk_testing::put_indexed(*engine, r);
    ASSERT_TRUE(st.ok()) << st.error().message();
  };
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const uint64_t past = 5;
  const uint64_t future = uint64_t{1} << 60;
  for (int i = 0; i < 2600; ++i) {
    const std::string ns = names[pick(names.size())];
    const std::string key = "k" + std::to_string(pick(3000)) + (i % 9 == 0 ? "\xE2\x80\x8B" : "");
    FieldMap meta;
    for (const char* f : {"f", "g", "__zolva_key"}) {
      if (pick(4) != 0) meta[f] = values[pick(values.size())];
    }
    if (pick(10) == 0) meta.erase("__zolva_key");
    MemoryRecord r = make_record(ns, key, pick(8) == 0 ? "\0\x01\xE2\x80\x8B"s : "p", std::move(meta));
    switch (pick(8)) {
      case 0: r.expires_at_ms = past; break;
      case 1: r.expires_at_ms = future; break;
      case 2: r.quarantined_at_ms = 10; break;
      case 3: r.superseded_by = "k1"; r.superseded_at_ms = 3; break;
      default: break;
    }
    if (pick(20) == 0) {
      // An entry of another namespace's record, or of no record at all.
      put_checked(r);
      const NodeId target = pick(2) == 0 ? r.node_id : make_node_id(rng(), rng());
      ASSERT_TRUE(engine->backend->put(Partition::kNamespaceIndex,
                                       text::namespace_index_key(names[pick(names.size())], key),
                                       node_key(target)).ok());
      continue;
    }
    put_checked(r);
    if (pick(10) == 0) {
      // Replaced the way put_batch replaces, without removing the stored
      // version's fields from the scalar index: a new expiry, namespace
      // field or metadata that only the stored node tells.
      MemoryRecord again = r;
      again.expires_at_ms = pick(2) == 0 ? std::optional<uint64_t>(past) : std::nullopt;
      again.metadata.clear();
      if (pick(2) == 0) again.metadata["f"] = values[pick(values.size())];
      BatchInsertOptions blind;
      blind.skip_existing_check = true;
      const EngineNode node = again.into_node();
      ASSERT_TRUE(engine->batch_insert_with_opts({&node, 1}, blind).ok());
    }
    if (pick(12) == 0) {
      ASSERT_TRUE(sdk_testing::delete_indexed(*engine, r.node_id).ok());
    }
    if (pick(3) == 0) engine->node_cache.remove(r.node_id);
  }
  std::vector<std::optional<std::vector<MemoryFilterItem>>> filters = {std::nullopt,
                                                                       std::vector<MemoryFilterItem>{}};
  const FilterOp ops[] = {FilterOp::kEq, FilterOp::kNeq, FilterOp::kGt, FilterOp::kLt, FilterOp::kGte,
                          FilterOp::kLte};
  for (int i = 0; i < 40; ++i) {
    std::vector<MemoryFilterItem> items;
    for (size_t n = 1 + pick(2); n > 0; --n) {
      items.push_back(item(pick(5) == 0 ? "__zolva_key" : (pick(2) == 0 ? "f" : "g"), ops[pick(6)],
                           values[pick(values.size())]));
    }
    filters.push_back(std::move(items));
  }
  auto expect_counts = [&](const std::string& when) {
    for (const std::string& ns : names) {
      for (const auto& f : filters) {
        const uint64_t want = decoded_count(ns, f);
        auto got = db->count(ns, f);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, want) << ns << " " << filter_items_debug(f) << " " << when;
        // The keys delete_by_filter would delete: those of the decoding
        // path's pages of 500, in their order.
        if (!f || f->empty()) continue;
        MemoryListOptions o;
        o.limit = 500;
        o.filter_ops = f;
        o.include_quarantined = true;
        Keys listed;
        for (const Keys& page : walk(ns, o)) listed.insert(listed.end(), page.begin(), page.end());
        auto keys = keys_matching_items(*engine, ns, *f);
        ASSERT_TRUE(keys.ok()) << keys.error().message();
        EXPECT_EQ(*keys, listed) << ns << " " << filter_items_debug(f) << " " << when;
      }
    }
  };
  // Counted from the held fields where they stand for the stored node,
  // from the stored node elsewhere; then with every node read.
  expect_counts("held fields");
  // A write refused by the backend after the scalar index took its fields:
  // from then on every counted node is read.
  {
    MemoryRecord shorter = make_record(names[0], "k1", "p");
    shorter.expires_at_ms = past;
    probe->refuse_writes_of = Partition::kDefault;
    EXPECT_FALSE(engine->insert(shorter.into_node()).ok());
    probe->refuse_writes_of.reset();
    EXPECT_FALSE(engine->scalar_index->in_step());
  }
  expect_counts("stored fields");
  drop_state();
  expect_counts("no derived state");
  // Reopened: the fields are held again, filled from the stored nodes.
  engine.reset();
  db.reset();
  db.emplace(open_ok());
  engine = engine_of(*db);
  expect_counts("reopened");
}

// Records written whole are counted from the fields the scalar index holds:
// no stored node is read, and expiry and filters are decided there too.
TEST_F(NamespacesTest, CountReadsNoStoredNodeWhenTheHeldFieldsDecide) {
  for (int i = 0; i < 30; ++i) {
    MemoryRecord r = make_record("n", "k" + std::to_string(i), "p", {{"f", FieldValue::integer(i % 3)}});
    if (i % 5 == 0) r.expires_at_ms = 5;
    put(r);
  }
  const std::vector<MemoryFilterItem> ones = {item("f", FilterOp::kEq, FieldValue::integer(1))};
  const int reads = probe->multi_gets.load();
  EXPECT_EQ(db->count("n", std::nullopt).value(), 24u);
  EXPECT_EQ(db->count("n", ones).value(), 8u);  // 1, 4, 7, ..., 28 but 10 and 25
  EXPECT_EQ(probe->multi_gets.load(), reads);
}

// What count decides from the held fields follows every write path: after
// each one, in every rotation of their order and in its reverse, each in a
// database of its own, count equals the decoding path's count with and
// without filters, and once more after a reopen. Until the rebuild the
// held fields stay in step, so they are what answers; an unfiltered count
// reads no namespace index entry while that index is proven to name every
// record. The graph steps write records no record index names (one at the
// id its namespace and key derive, one at another id), each deleting a
// record under its entry: from then on the session's counts walk the
// index; after the reopen the index is proven again only by a rebuild, as
// the record counts may agree, and the record at another id still sends its
// namespace's count to the walk.
TEST_F(NamespacesTest, CountFollowsEveryWritePathInEveryOrder) {
  const std::string a = "a";
  const std::string b = "b/c";
  auto input = [](const std::string& ns, int k, int64_t m) {
    MemoryInput in;
    in.ns = ns;
    in.key = "k" + std::to_string(k) + (k % 6 == 0 ? "\xE2\x80\x8B" : "");
    in.payload = k % 4 == 0 ? "\0\x01p"s : "p";
    in.metadata = {{"m", FieldValue::integer(m)}};
    return in;
  };
  const uint64_t later = uint64_t{1} << 40;
  const std::vector<MemoryFilterItem> m1 = {item("m", FilterOp::kEq, FieldValue::integer(1))};
  // A record of `ns` written at `id` around the record writers, as a graph
  // node carrying record fields is (which clears the proof), and the node of
  // the record `gone` of `ns` deleted around them: the record counts at open
  // may not change, yet no entry names the one and an entry names the other.
  auto graph_record = [&](const std::string& ns, const std::string& key, NodeId id,
                          const std::string& gone) {
    engine->index_locks.namespace_index_proven.store(false);
    ASSERT_TRUE(engine->insert(graph_record_node(ns, key, id)).ok());
    (void)engine->delete_node(record_node_id(ns, gone), "gone");
  };
  using Step = std::function<void()>;
  const std::vector<std::pair<std::string, Step>> steps = {
      {"put",
       [&] {
         for (int k = 0; k < 24; ++k) {
           MemoryInput in = input(k % 4 == 0 ? b : a, k, k % 3);
           if (k % 5 == 0) in.ttl_ms = 0;
           if (k % 5 == 1) in.ttl_ms = later;
           (void)db->put(std::move(in));  // a live expired key refuses the put
         }
       }},
      {"put_batch",
       [&] {
         std::vector<MemoryInput> inputs;
         for (int k = 10; k < 40; ++k) {
           MemoryInput in = input(k % 3 == 0 ? b : a, k, k % 2);
           if (k % 7 == 0) in.ttl_ms = 0;
           if (k % 7 == 1) in.ttl_ms = later;
           in.quarantine = k % 11 == 0;
           inputs.push_back(std::move(in));
         }
         (void)db->put_batch(std::move(inputs));
       }},
      {"delete",
       [&] {
         for (int k : {2, 7, 12, 17, 31}) {
           (void)db->del(a, input(a, k, 0).key);
           (void)db->del(b, input(b, k, 0).key);
         }
       }},
      {"delete_by_filter", [&] { (void)db->delete_by_filter(a, m1); }},
      {"supersede",
       [&] {
         (void)db->supersede(a, input(a, 1, 0).key, input(a, 3, 0).key);
         (void)db->supersede(a, input(a, 14, 0).key, input(a, 13, 0).key);
       }},
      {"purge", [&] { (void)db->purge_expired(); }},
      {"import",
       [&] {
         std::vector<MemoryRecord> records;
         for (int k = 20; k < 44; ++k) {
           MemoryRecord r = make_record(k % 2 == 0 ? a : b, input(a, k, 0).key, "p",
                                        {{"m", FieldValue::integer(k % 3)}});
           switch (k % 4) {
             case 0: r.expires_at_ms = 5; break;
             case 1: r.quarantined_at_ms = 10; break;
             case 2: r.superseded_by = "k1"; r.superseded_at_ms = 3; break;
             default: r.expires_at_ms = later; break;
           }
           records.push_back(std::move(r));
         }
         (void)db->import_records(std::move(records));
       }},
      {"quarantine",
       [&] {
         for (int k = 0; k < 14; ++k) {
           MemoryInput in = input(a, k, 1);
           in.quarantine = true;
           (void)db->put(std::move(in));
         }
       }},
      {"rebuild", [&] { (void)db->rebuild_index(); }},
      {"graph", [&] { graph_record(a, "g1", record_node_id(a, "g1"), input(a, 9, 0).key); }},
      {"foreign", [&] { graph_record(b, "g2", record_node_id(b, "g2") ^ 1, input(b, 4, 0).key); }},
  };
  const std::vector<std::optional<std::vector<MemoryFilterItem>>> filters = {
      std::nullopt, m1, std::vector{item("m", FilterOp::kNeq, FieldValue::integer(0))}};
  auto expect_counts = [&](const std::string& when) {
    for (const std::string& ns : {a, b}) {
      for (const auto& f : filters) {
        const uint64_t scans = prefix_scans();
        auto got = db->count(ns, f);
        ASSERT_TRUE(got.ok()) << got.error().message();
        if (!f && ns == a && engine->index_locks.namespace_index_proven.load() &&
            engine->scalar_index->in_step() && !sdk_testing::repair_marked(*engine)) {
          EXPECT_EQ(prefix_scans(), scans) << when;
        }
        EXPECT_EQ(*got, decoded_count(ns, f)) << when << " " << ns << " " << filter_items_debug(f);
      }
    }
  };
  std::vector<std::vector<size_t>> orders;
  for (size_t r = 0; r < steps.size(); ++r) {
    std::vector<size_t> order;
    for (size_t i = 0; i < steps.size(); ++i) order.push_back((r + i) % steps.size());
    orders.push_back(order);
    std::reverse(order.begin(), order.end());
    orders.push_back(order);
  }
  for (size_t o = 0; o < orders.size(); ++o) {
    Config fresh = config;
    fresh.storage_path = fs::join(dir.path(), "order" + std::to_string(o));
    reopen(fresh);
    std::string done = "order " + std::to_string(o) + ":";
    bool rebuilt = false;
    bool graph = false;
    for (size_t s : orders[o]) {
      steps[s].second();
      // Records put with no time to live left expire in the next millisecond.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      done += " " + steps[s].first;
      rebuilt = rebuilt || steps[s].first == "rebuild";
      graph = graph || steps[s].first == "graph" || steps[s].first == "foreign";
      if (!rebuilt) {
        EXPECT_TRUE(engine->scalar_index->in_step()) << done;
      }
      EXPECT_EQ(engine->index_locks.namespace_index_proven.load(), !graph) << done;
      expect_counts(done);
      if (HasFailure()) return;
    }
    reopen(fresh);
    expect_counts(done + " reopened");
  }
}

// The open proves the namespace index by its entries, not by counts: a
// record written as a graph node beside a record deleted as one leaves the
// counts as they were, and the counts walk the index until a rebuild has
// given the graph record its entry.
TEST_F(NamespacesTest, NamespaceIndexIsProvenAtOpenByItsEntries) {
  for (int k = 0; k < 5; ++k) put("n", "k" + std::to_string(k));
  auto expect_count = [&](uint64_t want, bool proven, const std::string& when) {
    EXPECT_EQ(engine->index_locks.namespace_index_proven.load(), proven) << when;
    const uint64_t scans = prefix_scans();
    EXPECT_EQ(*db->count("n", std::nullopt), want) << when;
    EXPECT_EQ(prefix_scans() == scans, proven) << when;
    EXPECT_EQ(decoded_count("n", std::nullopt), want) << when;
  };
  expect_count(5, true, "opened empty");
  reopen(config);
  expect_count(5, true, "reopened");

  // Written around the record writers, as graph nodes are (whose insert
  // clears the proof).
  engine->index_locks.namespace_index_proven.store(false);
  ASSERT_TRUE(engine->insert(graph_record_node("n", "graph", record_node_id("n", "graph"))).ok());
  ASSERT_TRUE(engine->delete_node(record_node_id("n", "k0"), "gone").ok());
  expect_count(4, false, "graph writes");
  reopen(config);
  expect_count(4, false, "reopened after graph writes");
  ASSERT_TRUE(db->rebuild_index().ok());
  reopen(config);
  expect_count(5, true, "reopened after a rebuild");
}

TEST_F(NamespacesTest, ListsNamespacesFromTheIndexOrTheNodes) {
  auto none = db->list_namespaces();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  put("b", "1");
  put("a/b", "1");
  put("a", "1");
  put("a", "2");
  MemoryRecord gone = make_record("e", "1", "p");
  gone.expires_at_ms = 5;
  put(gone);
  ASSERT_TRUE(engine->backend->put(Partition::kNamespaceIndex, "no-separator", node_key(1)).ok());
  ASSERT_TRUE(engine->backend->put(Partition::kNamespaceIndex, "\xff\xfe\0k"s, node_key(2)).ok());
  EXPECT_EQ(*db->list_namespaces(), (Keys{"a", "a/b", "b", "e"}));
  // Without index entries the unexpired records name the namespaces.
  auto entries = engine->backend->scan_all(Partition::kNamespaceIndex);
  for (const KvPair& kv : *entries) ASSERT_TRUE(engine->backend->del(Partition::kNamespaceIndex, kv.key).ok());
  EXPECT_EQ(*db->list_namespaces(), (Keys{"a", "a/b", "b"}));
}

TEST_F(NamespacesTest, DeleteByFilterRefusesInOrder) {
  const std::vector<MemoryFilterItem> none;
  auto bad_ns = db->delete_by_filter("bad ns", none);
  ASSERT_FALSE(bad_ns.ok());
  EXPECT_EQ(bad_ns.error().kind(), ZolvaErrorKind::kValidation);
  EXPECT_NE(bad_ns.error().message().find("namespace"), std::string::npos);
  auto empty = db->delete_by_filter("nothing-here", none);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ZolvaErrorKind::kInvalidInput);
  EXPECT_NE(empty.error().message().find(
                "delete_by_filter requires at least one filter item to prevent accidental "
                "full-namespace deletion. Use delete() to remove individual records."),
            std::string::npos);
  put("n", "k");
  Config read_only = config;
  read_only.read_only = true;
  reopen(read_only);
  auto refused = db->delete_by_filter("bad ns", none);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find(kReadOnlyHandleReason), std::string::npos);
  reopen(config);
  ASSERT_TRUE(db->close().ok());
  auto closed = db->delete_by_filter("n", {item("a", FilterOp::kNeq, str("x"))});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind(), ZolvaErrorKind::kNotInitialized);
  EXPECT_TRUE(audit_lines().empty());
}

// 1,200 matches behind candidates that do not match (expired, filtered out)
// in every page: all are deleted, each audited, with one progress event.
TEST_F(NamespacesTest, DeleteByFilterDeletesEveryMatch) {
  int kept = 0;
  for (int i = 0, m = 0; m < 1200; ++i) {
    MemoryRecord r = make_record("n", "k" + std::to_string(100000 + i), "p", {{"tag", str("m")}});
    if (i % 9 == 4) {
      r.expires_at_ms = 5;  // an unpurged expired match stays
    } else if (i % 6 == 1) {
      r.metadata["tag"] = str("x");
      ++kept;
    } else {
      if (m % 10 == 0) r.quarantined_at_ms = 1;
      if (m % 10 == 5) r.superseded_by = "k0";
      ++m;
    }
    put(r);
  }
  for (int i = 0; i < 5; ++i) put("o", "k" + std::to_string(i), {{"tag", str("m")}});
  const auto not_x = std::vector{item("tag", FilterOp::kNeq, str("x"))};
  log::CaptureSink sink(log::Level::kInfo);
  auto deleted = db->delete_by_filter("n", not_x);
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*deleted, 1200u);
  EXPECT_EQ(*db->count("n", not_x), 0u);
  EXPECT_EQ(*db->count("n", std::nullopt), static_cast<uint64_t>(kept));
  EXPECT_EQ(*db->count("o", std::nullopt), 5u);
  int progress = 0;
  for (const log::Event& e : sink.events()) {
    if (e.message != "delete_by_filter: progress checkpoint") continue;
    ++progress;
    EXPECT_EQ(e.fields, (log::Fields{{"namespace", "n"}, {"deleted", "1000"}}));
  }
  EXPECT_EQ(progress, 1);

  auto nothing = db->delete_by_filter("n", {item("tag", FilterOp::kEq, str("absent"))});
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, 0u);
  const std::vector<nlohmann::json> lines = audit_lines();
  ASSERT_EQ(lines.size(), 1202u);
  for (size_t i = 0; i < 1200; ++i) {
    EXPECT_EQ(lines[i]["op"], "delete");
    EXPECT_EQ(lines[i]["namespace"], "n");
  }
  for (auto [line, reason] : {std::pair{lines[1200], "1200 records"}, std::pair{lines[1201], "0 records"}}) {
    EXPECT_EQ(line["op"], "delete_by_filter");
    EXPECT_EQ(line["namespace"], "n");
    EXPECT_EQ(line["key"], "N/A");
    EXPECT_EQ(line["outcome"], "ok");
    EXPECT_EQ(line["reason"], reason);
  }
}

// A matching record whose node another thread deleted after the gathering
// is not counted.
// The spans of the filtered operations carry their conditions in full, so a
// recorded trace tells which filter a slow or failing call ran.
TEST_F(NamespacesTest, SpansRecordTheFilterItems) {
  put("n", "k1", {{"tag", str("m")}});
  const std::vector items{item("tag", FilterOp::kEq, str("m")), item("n", FilterOp::kGte, FieldValue::integer(2))};
  const std::string rendered =
      R"([MemoryFilterItem { field: "tag", op: Eq, value: String("m") }, )"
      R"(MemoryFilterItem { field: "n", op: Gte, value: Int(2) }])";
  log::CaptureSink sink;
  ASSERT_TRUE(db->count("n", items).ok());
  ASSERT_TRUE(db->count("n", std::nullopt).ok());
  MemoryListOptions o;
  o.limit = 5;
  o.filter_ops = items;
  ASSERT_TRUE(db->list("n", o).ok());
  ASSERT_TRUE(db->delete_by_filter("n", {item("tag", FilterOp::kNeq, str("\"x\""))}).ok());
  std::vector<log::Fields> spans;
  for (const log::Event& e : sink.events()) {
    if (e.message == "enter count" || e.message == "enter list" || e.message == "enter delete_by_filter") {
      spans.push_back(e.fields);
    }
  }
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0], (log::Fields{{"namespace", "n"}, {"filters", "Some(" + rendered + ")"}}));
  EXPECT_EQ(spans[1], (log::Fields{{"namespace", "n"}, {"filters", "None"}}));
  EXPECT_EQ(spans[2], (log::Fields{{"namespace", "n"}, {"limit", "5"}, {"cursor", "none"},
                                   {"filter_ops", "Some(" + rendered + ")"}}));
  EXPECT_EQ(spans[3], (log::Fields{{"namespace", "n"},
                                   {"filters", R"([MemoryFilterItem { field: "tag", op: Neq, value: String("\"x\"") }])"}}));
}

TEST_F(NamespacesTest, DeleteByFilterSkipsKeysDeletedMeanwhile) {
  for (int i = 0; i < 20; ++i) put("n", "k" + std::to_string(10 + i), {{"tag", str("m")}});
  const std::string victim = "k29";  // the last in gathering order
  std::atomic<bool> done{false};
  probe->before_batch = [&](const std::vector<BatchOp>& ops) {
    for (const BatchOp& op : ops) {
      if (op.partition != Partition::kNamespaceIndex || done.exchange(true)) continue;
      // The node alone: the index locks are held around this batch.
      std::thread other([&] { EXPECT_TRUE(engine->delete_node(record_node_id("n", victim), "other").ok()); });
      other.join();
      return;
    }
  };
  auto deleted = db->delete_by_filter("n", {item("tag", FilterOp::kEq, str("m"))});
  probe->before_batch = nullptr;
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(*deleted, 19u);
  EXPECT_EQ(*db->count("n", std::nullopt), 0u);
}

// A delete that cannot take the engine's insert lock stops the call: the
// deletions before it stay, the rest of the matches too, and no summary is
// written.
TEST_F(NamespacesTest, DeleteByFilterStopsAtAFailedDelete) {
  Config c = config;
  c.insert_lock_timeout_ms = 30;
  reopen(c);
  for (int i = 0; i < 1100; ++i) put("n", "k" + std::to_string(10000 + i), {{"tag", str("m")}});
  std::promise<void> acquired;
  std::promise<void> release;
  std::thread holder;
  const int sink_id = log::add_sink(
      [&](const log::Event& e) {
        if (e.message != "delete_by_filter: progress checkpoint") return;
        holder = std::thread([&] {
          auto guard = engine->lock_insert("test holder");
          acquired.set_value();
          release.get_future().wait();
        });
        acquired.get_future().wait();
      },
      log::Level::kInfo);
  auto result = db->delete_by_filter("n", {item("tag", FilterOp::kEq, str("m"))});
  log::remove_sink(sink_id);
  release.set_value();
  holder.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), ZolvaErrorKind::kTimeout);
  EXPECT_EQ(*db->count("n", std::nullopt), 100u);
  for (const nlohmann::json& line : audit_lines()) EXPECT_NE(line["op"], "delete_by_filter");
}

}  // namespace
}  // namespace zv
