#include "src/index/flat_scan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "src/index/bounded_best.h"
#include "src/vector/kernel_call.h"
#include "src/vector/score.h"

namespace zv {
namespace {

// The best k of the scan's nodes. Once k are kept, a score is tested
// against the worst kept one's before anything else: most nodes of a large
// scan fall below it and cost one integer comparison, without their id.
class FlatBest {
 public:
  FlatBest(const NodeTable& table, size_t keep) : table_(table), best_(keep) {}

  [[gnu::always_inline]] void offer(uint32_t s, float score) {
    const uint32_t key = rank_key(score);
    if (worst_ != nullptr) {
      if (key < worst_key_) return;
      // Equal scores go by ascending id; two slots never share one.
      if (key == worst_key_ && table_.id_of(s) > worst_->id) return;
    }
    best_.push({table_.id_of(s), score});
    worst_ = best_.worst();
    if (worst_ != nullptr) worst_key_ = rank_key(worst_->score);
  }

  NearestResult take_sorted() && { return std::move(best_).take_sorted(); }

 private:
  const NodeTable& table_;
  BoundedBest<ScoredCandidate, BestFirst> best_;
  const ScoredCandidate* worst_ = nullptr;  // the worst kept once k are kept
  uint32_t worst_key_ = 0;
};

}  // namespace

FlatScan::FlatScan(const HnswIndex& index, std::span<const float> query,
                   const FilterBitset& filter, DistanceMetric metric)
    : index_(index),
      query_(query),
      filter_(filter),
      metric_(metric),
      unfiltered_(filter.is_unfiltered()) {
  if (metric == DistanceMetric::kCosine && !query_.empty()) {
    const float n = std::sqrt(kern::dot_norm(query_, query_).second);
    if (n > kNormEpsilon) inv_query_norm_ = 1.0f / n;
  }
}

bool FlatScan::views_score() const {
  return (metric_ == DistanceMetric::kCosine && inv_query_norm_) ||
         metric_ == DistanceMetric::kEuclidean;
}

std::optional<float> FlatScan::score_record(uint32_t s) const {
  NodeSlot& slot = index_.table_.at(s);
  SharedSpinGuard g(slot.record_lock);
  if (!slot.has_record) return std::nullopt;
  const HnswNode& r = slot.record;
  if (r.deleted()) return std::nullopt;
  if (!unfiltered_ && !FilterBitset::matches(r.filter, filter_)) return std::nullopt;
  if (r.vector.is_none()) return std::nullopt;
  const std::optional<F32View> owned = r.own_f32();
  if (metric_ == DistanceMetric::kCosine && owned && inv_query_norm_) {
    if (owned->size() != query_.size() || query_.empty()) return std::nullopt;
    return r.inv_norm < kNormEpsilon ? 0.0f
                                     : r.inv_norm * (*inv_query_norm_ * kern::dot(query_, *owned));
  }
  return alternate::try_score_vector(query_, {}, r.vector, metric_);
}

NearestResult FlatScan::best(size_t keep) const {
  const NodeTable& table = index_.table_;
  const uint32_t end = table.slot_count();
  if (keep == 0) return {};
  FlatBest best(table, keep);
  if (!unfiltered_ || !views_score()) {
    for (uint32_t s = 0; s < end; ++s)
      if (const auto score = score_record(s)) best.offer(s, *score);
    return std::move(best).take_sorted();
  }

  const SearchViews& views = table.views();
  const bool cosine = metric_ == DistanceMetric::kCosine;
  const float inv_q = cosine ? *inv_query_norm_ : 0.0f;
  const DistanceKernels& kernels = kern::table();
  const Rows4Kernel rows4 = cosine ? kernels.dot_rows4 : kernels.l2_squared_rows4;
  // The record's score from the kernel's sum: the same expression the
  // record path computes, so the same bits.
  auto finish = [&](float sum, float inv_norm) {
    if (!cosine) return -sum;
    return inv_norm < kNormEpsilon ? 0.0f : inv_norm * (inv_q * sum);
  };
  const float* rows[4];
  float inv_norms[4];
  uint32_t row_slots[4];
  float sums[4];
  int pending = 0;
  constexpr uint32_t kCurrent = SearchViews::kRecord | SearchViews::kValues;
  // Blocks are read at a chunk's fixed stride, in kStreams runs side by side:
  // each group of rows the kernel scores comes from separate runs, so the
  // processor's own prefetcher follows several sequential streams at once.
  // Four such streams read about a tenth faster than one; requests of the
  // blocks ahead in software made either slower. The best of the scan is a
  // strict total order, so the order of visits changes no result.
  constexpr uint32_t kStreams = 4;
  for (uint32_t first = 0; first < end;) {
    const uint32_t len =
        static_cast<uint32_t>(std::min<uint64_t>(end - first, views.chunk_run(first)));
    const std::byte* base = reinterpret_cast<const std::byte*>(views.header(first));
    if (base == nullptr) {
      // No block yet for this chunk's slots: every one is read from its record.
      for (uint32_t s = first; s < first + len; ++s)
        if (const auto score = score_record(s)) best.offer(s, *score);
      first += len;
      continue;
    }
    const size_t stride = views.stride();
    // Blocks exist only once the length is set, and it never changes then.
    const bool comparable = views.dim() == query_.size() && !query_.empty();
    const uint32_t per_stream = (len + kStreams - 1) / kStreams;
    for (uint32_t j = 0; j < per_stream; ++j) {
      // Stream l covers offsets [l * per_stream, (l + 1) * per_stream).
      for (uint32_t off = j; off < len; off += per_stream) {
        const uint32_t s = first + off;
        const auto* h = reinterpret_cast<const SearchViews::Header*>(base + size_t{off} * stride);
        const uint32_t st = h->state.load(std::memory_order_acquire);
        if ((st & (kCurrent | SearchViews::kStale)) != kCurrent) {
          // A deleted record is skipped as its record would be; any other
          // state is read from the record.
          if ((st & (SearchViews::kRecord | SearchViews::kLive)) == SearchViews::kRecord) continue;
          if (const auto score = score_record(s)) best.offer(s, *score);
          continue;
        }
        if (!(st & SearchViews::kLive)) continue;  // deleted
        if (!comparable) continue;                 // cannot be compared
        rows[pending] = views.values(h);
        inv_norms[pending] = h->inv_norm;
        row_slots[pending] = s;
        if (++pending < 4) continue;
        rows4(query_.data(), rows, query_.size(), sums);
        for (int i = 0; i < 4; ++i) best.offer(row_slots[i], finish(sums[i], inv_norms[i]));
        pending = 0;
      }
    }
    first += len;
  }
  for (int i = 0; i < pending; ++i) {
    const F32View row(rows[i], query_.size());
    const float sum = cosine ? kern::dot(query_, row) : kern::l2_squared(query_, row);
    best.offer(row_slots[i], finish(sum, inv_norms[i]));
  }
  return std::move(best).take_sorted();
}

}  // namespace zv
