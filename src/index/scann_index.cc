#include "src/index/scann_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <immintrin.h>

#include "platform/fill_message.h"
#include "platform/prefetch.h"
#include "src/index/bounded_best.h"
#include "src/index/code_estimate.h"
#include "src/vector/kernel_call.h"

namespace zv {
namespace {

// Codes per kernel call of a run of the scan, and how far ahead of them the
// scan asks for codes (see ScannIndex::search).
constexpr size_t kRunBytes = 2048;
constexpr size_t kAheadBytes = 1024;

std::string dim_message(uint64_t got, uint64_t dim) {
  return fill(kScannDimMessage, {std::to_string(got), std::to_string(dim)});
}

uint8_t quantize(float x, float lo, float hi) {
  const float width = hi - lo;
  if (width < kNormEpsilon) return 128;
  const float c = std::round((x - lo) / width * 255.0f);
  if (!(c > 0.0f)) return 0;  // also NaN
  return c >= 255.0f ? 255 : static_cast<uint8_t>(c);
}

}  // namespace

ZolvaResult<void> ScannIndex::Builder::add(NodeId id, const FilterBitset& filter,
                                           const VectorRepr& vector, uint64_t storage_offset) {
  const std::vector<float>* v = vector.as_f32();
  if (!v) return make_unexpected(ZolvaError::validation(kScannField, kScannNotFullMessage));
  if (!bounds_initialized_) {
    min_ = *v;
    max_ = *v;
    dim_ = v->size();
    bounds_initialized_ = true;
  } else if (!v->empty() && v->size() != dim_) {
    return make_unexpected(ZolvaError::validation(kScannField, dim_message(v->size(), dim_)));
  } else if (v->size() == dim_) {
    for (size_t i = 0; i < dim_; ++i) {
      min_[i] = std::min(min_[i], (*v)[i]);
      max_[i] = std::max(max_[i], (*v)[i]);
    }
  }
  staged_.push_back({id, filter, *v, storage_offset});
  return {};
}

ScannIndex ScannIndex::Builder::finish() && {
  ScannIndex out;
  out.rerank_ = rerank_;
  out.metric_ = metric_;
  out.dim_ = dim_;
  out.min_ = std::move(min_);
  out.max_ = std::move(max_);
  const size_t n = staged_.size();
  out.ids_.reserve(n);
  out.filters_.reserve(n);
  out.norms_.reserve(n);
  out.offsets_.reserve(n);
  out.lens_.reserve(n);
  out.code_data_.assign(n * dim_, 0);
  for (size_t e = 0; e < n; ++e) {
    Staged& s = staged_[e];
    float sq = 0.0f;
    for (float x : s.values) sq += x * x;
    const bool full = s.values.size() == dim_ && dim_ > 0;
    if (full) {
      uint8_t* codes = &out.code_data_[e * dim_];
      for (size_t i = 0; i < dim_; ++i) codes[i] = quantize(s.values[i], out.min_[i], out.max_[i]);
    }
    out.ids_.push_back(s.id);
    out.filters_.push_back(std::move(s.filter));
    out.norms_.push_back(std::sqrt(sq));
    out.offsets_.push_back(s.storage_offset);
    out.lens_.push_back(full ? 1 : 0);
  }
  staged_.clear();
  return out;
}

std::span<const uint8_t> ScannIndex::codes(size_t i) const {
  if (!lens_[i]) return {};
  return std::span<const uint8_t>(code_data_).subspan(i * dim_, dim_);
}

float ScannIndex::dequantized(size_t i, size_t j) const {
  return (max_[j] - min_[j]) * (static_cast<float>(code_data_[i * dim_ + j]) / 255.0f) + min_[j];
}

float ScannIndex::rescore(size_t i, std::span<const float> q, float query_norm) const {
  thread_local std::vector<float> v;
  v.resize(dim_);
  // dequantized(i, j) for every j, four per pass: each lane rounds as the
  // scalar form does.
  const uint8_t* codes = &code_data_[i * dim_];
  const float* lo = min_.data();
  const float* hi = max_.data();
  float* out = v.data();
  size_t j = 0;
  const __m128i zero = _mm_setzero_si128();
  for (; j + 4 <= dim_; j += 4) {
    int32_t four;
    std::memcpy(&four, codes + j, sizeof four);
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
    const __m128 l = _mm_loadu_ps(lo + j);
    const __m128 scaled = _mm_div_ps(_mm_cvtepi32_ps(wide), _mm_set1_ps(255.0f));
    _mm_storeu_ps(out + j, _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(hi + j), l), scaled), l));
  }
  for (; j < dim_; ++j) out[j] = dequantized(i, j);
  switch (metric_) {
    case DistanceMetric::kEuclidean: return -kern::l2_squared(q, v);
    case DistanceMetric::kCosine: {
      const auto [dot, vv] = kern::dot_norm(q, v);
      const float vn = std::sqrt(vv);
      if (query_norm < kNormEpsilon || vn < kNormEpsilon) return 0.0f;
      return dot / (query_norm * vn);
    }
    case DistanceMetric::kSparseDot: return 0.0f;
  }
  return 0.0f;
}

std::vector<ScoredCandidate> ScannIndex::search(std::span<const float> query,
                                                const FilterBitset& filter,
                                                uint64_t top_k) const {
  std::vector<ScoredCandidate> out;
  const size_t n = ids_.size();
  if (top_k == 0 || n == 0 || dim_ == 0 || query.size() != dim_) return out;
  // The dequantised value is lo + w * code: precompute the per-component
  // terms so the scan is one multiply-add per code.
  std::vector<float> w(dim_), shifted(dim_);
  float q_dot_lo = 0.0f, qq = 0.0f;
  for (size_t j = 0; j < dim_; ++j) {
    w[j] = (max_[j] - min_[j]) / 255.0f;
    shifted[j] = query[j] - min_[j];
    q_dot_lo += query[j] * min_[j];
    qq += query[j] * query[j];
  }
  const float q_norm = std::sqrt(qq);
  const bool unfiltered = filter.is_unfiltered();
  struct Approx {
    uint32_t entry;
    float score;
  };
  const uint64_t wanted = rerank_ != 0 && top_k > std::numeric_limits<uint64_t>::max() / rerank_
                              ? std::numeric_limits<uint64_t>::max()
                              : top_k * rerank_;
  auto by_score = [this](const Approx& a, const Approx& b) {
    if (score_before(a.score, b.score)) return true;
    if (score_before(b.score, a.score)) return false;
    return ids_[a.entry] < ids_[b.entry];
  };
  BoundedBest<Approx, decltype(by_score)> best(
      static_cast<size_t>(std::min<uint64_t>(std::max(wanted, top_k), n)), by_score);
  // Entries are scored a block of up to kBlock at a time from their codes in
  // place (the same bits as scoring each entry's decoded offsets from the
  // lower bounds): a run of adjacent full entries in one kernel call, others
  // four per call. The block is then finished and offered together. Which
  // entries share a call does not matter: the best under a strict total
  // order does not depend on the order entries are offered in.
  constexpr size_t kBlock = 64;
  // Rows per kernel call of a run (about 2 KiB of codes, at least four
  // rows), and how far ahead of the scored rows the codes are asked for
  // (about 1 KiB): the hardware's stream prefetch alone leaves the scan
  // waiting at each page; asked for in larger pieces, the requests fill the
  // line buffers and stall. Measured best at 128 and 384 values a row.
  const size_t row_bytes = std::max<size_t>(dim_, 1);
  const size_t kRun = std::max<size_t>(4, kRunBytes / row_bytes / 4 * 4);
  const size_t kPrefetchRows = (kAheadBytes + row_bytes - 1) / row_bytes;
  const bool l2 = metric_ == DistanceMetric::kEuclidean;
  const bool scored = l2 || (metric_ == DistanceMetric::kCosine && !(q_norm < kNormEpsilon));
  const DistanceKernels& kernels = kern::table();
  const Codes4Kernel kernel4 = l2 ? kernels.l2_squared_codes4 : kernels.dot_codes4;
  const CodesRunKernel kernel_run = l2 ? kernels.l2_squared_codes_run : kernels.dot_codes_run;
  const float* const kernel_query = l2 ? shifted.data() : query.data();
  const uint8_t* code_base = code_data_.data();
  // Cosine scans estimate each run first (see CodeEstimate: fewer
  // instructions than the exact form) and compute the exact form only of
  // entries whose estimate can reach the worst kept: an entry below the
  // worst cannot enter, and the exact scores of those that can are what
  // they were.
  std::optional<CodeEstimate> estimate;
  if (metric_ == DistanceMetric::kCosine && scored && kernels.dot_codes_i16_run) {
    std::vector<float> qw(dim_);
    for (size_t j = 0; j < dim_; ++j) qw[j] = query[j] * w[j];
    estimate = CodeEstimate::for_query(qw);
  }
  // Rows [first, first + count) are asked for, each line once.
  size_t prefetched = 0;
  auto prefetch_rows = [&](size_t first, size_t count) {
    size_t b = std::max(prefetched, std::min(n, first) * dim_);
    const size_t to = std::min(n, first + count) * dim_;
    for (; b < to; b += 64) zv::prefetch_line(code_base + b);
    prefetched = std::max(prefetched, b);
  };
  uint32_t batch[kBlock];
  alignas(16) float norms[kBlock];
  alignas(16) float scores[kBlock];
  int32_t sums[kBlock];
  // Turns the raw sums of `count` entries into scores (from norms, padded
  // to a multiple of four) and offers them.
  auto finish_and_offer = [&](const uint32_t* entries, const float* entry_norms, size_t count) {
    for (size_t i = 0; i < count; i += 4) {
      __m128 s = _mm_setzero_ps();
      if (l2) {
        s = _mm_xor_ps(_mm_load_ps(scores + i), _mm_set1_ps(-0.0f));  // negation, as -raw
      } else if (scored) {
        // Four divisions in one instruction: each lane rounds as the scalar
        // division would.
        const __m128 vn = _mm_loadu_ps(entry_norms + i);
        const __m128 quotient = _mm_div_ps(_mm_add_ps(_mm_load_ps(scores + i), _mm_set1_ps(q_dot_lo)),
                                           _mm_mul_ps(vn, _mm_set1_ps(q_norm)));
        s = _mm_and_ps(quotient, _mm_cmpnlt_ps(vn, _mm_set1_ps(kNormEpsilon)));  // true for NaN too
      }
      _mm_store_ps(scores + i, s);
    }
    for (size_t i = 0; i < count; i += 4) {
      // Most entries score below the worst kept: one comparison of four
      // skips them (a number below another ranks after it in the total
      // order too; the worst kept only gets better as entries enter).
      const size_t group = std::min<size_t>(4, count - i);
      const int all = (1 << group) - 1;
      int below = 0;
      if (const Approx* worst = best.worst())
        below = _mm_movemask_ps(_mm_cmplt_ps(_mm_load_ps(scores + i), _mm_set1_ps(worst->score))) & all;
      if (below == all) continue;
      for (size_t j = 0; j < group; ++j) {
        if (below & (1 << j)) continue;
        const Approx* worst = best.worst();
        if (worst && score_before(worst->score, scores[i + j])) continue;
        best.push({entries[i + j], scores[i + j]});
      }
    }
  };
  // The gathered entries of `batch`, four per kernel call, padded with the
  // first entry (scored, never offered).
  size_t filled = 0;
  auto flush = [&] {
    const size_t padded = (filled + 3) & ~size_t{3};
    for (size_t i = 0; i < padded; ++i) norms[i] = norms_[batch[i < filled ? i : 0]];
    if (scored)
      for (size_t i = 0; i < padded; i += 4) {
        const uint8_t* codes[4];
        for (size_t j = 0; j < 4; ++j) codes[j] = code_base + size_t{batch[i + j < filled ? i + j : 0]} * dim_;
        prefetch_rows(size_t{batch[i]} + kPrefetchRows, 4);
        kernel4(kernel_query, w.data(), codes, dim_, scores + i);
      }
    finish_and_offer(batch, norms, filled);
    filled = 0;
  };
  size_t e = 0;
  if (unfiltered) {
    for (; e < n; e += kBlock) {
      const size_t count = std::min(kBlock, n - e);
      if (std::memchr(&lens_[e], 0, count) == nullptr) {
        const Approx* worst = best.worst();
        if (estimate && worst) {
          for (size_t i = 0; i < count; i += kRun) {
            prefetch_rows(e + i + kPrefetchRows, kRun);
            kernels.dot_codes_i16_run(estimate->words.data(), code_base + (e + i) * dim_, dim_,
                                      std::min(kRun, count - i), sums + i);
          }
          filled = estimate->may_reach(sums, &norms_[e], count, q_dot_lo, q_norm, worst->score,
                                       static_cast<uint32_t>(e), batch);
          if (filled) flush();
          continue;
        }
        // All full: runs of kRun, its norms read in place unless the last
        // group of four would read past them.
        if (scored)
          for (size_t i = 0; i < count; i += kRun) {
            prefetch_rows(e + i + kPrefetchRows, kRun);
            kernel_run(kernel_query, w.data(), code_base + (e + i) * dim_, dim_, std::min(kRun, count - i),
                       scores + i);
          }
        for (size_t i = 0; i < count; ++i) batch[i] = static_cast<uint32_t>(e + i);
        const size_t padded = (count + 3) & ~size_t{3};
        std::fill(scores + count, scores + padded, 0.0f);
        const float* run_norms = &norms_[e];
        if (padded != count) {
          std::fill(std::copy(run_norms, run_norms + count, norms), norms + padded, 0.0f);
          run_norms = norms;
        }
        finish_and_offer(batch, run_norms, count);
        continue;
      }
      for (size_t i = e; i < e + count; ++i)
        if (lens_[i]) batch[filled++] = static_cast<uint32_t>(i);
      flush();
    }
  }
  for (; e < n; ++e) {
    if (!lens_[e]) continue;
    if (!unfiltered && !FilterBitset::matches(filters_[e], filter)) continue;
    batch[filled++] = static_cast<uint32_t>(e);
    if (filled == kBlock) flush();
  }
  if (filled) flush();
  const std::vector<Approx> cands = std::move(best).take_sorted();
  const size_t g = cands.size();
  out.reserve(g);
  for (size_t i = 0; i < g; ++i)
    out.push_back({ids_[cands[i].entry], rescore(cands[i].entry, query, q_norm)});
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(top_k, out.size()));
  std::partial_sort(out.begin(), out.begin() + keep, out.end(), BestFirst{});
  out.resize(keep);
  return out;
}

}  // namespace zv
