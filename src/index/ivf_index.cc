#include "src/index/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <immintrin.h>

#include "platform/coding.h"
#include "platform/prefetch.h"
#include "platform/thread_scratch.h"
#include "src/index/bounded_best.h"
#include "src/index/kmeans.h"
#include "src/index/working_dimension.h"
#include "src/vector/kernel_call.h"

namespace zv {
namespace {

// Smallest bytes of one blob entry: id, bitset length, value count.
constexpr uint64_t kMinEntryBytes = 32;

// A bounds-checked reader over the blob.
class BlobReader {
 public:
  explicit BlobReader(std::span<const uint8_t> d) : d_(d) {}
  uint64_t left() const { return d_.size() - pos_; }
  bool u64(uint64_t* v) {
    if (left() < 8) return false;
    *v = coding::get_le<uint64_t>(d_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool u8(uint8_t* v) {
    if (left() < 1) return false;
    *v = d_[pos_++];
    return true;
  }
  bool floats(uint64_t count, std::vector<float>* out) {
    if (count > left() / 4) return false;
    out->resize(count);
    if (count) std::memcpy(out->data(), d_.data() + pos_, count * 4);
    pos_ += count * 4;
    return true;
  }
  bool bytes(uint64_t n, std::span<const uint8_t>* out) {
    if (n > left()) return false;
    *out = d_.subspan(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// How far ahead of the scored block the scan prefetches: about this many
// bytes, at least a row. Further ahead, long rows had the requests of
// several pages in flight and the scan waited on the line buffers (768
// values a row: 8 rows ahead ran 10% slower than 1; 384: 12% slower than 2).
constexpr size_t kPrefetchBytes = 2048;
// Rows at least this long are left to the hardware's prefetch: asking for
// them ahead cost 7-10% at 384 and 768 values a row, and gained 3-5% at 128.
constexpr size_t kPrefetchMaxRowBytes = 1024;

// |v| with the bits ivf_score computes for it against any query.
float stored_norm(F32View v) { return std::sqrt(kern::dot_norm(v, v).second); }

// out[i] = rank_key(scores[i]) << 32 | (2^32 - 1 - i), four per pass: the
// key without a branch per score (NaN ranks last, with key 0).
void rank_order(const float* scores, size_t count, uint64_t* out) {
  size_t i = 0;
  const __m128i top = _mm_set1_epi32(static_cast<int>(0x80000000u)), ones = _mm_set1_epi32(-1);
  for (; i + 4 <= count; i += 4) {
    const __m128 s = _mm_loadu_ps(scores + i);
    const __m128i bits = _mm_castps_si128(s);
    // Negative: every bit flipped; otherwise the sign bit set.
    const __m128i key = _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(s, s)),
                                         _mm_xor_si128(bits, _mm_or_si128(_mm_srai_epi32(bits, 31), top)));
    const int base = static_cast<int>(i);
    const __m128i index = _mm_xor_si128(_mm_setr_epi32(base, base + 1, base + 2, base + 3), ones);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi32(index, key));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 2), _mm_unpackhi_epi32(index, key));
  }
  for (; i < count; ++i) out[i] = (uint64_t{rank_key(scores[i])} << 32) | (0xFFFFFFFFu - static_cast<uint32_t>(i));
}

bool comparable(std::span<const float> v, std::span<const float> q) {
  return !v.empty() && v.size() == q.size();
}

}  // namespace

IvfIndex IvfIndex::build(std::vector<IvfEntry> entries, uint64_t nlist, uint64_t nprobe,
                         DistanceMetric metric) {
  IvfIndex out;
  out.nlist_ = nlist;
  out.nprobe_ = nprobe;
  out.metric_ = metric;
  std::vector<size_t> lengths;
  lengths.reserve(entries.size());
  for (const IvfEntry& e : entries) lengths.push_back(e.vector.size());
  const size_t d = most_common_length(lengths);
  std::erase_if(entries, [d](const IvfEntry& e) { return e.vector.empty() || e.vector.size() != d; });
  if (entries.empty()) return out;
  std::vector<F32View> points;
  points.reserve(entries.size());
  for (const IvfEntry& e : entries) points.emplace_back(e.vector);
  KMeansResult km = train_kmeans(points, d, nlist, metric);
  out.lists_.resize(km.centroids.size());
  for (size_t i = 0; i < entries.size(); ++i)
    out.lists_[km.assignment[i]].push_back(std::move(entries[i]));
  out.centroids_ = std::move(km.centroids);
  out.pack();
  return out;
}

void IvfIndex::pack() {
  packed_.assign(lists_.size(), {});
  packed_dims_.assign(lists_.size(), 0);
  packed_norms_.assign(lists_.size(), {});
  packed_ids_.assign(lists_.size(), {});
  for (size_t i = 0; i < lists_.size(); ++i) {
    const auto& list = lists_[i];
    if (list.empty() || list[0].vector.empty()) continue;
    const size_t d = list[0].vector.size();
    bool same = true;
    for (const IvfEntry& e : list) same = same && e.vector.size() == d;
    if (!same) continue;
    packed_dims_[i] = d;
    packed_[i].reserve(list.size() * d);
    for (const IvfEntry& e : list) packed_[i].insert(packed_[i].end(), e.vector.begin(), e.vector.end());
    packed_ids_[i].reserve(list.size());
    for (const IvfEntry& e : list) packed_ids_[i].push_back(e.id);
    if (metric_ == DistanceMetric::kCosine)
      for (const IvfEntry& e : list) packed_norms_[i].push_back(stored_norm(e.vector));
  }
  centroid_rows_.clear();
  centroid_norms_.clear();
  codes_ = IvfListCodes{};
  centroid_dim_ = centroids_.empty() ? 0 : centroids_[0].size();
  for (const auto& c : centroids_)
    if (c.size() != centroid_dim_) centroid_dim_ = 0;
  if (centroid_dim_ == 0) return;
  for (const auto& c : centroids_) {
    centroid_rows_.insert(centroid_rows_.end(), c.begin(), c.end());
    if (metric_ == DistanceMetric::kCosine) centroid_norms_.push_back(stored_norm(c));
  }
  if (metric_ == DistanceMetric::kCosine) codes_ = IvfListCodes::build(packed_, packed_dims_, centroid_dim_);
}

void IvfIndex::score_rows(F32View q, float qn, const float* rows, const float* norms,
                          size_t count, float* out) const {
  const size_t d = q.size();
  // Four rows per kernel call; each score has the bits of ivf_score on the
  // same pair, since a row's norm is the one its own dot_norm would give.
  auto finish = [&](size_t k, float raw) {
    if (metric_ == DistanceMetric::kEuclidean) {
      out[k] = -raw;
    } else if (qn < kNormEpsilon || norms[k] < kNormEpsilon) {
      out[k] = 0.0f;
    } else {
      out[k] = raw / (qn * norms[k]);
    }
  };
  const bool l2 = metric_ == DistanceMetric::kEuclidean;
  const size_t row_bytes = std::max<size_t>(d * sizeof(float), 1);
  const size_t ahead = (kPrefetchBytes + row_bytes - 1) / row_bytes;
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    // The hardware's stream prefetch stops at page ends; the rows a little
    // ahead are asked for here so the scan does not wait at each page.
    if (row_bytes < kPrefetchMaxRowBytes && k + 4 + ahead < count)
      for (size_t b = 0; b < 4 * d * sizeof(float); b += 64)
        zv::prefetch_line(reinterpret_cast<const char*>(rows + (k + ahead) * d) + b);
    const float* r[4] = {rows + k * d, rows + (k + 1) * d, rows + (k + 2) * d, rows + (k + 3) * d};
    float raw[4];
    if (l2) {
      kern::l2_squared_rows4(q, r, raw);
      for (size_t j = 0; j < 4; ++j) out[k + j] = -raw[j];
    } else if (qn < kNormEpsilon) {
      for (size_t j = 0; j < 4; ++j) out[k + j] = 0.0f;
    } else {
      kern::dot_rows4(q, r, raw);
      // Four divisions in one instruction, each lane rounding as the scalar
      // one would; a norm below epsilon (not NaN) scores 0.
      const __m128 n = _mm_loadu_ps(norms + k);
      const __m128 quotient = _mm_div_ps(_mm_loadu_ps(raw), _mm_mul_ps(_mm_set1_ps(qn), n));
      _mm_storeu_ps(out + k, _mm_and_ps(quotient, _mm_cmpnlt_ps(n, _mm_set1_ps(kNormEpsilon))));
    }
  }
  for (; k < count; ++k) {
    const F32View v(rows + k * d, d);
    finish(k, l2 ? kern::l2_squared(q, v) : kern::dot(q, v));
  }
}

void IvfIndex::centroid_scores(F32View q, float qn, std::vector<float>& out) const {
  out.resize(centroids_.size());
  const bool rows = centroid_dim_ != 0 && centroid_dim_ == q.size() &&
                    (metric_ == DistanceMetric::kCosine || metric_ == DistanceMetric::kEuclidean);
  if (rows) {
    score_rows(q, qn, centroid_rows_.data(), centroid_norms_.data(), centroids_.size(), out.data());
  } else {
    for (size_t i = 0; i < centroids_.size(); ++i) out[i] = ivf_score(q, qn, centroids_[i], metric_);
  }
}

template <class Best, class Offer>
void IvfIndex::scan_estimated(F32View q, float qn, const CodeEstimate& estimate, CodesI16Kernel kernel,
                              size_t li, const uint8_t* codes, size_t top_k, const Best& best,
                              Offer&& offer) const {
  // Rows passed over per look at the worst kept, which improves as rows
  // enter.
  constexpr size_t kBlock = 64;
  const size_t d = q.size();
  const size_t n = lists_[li].size();
  const float* values = packed_[li].data();
  const float* norms = packed_norms_[li].data();
  const float offset = codes_.offset(li, q);
  thread_local std::vector<int32_t> sums_tls;
  std::vector<int32_t>& sums = thread_scratch(sums_tls);
  thread_local std::vector<uint32_t> picked_tls;
  std::vector<uint32_t>& picked = thread_scratch(picked_tls);
  thread_local std::vector<uint8_t> seen_tls;
  std::vector<uint8_t>& seen = thread_scratch(seen_tls);
  sums.resize(n);
  picked.resize(n);
  kernel(estimate.words.data(), codes, d, n, sums.data());
  // Offers rows picked[from, to), each with the bits score_rows gives it,
  // four per kernel call (the last group padded with its first row).
  auto score_picked = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i += 4) {
      const size_t group = std::min<size_t>(4, to - i);
      const float* r[4];
      for (size_t j = 0; j < 4; ++j) r[j] = values + size_t{picked[i + (j < group ? j : 0)]} * d;
      float raw[4];
      kern::dot_rows4(q, r, raw);
      for (size_t j = 0; j < group; ++j) {
        const size_t e = picked[i + j];
        offer(e, norms[e] < kNormEpsilon ? 0.0f : raw[j] / (qn * norms[e]));
      }
    }
  };
  // Fewer than top_k kept, so no worst to pass over rows with: the rows of
  // the best estimates are scored first (any rows would do; these leave the
  // worst kept high), then the others as usual, those offered already left
  // out.
  const bool seeding = best.worst() == nullptr;
  if (seeding) {
    const size_t seeds = std::min(n, top_k);
    thread_local std::vector<float> rough_tls;
    std::vector<float>& rough = thread_scratch(rough_tls);
    rough.resize(n);
    for (size_t i = 0; i < n; ++i)
      rough[i] = norms[i] < kNormEpsilon ? 0.0f : (static_cast<float>(sums[i]) * estimate.step + offset) / norms[i];
    // The best `seeds` by one pass with a small heap (its top the worst
    // held): most rows fail the one comparison.
    auto worse = [&](uint32_t a, uint32_t b) { return rough[a] > rough[b]; };
    size_t held = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (held < seeds) {
        picked[held++] = i;
        std::push_heap(picked.begin(), picked.begin() + held, worse);
      } else if (rough[i] > rough[picked[0]]) {
        std::pop_heap(picked.begin(), picked.begin() + held, worse);
        picked[held - 1] = i;
        std::push_heap(picked.begin(), picked.begin() + held, worse);
      }
    }
    score_picked(0, seeds);
    seen.assign(n, 0);
    for (size_t i = 0; i < seeds; ++i) seen[picked[i]] = 1;
  }
  for (size_t k = 0; k < n; k += kBlock) {
    const size_t count = std::min(kBlock, n - k);
    const ScoredCandidate* worst = best.worst();
    size_t kept = 0;
    if (worst) {
      kept = estimate.may_reach(sums.data() + k, norms + k, count, offset, qn, worst->score,
                                static_cast<uint32_t>(k), picked.data());
    } else {
      for (size_t i = 0; i < count; ++i) picked[i] = static_cast<uint32_t>(k + i);
      kept = count;
    }
    if (seeding) kept = static_cast<size_t>(std::remove_if(picked.begin(), picked.begin() + kept,
                                                           [&](uint32_t e) { return seen[e] != 0; }) -
                                            picked.begin());
    score_picked(0, kept);
  }
}

uint64_t IvfIndex::entry_count() const {
  uint64_t n = 0;
  for (const auto& l : lists_) n += l.size();
  return n;
}

std::vector<ScoredCandidate> IvfIndex::search(std::span<const float> query, uint64_t top_k,
                                              const FilterBitset& filter) const {
  if (top_k == 0 || centroids_.empty()) return {};
  const F32View q(query);
  const float qn = query.empty() ? 0.0f : std::sqrt(kern::dot_norm(q, q).second);
  // Working buffers kept per thread, so that a query allocates only its
  // result.
  thread_local std::vector<float> scores_tls;
  std::vector<float>& scores = thread_scratch(scores_tls);
  thread_local std::vector<uint32_t> probes_tls;
  std::vector<uint32_t>& probes = thread_scratch(probes_tls);
  thread_local std::vector<float> list_scores_tls;
  std::vector<float>& list_scores = thread_scratch(list_scores_tls);
  centroid_scores(q, qn, scores);
  const size_t scan = static_cast<size_t>(std::min<uint64_t>(centroids_.size(), nprobe_));
  // Best score first, equal scores in centroid order: each centroid's rank
  // key above its complemented index, so one integer comparison orders two.
  thread_local std::vector<uint64_t> order_tls;
  std::vector<uint64_t>& order = thread_scratch(order_tls);
  order.resize(centroids_.size());
  rank_order(scores.data(), order.size(), order.data());
  std::partial_sort(order.begin(), order.begin() + scan, order.end(), std::greater<uint64_t>());
  probes.resize(scan);
  for (size_t i = 0; i < scan; ++i) probes[i] = 0xFFFFFFFFu - static_cast<uint32_t>(order[i]);
  const bool unfiltered = filter.is_unfiltered();
  const bool rows = metric_ == DistanceMetric::kCosine || metric_ == DistanceMetric::kEuclidean;
  BoundedBest<ScoredCandidate, BestFirst> best(
      static_cast<size_t>(std::min<uint64_t>(top_k, std::numeric_limits<size_t>::max())));
  // Cosine lists with codes are passed over by estimate (see IvfListCodes):
  // a row whose estimate cannot reach the worst kept cannot enter, and the
  // rows that can are scored exactly as the plain scan scores them.
  const CodesI16Kernel estimate_kernel = kern::table().dot_codes_i16_run;
  std::optional<CodeEstimate> estimate;
  if (metric_ == DistanceMetric::kCosine && !(qn < kNormEpsilon) && estimate_kernel && scan > 0)
    estimate = codes_.estimate(q);
  for (size_t p = 0; p < scan && probes[p] < lists_.size(); ++p) {
    const uint32_t li = probes[p];
    const uint8_t* codes = estimate ? codes_.codes(li) : nullptr;
    if (p + 1 < scan && probes[p + 1] < lists_.size() && !packed_[probes[p + 1]].empty()) {
      // The next list's first rows (or codes), while this one is scored.
      const uint32_t next = probes[p + 1];
      const uint8_t* next_codes = estimate ? codes_.codes(next) : nullptr;
      const char* first = next_codes ? reinterpret_cast<const char*>(next_codes)
                                     : reinterpret_cast<const char*>(packed_[next].data());
      const size_t size = packed_[next].size() * (next_codes ? 1 : sizeof(float));
      const size_t bytes = std::min<size_t>(size, 4096);
      for (size_t b = 0; b < bytes; b += 64) zv::prefetch_line(first + b);
    }
    const auto& list = lists_[li];
    if (packed_dims_[li] != 0) {
      if (packed_dims_[li] != query.size()) continue;  // nothing comparable
      const size_t d = query.size();
      const float* values = packed_[li].data();
      const float* norms = packed_norms_[li].data();
      const NodeId* ids = packed_ids_[li].data();
      auto offer = [&](size_t k, float score) {
        // A score below the worst kept cannot enter: the entry itself (its
        // id and filter) is not read.
        const ScoredCandidate* worst = best.worst();
        if (worst && (score < worst->score || score_before(worst->score, score))) return;
        if (!unfiltered && !FilterBitset::matches(list[k].filter, filter)) return;
        best.push({ids[k], score});
      };
      if (codes) {
        const size_t kept = static_cast<size_t>(std::min<uint64_t>(top_k, list.size()));
        scan_estimated(q, qn, *estimate, estimate_kernel, li, codes, kept, best, offer);
        continue;
      }
      list_scores.resize(list.size());
      if (rows) {
        score_rows(q, qn, values, norms, list.size(), list_scores.data());
      } else {
        for (size_t k = 0; k < list.size(); ++k)
          list_scores[k] = ivf_score(q, qn, F32View(values + k * d, d), metric_);
      }
      for (size_t k = 0; k < list.size(); ++k) offer(k, list_scores[k]);
      continue;
    }
    for (const IvfEntry& e : list) {
      if (!unfiltered && !FilterBitset::matches(e.filter, filter)) continue;
      if (!comparable(e.vector, query)) continue;
      best.push({e.id, ivf_score(q, qn, e.vector, metric_)});
    }
  }
  return std::move(best).take_sorted();
}

void IvfIndex::encode_to(std::string* dst) const {
  coding::put_u64_le(dst, nlist_);
  coding::put_u64_le(dst, nprobe_);
  coding::put_u8(dst, static_cast<uint8_t>(metric_));
  coding::put_u64_le(dst, centroids_.size());
  auto put_floats = [dst](const std::vector<float>& v) {
    coding::put_u64_le(dst, v.size());
    dst->append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  };
  for (const auto& c : centroids_) put_floats(c);
  coding::put_u64_le(dst, lists_.size());
  for (const auto& list : lists_) {
    coding::put_u64_le(dst, list.size());
    for (const IvfEntry& e : list) {
      coding::put_u64_le(dst, node_id_low(e.id));
      coding::put_u64_le(dst, node_id_high(e.id));
      coding::put_u64_le(dst, 4 + 8 * uint64_t{e.filter.words().size()});
      e.filter.encode_to(dst);
      put_floats(e.vector);
    }
  }
}

std::optional<IvfIndex> IvfIndex::decode(std::span<const uint8_t> data) {
  if (data.size() <= 24) return std::nullopt;
  BlobReader r(data);
  IvfIndex out;
  uint8_t metric = 0;
  uint64_t c = 0;
  if (!r.u64(&out.nlist_) || !r.u64(&out.nprobe_) || !r.u8(&metric) || !r.u64(&c))
    return std::nullopt;
  auto m = metric_from_byte(metric);
  if (!m) return std::nullopt;
  out.metric_ = *m;
  if (c > r.left() / 8) return std::nullopt;
  out.centroids_.resize(c);
  for (auto& centroid : out.centroids_) {
    uint64_t d = 0;
    if (!r.u64(&d) || !r.floats(d, &centroid)) return std::nullopt;
  }
  uint64_t lists = 0;
  if (!r.u64(&lists) || lists > r.left() / 8) return std::nullopt;
  // Every list belongs to one centroid: a search must never probe a list
  // that is not there.
  if (lists != c) return std::nullopt;
  out.lists_.resize(lists);
  for (auto& list : out.lists_) {
    uint64_t count = 0;
    if (!r.u64(&count) || count > r.left() / kMinEntryBytes) return std::nullopt;
    list.resize(count);
    for (IvfEntry& e : list) {
      uint64_t lo = 0, hi = 0, blen = 0, f = 0;
      std::span<const uint8_t> bits;
      if (!r.u64(&lo) || !r.u64(&hi) || !r.u64(&blen) || !r.bytes(blen, &bits))
        return std::nullopt;
      auto decoded = FilterBitset::decode(bits);
      if (!decoded.ok()) return std::nullopt;
      e.id = make_node_id(hi, lo);
      e.filter = std::move(decoded->bitset);
      if (!r.u64(&f) || !r.floats(f, &e.vector)) return std::nullopt;
    }
  }
  out.pack();
  return out;
}

}  // namespace zv
