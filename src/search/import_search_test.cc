// Searches right after imports: an imported record replacing a stored one
// is found for its new words, sparse dimensions and metadata only, also by
// the dense stage's pre-filter route, which reads scalar-field records and
// must not take the replaced record's for the new one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "src/record/node_key.h"
#include "src/sdk/testing/dump_writer.h"
#include "src/sdk/testing/memory_fixture.h"
#include "src/search/dense_stage.h"
#include "src/search/keyword_stage.h"
#include "src/search/sparse_stage.h"
#include "src/search/testing/hits.h"

namespace zv::search {
namespace {

using sdk_testing::make_input;

// The seed depends on i alone, so a given i yields the same vector at each call, which the
// replacement and the queries below rely on. A braced list is evaluated left to right, which fixes
// the order of the four draws.
std::vector<float> import_search_vec(int i) {
  std::mt19937 rng(static_cast<uint32_t>(i) + 5);
  std::normal_distribution<float> n(0.0f, 1.0f);
  return {n(rng) + 2.0f, n(rng), n(rng), n(rng)};
}

MemoryInput colored(const std::string& key, const std::string& color, const std::string& words,
                    uint32_t dim, int seed) {
  MemoryInput in = make_input("ns", key, words, {{"color", FieldValue::string(color)}});
  in.vector = import_search_vec(seed);
  in.sparse_vector = SparseVector{{dim, 1.0f}};
  return in;
}

bool has_key(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

class ImportSearch : public sdk_testing::DbFixture {};

TEST_F(ImportSearch, AReplacedRecordIsFoundForItsNewValuesOnly) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk_import" : "import_records");
    // The second pass gets a directory of its own, so it does not open the records of the first.
    Config c = config;
    c.storage_path = fs::join(dir.path(), bulk ? "bulk" : "records");
    EmbeddedDb db = open_ok(c);
    auto engine = engine_of(db);
    // 38 green records and k0 make 39, so one red record is a share of about 0.026, inside the
    // window from 0.01 to 0.1 asserted below. Changing the count moves that share.
    for (int i = 0; i < 38; ++i) {
      ASSERT_TRUE(db.put(colored("p" + std::to_string(i), "green", "plain words", 3, i)).ok());
    }
    // k0 becomes the only red record: the pre-filter route then trusts the
    // scalar-field records alone.
    ASSERT_TRUE(db.put(colored("k0", "blue", "blue sky", 1, 101)).ok());

    // Seed 101 again: the vector stays as stored, while the color, the words and the sparse
    // dimension (1 to 2) change.
    MemoryInput now_red = colored("k0", "red", "red sunset", 2, 101);
    if (bulk) {
      auto r = db.bulk_import_bytes(sdk_testing::dump_bytes({now_red}));
      ASSERT_TRUE(r.ok()) << r.error().message();
    } else {
      MemoryRecord rec;
      rec.ns = now_red.ns;
      rec.key = now_red.key;
      // The namespace and key of the earlier put lead to the id of the stored record, so the
      // import replaces it; updated == 1 below confirms that.
      rec.node_id = record_node_id(rec.ns, rec.key);
      rec.payload = now_red.payload;
      rec.metadata = now_red.metadata;
      rec.vector = now_red.vector;
      rec.sparse_vector = now_red.sparse_vector;
      rec.created_at_ms = rec.updated_at_ms = rec.valid_at_ms = 1000;
      rec.version = 1;
      auto r = db.import_records({rec});
      ASSERT_TRUE(r.ok() && r->updated == 1) << (r.ok() ? "" : r.error().message());
    }
    const FieldMap red = {{"color", FieldValue::string("red")}};
    // Asserted rather than expected: outside this window the dense checks below would not exercise
    // the route they are meant for.
    const float s = filter_selectivity(*engine, red);
    ASSERT_GE(s, 0.01f);
    ASSERT_LT(s, 0.1f);  // the pre-filter route
    auto dense = dense_candidates(*engine, "ns", import_search_vec(101), red, 5,
                                  DistanceMetric::kCosine, 0);
    ASSERT_TRUE(dense.ok()) << dense.error().message();
    EXPECT_TRUE(has_key(search_testing::keys_of(*dense), "k0"));
    // k0's vector equals the query vector, so distance cannot keep it out of the answer; its
    // absence has to come from the filter.
    auto blue = dense_candidates(*engine, "ns", import_search_vec(101),
                                 {{"color", FieldValue::string("blue")}}, 5, DistanceMetric::kCosine, 0);
    ASSERT_TRUE(blue.ok());
    EXPECT_FALSE(has_key(search_testing::keys_of(*blue), "k0"));

    // "sunset" stands only in k0's new payload and "sky" only in its old one; no p record holds
    // either.
    auto sunset = text_query(*engine, "ns", "sunset", {}, 10);
    ASSERT_TRUE(sunset.ok());
    EXPECT_EQ(search_testing::keys_of(*sunset), std::vector<std::string>{"k0"});
    auto sky = text_query(*engine, "ns", "sky", {}, 10);
    ASSERT_TRUE(sky.ok());
    EXPECT_TRUE(sky->empty());
    // Dimension 2 belongs to the new k0 alone, 1 to the replaced one and 3 to the p records.
    auto dim2 = sparse_candidates(*engine, "ns", SparseVector{{2, 1.0f}}, {}, 10);
    ASSERT_TRUE(dim2.ok());
    EXPECT_EQ(search_testing::keys_of(*dim2), std::vector<std::string>{"k0"});
    auto dim1 = sparse_candidates(*engine, "ns", SparseVector{{1, 1.0f}}, {}, 10);
    ASSERT_TRUE(dim1.ok());
    EXPECT_TRUE(dim1->empty());
  }
}

}  // namespace
}  // namespace zv::search
