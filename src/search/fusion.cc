#include "src/search/fusion.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <limits>
#include <string>

#include "platform/log.h"
#include "platform/stable_merge_sort.h"
#include "src/record/float_text.h"
#include "src/search/hit_order.h"

namespace zv::fusion {

namespace {
constexpr std::string_view kLogTarget = "zolva::search::fusion";
}  // namespace

namespace {

// One hit's share before its pair's shares are summed.
struct Share {
  SearchHit* hit;
  float contribution;
};

bool pair_before(const SearchHit& a, const SearchHit& b) {
  const int ns = a.record.ns.compare(b.record.ns);
  return ns != 0 ? ns < 0 : a.record.key < b.record.key;
}

// Fuses the lists in sequence order. The shares are sorted stably by
// (namespace, key), byte-wise, so the shares of one pair sit together in
// list order and the pairs come in that order to the final sort. Each pair's
// first hit takes its fused score where it lies, the hit order is sorted
// over pointers to them, and hits move once, into the result: a hit carries
// its whole record.
std::vector<SearchHit> fuse(std::span<std::vector<SearchHit>> lists, float k) {
  size_t total = 0;
  for (const auto& list : lists) total += list.size();
  std::vector<Share> shares;
  shares.reserve(total);
  for (auto& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      shares.push_back(Share{&list[i], 1.0f / ((static_cast<float>(i) + k) + 1.0f)});
    }
  }
  std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) {
    return pair_before(*a.hit, *b.hit);
  });
  std::vector<SearchHit*> firsts;
  firsts.reserve(shares.size());
  for (size_t i = 0; i < shares.size();) {
    SearchHit& first = *shares[i].hit;
    float score = shares[i].contribution;
    size_t j = i + 1;
    for (; j < shares.size() && !pair_before(first, *shares[j].hit); ++j) {
      score = score + shares[j].contribution;
    }
    first.explanation.reset();
    first.score = score;
    firsts.push_back(&first);
    i = j;
  }
  stable_merge_sort(firsts, [](const SearchHit* a, const SearchHit* b) {
    return search::compare_hits(*a, *b) < 0;
  });
  std::vector<SearchHit> out;
  out.reserve(firsts.size());
  for (SearchHit* h : firsts) out.push_back(std::move(*h));
  return out;
}

}  // namespace

uint64_t rrf_k_report_value(float k) {
  if (std::isnan(k) || k < 0.0f) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (k >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(k);
}

std::pair<std::vector<SearchHit>, FusionReport> fuse_rrf(std::vector<SearchHit> keyword,
                                                         std::vector<SearchHit> dense, float k) {
  FusionReport report;
  report.text_candidates = keyword.size();
  report.vector_candidates = dense.size();
  ZV_LOG(log::Level::kDebug, kLogTarget,
         "Fusing lexical candidates (" + std::to_string(keyword.size()) + ") and vector candidates (" +
             std::to_string(dense.size()) + ") with RRF_K = " + float_display_f32(k));
  std::vector<SearchHit> both[] = {std::move(keyword), std::move(dense)};
  std::vector<SearchHit> fused = fuse(both, k);
  ZV_LOG(log::Level::kDebug, kLogTarget, "Fused candidates count: " + std::to_string(fused.size()));
  report.fused_candidates = fused.size();
  report.rrf_k = rrf_k_report_value(k);
  return {std::move(fused), report};
}

std::vector<SearchHit> fuse_rrf_lists(std::vector<std::vector<SearchHit>> lists, float k) {
  return fuse(lists, k);
}

}  // namespace zv::fusion
