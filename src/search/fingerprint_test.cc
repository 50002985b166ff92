/*
 * Pins which parts of a SearchRequest reach plan_fingerprint and the exact bytes behind the hash.
 * base() supplies a request with many optional fields filled in, and most tests edit fresh copies
 * of it and compare fingerprints. The layout test starts from a default request instead and hashes
 * a hand-built byte string with SipHasher13, so a changed field order or width fails there even
 * when requests still differ from each other as expected.
 */
#include "src/search/fingerprint.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "platform/siphash.h"

namespace zv::search {
namespace {

// The edit table relies on what is set here: it writes through search_profile, range and
// query_sparse without a check and assigns query_vector[2], so those optionals must stay present
// and the vector needs at least three elements.
SearchRequest base() {
  SearchRequest r;
  r.ns = "docs";
  r.text_query = "hello world";
  r.query_vector = {0.5f, -1.0f, 2.0f};
  r.query_sparse = SparseVector{{1, 0.25f}, {9, 1.5f}};
  r.filters.emplace("tag", FieldValue::integer(1));
  r.top_k = 5;
  r.min_confidence = 0.5f;
  r.as_of_ms = 100;
  r.valid_window = ValidWindow{1, 2};
  r.search_profile = SearchProfileConfig{SearchMode::kHybrid, 60, std::nullopt};
  // The maximum starts absent so that the "range max added" row can go from absent to present.
  r.range = ScoreRange{0.1f, std::nullopt};
  return r;
}

TEST(PlanFingerprint, WhatChangesItAndWhatDoesNot) {
  const uint64_t fp = plan_fingerprint(base());
  EXPECT_EQ(fp, plan_fingerprint(base()));
  struct Case {
    const char* name;
    // Receives its own fresh base(), so a row may reset or overwrite fields without affecting the
    // rows after it.
    std::function<void(SearchRequest&)> edit;
    bool changes;
  } cases[] = {
      {"top_k", [](auto& r) { r.top_k = 50; }, false},
      {"mmr", [](auto& r) { r.mmr = MmrOptions{3, 0.2f}; }, false},
      {"group_by", [](auto& r) { r.group_by = GroupByOptions{"g", 2}; }, false},
      {"cursor", [](auto& r) { r.cursor = "{}"; }, false},
      {"namespace", [](auto& r) { r.ns = "docs2"; }, true},
      {"text", [](auto& r) { r.text_query = "hello worlds"; }, true},
      {"text blanks", [](auto& r) { r.text_query = " hello world"; }, true},
      {"text absent", [](auto& r) { r.text_query.reset(); }, true},
      {"text empty", [](auto& r) { r.text_query = ""; }, true},
      {"filter Int against Float", [](auto& r) { r.filters["tag"] = FieldValue::floating(1.0); }, true},
      {"filter added", [](auto& r) { r.filters.emplace("z", FieldValue::null()); }, true},
      {"metric", [](auto& r) { r.distance_metric = DistanceMetric::kEuclidean; }, true},
      {"explain", [](auto& r) { r.explain = true; }, true},
      {"exclude_superseded", [](auto& r) { r.exclude_superseded = true; }, true},
      {"include_quarantined", [](auto& r) { r.include_quarantined = true; }, true},
      {"min_confidence", [](auto& r) { r.min_confidence = 0.6f; }, true},
      {"min_confidence absent", [](auto& r) { r.min_confidence.reset(); }, true},
      {"as_of_ms", [](auto& r) { r.as_of_ms = 101; }, true},
      {"valid_window", [](auto& r) { r.valid_window = ValidWindow{1, 3}; }, true},
      {"valid_window absent", [](auto& r) { r.valid_window.reset(); }, true},
      {"profile mode", [](auto& r) { r.search_profile->mode = SearchMode::kKeyword; }, true},
      {"profile rrf_k", [](auto& r) { r.search_profile->rrf_k = 61; }, true},
      {"profile candidate_k", [](auto& r) { r.search_profile->candidate_k = 60; }, true},
      {"range min", [](auto& r) { r.range->min_score = 0.2f; }, true},
      {"range max added", [](auto& r) { r.range->max_score = 0.9f; }, true},
      {"range absent", [](auto& r) { r.range.reset(); }, true},
      {"vector element", [](auto& r) { r.query_vector[2] = 2.5f; }, true},
      {"vector signed zero", [](auto& r) { r.query_vector.push_back(-0.0f); }, true},
      {"sparse weight", [](auto& r) { (*r.query_sparse)[9] = 1.25f; }, true},
      {"sparse dimension", [](auto& r) { r.query_sparse = SparseVector{{2, 0.25f}, {9, 1.5f}}; }, true},
  };
  for (const Case& c : cases) {
    SearchRequest r = base();
    c.edit(r);
    // Compares two booleans, so a row fails both when an edit that matters goes unnoticed and when
    // one that should be ignored alters the hash.
    EXPECT_EQ(plan_fingerprint(r) != fp, c.changes) << c.name;
  }
}

// base() carries a sparse query, so both requests have to remove it: one drops the optional, the
// other keeps it with no entries. Hashing a presence tag for the field would tell them apart.
TEST(PlanFingerprint, AbsentAndEmptySparseQueriesAgree) {
  SearchRequest a = base(), b = base();
  a.query_sparse.reset();
  b.query_sparse = SparseVector{};
  EXPECT_EQ(plan_fingerprint(a), plan_fingerprint(b));
}

// A cursor handed out earlier must still match its request, so the bytes the
// fingerprint hashes are pinned, written out here from their layout: texts
// end with 0xFF, presence tags are u64 and vector elements f32, little-endian,
// flags one byte each. Vectors with bytes that are not plain numbers (NaN
// payloads, signed zero, subnormals) included.
TEST(PlanFingerprint, HashesTheLayoutsBytes) {
  const std::vector<std::vector<float>> vectors = {
      {},
      {0.5f, -1.0f, 2.0f},
      {-0.0f, std::bit_cast<float>(0x7FC00001u), std::bit_cast<float>(0x00000001u),
       std::bit_cast<float>(0xFF800000u), 3.0e38f},
  };
  for (const std::vector<float>& v : vectors) {
    SearchRequest r;
    r.ns = "docs";
    r.query_vector = v;
    r.include_quarantined = true;
    std::string bytes = "docs\xFF";
    bytes.append(8, '\0');  // no text
    // No element count precedes the floats; the metric name follows directly after the last one.
    for (float x : v) {
      const uint32_t u = std::bit_cast<uint32_t>(x);
      // Lowest byte first: 0.5f is 0x3F000000 and gives 00 00 00 3F. Shifting the integer keeps
      // the expected bytes the same on a host of either byte order.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(u >> (8 * i)));
    }
    // The request leaves its metric unset, so this also pins cosine as the default.
    bytes += std::string(metric_name(DistanceMetric::kCosine)) + "\xFF";
    // The length is passed explicitly because the literal begins with a zero byte, at which the
    // plain constructor would stop and give an empty string.
    bytes += std::string("\0\0\1", 3);  // explain, exclude_superseded, include_quarantined
    // Two u64 tags of zero. The expected bytes end here, so absent filters, sparse query, validity
    // window, profile and range add nothing.
    bytes.append(16, '\0');               // no min_confidence, no as_of_ms
    SipHasher13 h(0, 0);
    h.update(bytes);
    EXPECT_EQ(plan_fingerprint(r), h.finish()) << v.size() << " elements";
  }
}

// Text ends with 0xFF, so moving bytes between neighbouring texts is seen.
TEST(PlanFingerprint, TextBoundariesAreMarked) {
  SearchRequest a = base(), b = base();
  // Without the "tag" filter of base(), the new filter is the sole difference; name and value
  // joined read "abc" in both requests.
  a.filters.clear();
  b.filters.clear();
  a.filters.emplace("ab", FieldValue::string("c"));
  b.filters.emplace("a", FieldValue::string("bc"));
  EXPECT_NE(plan_fingerprint(a), plan_fingerprint(b));
}

}  // namespace
}  // namespace zv::search
