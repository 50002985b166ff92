// The 16-wide kernel family for the Avx512 level. Each block of 16 values
// goes into two 256-bit registers: lanes 0-3 and 4-7 of the first are
// accumulators 0 and 1, of the second accumulators 2 and 3, so the results
// equal the 4-lane form bit for bit. Two independent 256-bit chains beat one
// 512-bit chain here: the order fixes one dependent add per block, and
// 256-bit adds have the shorter latency on current cores. The four-row
// forms, whose rows are independent chains anyway, hold a row's two chains in
// one 512-bit register. Compiled for
// AVX-512F per function (which includes AVX2); called only when the
// processor and the OS support it. The integer form of the 8-bit codes
// needs AVX-512 BW, VL and VNNI as well, which the table checks for.
#include <immintrin.h>

#include "src/runtime/distance_kernels.h"
#include "src/runtime/kernel_terms.h"

#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

#define ZV_AVX512 __attribute__((target("avx512f")))
#define ZV_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

namespace zv::hardware::avx512 {

namespace {

using detail::load1;

// Each term in 256-bit registers (the single-row kernels) and in 512-bit
// ones (the four-row kernels below): the same operation on every lane.
struct L2 {
  ZV_AVX512 static __m256 vec(__m256 a, __m256 b) {
    __m256 d = _mm256_sub_ps(a, b);
    return _mm256_mul_ps(d, d);
  }
  ZV_AVX512 static __m512 vec(__m512 a, __m512 b) {
    __m512 d = _mm512_sub_ps(a, b);
    return _mm512_mul_ps(d, d);
  }
  static float one(float a, float b) { return detail::l2_term(a, b); }
};
struct Dot {
  ZV_AVX512 static __m256 vec(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
  ZV_AVX512 static __m512 vec(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
  static float one(float a, float b) { return detail::dot_term(a, b); }
};

// (r0 + r1) + (r2 + r3), each r_k the ordered sum of one 4-lane accumulator.
ZV_AVX512 float reduce(__m256 low, __m256 high) {
  float l[16];
  _mm256_storeu_ps(l, low);
  _mm256_storeu_ps(l + 8, high);
  return (detail::lane_sum(l) + detail::lane_sum(l + 4)) + (detail::lane_sum(l + 8) + detail::lane_sum(l + 12));
}

template <class T>
ZV_AVX512 float sum(const float* a, size_t na, const float* b, size_t nb) {
  if (na != nb || na == 0) return 0.0f;
  __m256 low = _mm256_setzero_ps(), high = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= na; i += 16) {
    low = _mm256_add_ps(low, T::vec(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    high = _mm256_add_ps(high, T::vec(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
  }
  float total = reduce(low, high);
  for (; i < na; ++i) total += T::one(load1(a + i), load1(b + i));
  return total;
}

// Rows given as f32 slices.
struct F32Rows {
  const float* const* rows;
  ZV_AVX512 __m512 block(size_t r, size_t i) const { return _mm512_loadu_ps(rows[r] + i); }
  float one(size_t r, size_t j) const { return load1(rows[r] + j); }
};

// Rows given as 8-bit codes scaled by w: w[i] * float(code), one rounding, as
// the row the single-row kernel would be handed.
struct CodeRows {
  const float* w;
  const uint8_t* const* codes;
  ZV_AVX512 __m512 block(size_t r, size_t i) const {
    // The zero-masked forms with every lane selected: the plain ones start
    // from an undefined register, which g++ 12 warns about.
    const __m512i wide =
        _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[r] + i)));
    return _mm512_mul_ps(_mm512_loadu_ps(w + i), _mm512_maskz_cvtepi32_ps(0xFFFF, wide));
  }
  float one(size_t r, size_t j) const { return load1(w + j) * static_cast<float>(codes[r][j]); }
};

// reduce() of the two chains each of four 512-bit registers holds, out[r]
// from acc[r], with the bits of storing each and reducing its halves: a 4x4
// transpose inside each 128-bit lane puts component j of the four rows' group
// g side by side, so one lane-wise ((x0 + x1) + x2) + x3 forms every group's
// lane_sum and one ((g0 + g1) + (g2 + g3)) across the 128-bit lanes finishes
// all four rows, each add with the operands and grouping of the scalar form.
// About twenty instructions where four scalar reductions take over a hundred,
// which a short row (128 values: eight blocks) would otherwise spend most of
// its time in.
ZV_AVX512 void reduce_wide4(__m512 acc0, __m512 acc1, __m512 acc2, __m512 acc3, float* out) {
  // Zero-masked forms with every lane selected, as in CodeRows::block.
  const __m512 t0 = _mm512_maskz_unpacklo_ps(0xFFFF, acc0, acc1);  // per 128-bit lane: 0[0] 1[0] 0[1] 1[1]
  const __m512 t1 = _mm512_maskz_unpackhi_ps(0xFFFF, acc0, acc1);  // 0[2] 1[2] 0[3] 1[3]
  const __m512 t2 = _mm512_maskz_unpacklo_ps(0xFFFF, acc2, acc3);
  const __m512 t3 = _mm512_maskz_unpackhi_ps(0xFFFF, acc2, acc3);
  const __m512 x0 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));  // 0[0] 1[0] 2[0] 3[0]
  const __m512 x1 = _mm512_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));  // 0[1] 1[1] 2[1] 3[1]
  const __m512 x2 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 x3 = _mm512_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  // Lane 4g + r: the lane_sum of group g of row r.
  const __m512 groups = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(x0, x1), x2), x3);
  // 128-bit lane 0 becomes g0 + g1 and lane 2 g2 + g3; then lane 0 + lane 2.
  const __m512 pairs =
      _mm512_add_ps(groups, _mm512_maskz_shuffle_f32x4(0xFFFF, groups, groups, _MM_SHUFFLE(2, 3, 0, 1)));
  _mm_storeu_ps(out, _mm_add_ps(_mm512_maskz_extractf32x4_ps(0xF, pairs, 0),
                                _mm512_maskz_extractf32x4_ps(0xF, pairs, 2)));
}

// The four-row forms keep each row's two 256-bit chains side by side in one
// 512-bit register (lanes 0-7 the low chain, 8-15 the high one): every lane
// sees the same operations in the same order as in sum<T>, so each row's
// result equals the single-row kernel's bit for bit, while four independent
// rows keep both vector units busy instead of waiting on one chain.
template <class T, class Rows>
ZV_AVX512 void sum4(const float* a, size_t n, const Rows& rows, float* out) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps(), acc2 = _mm512_setzero_ps(),
         acc3 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 va = _mm512_loadu_ps(a + i);
    acc0 = _mm512_add_ps(acc0, T::vec(va, rows.block(0, i)));
    acc1 = _mm512_add_ps(acc1, T::vec(va, rows.block(1, i)));
    acc2 = _mm512_add_ps(acc2, T::vec(va, rows.block(2, i)));
    acc3 = _mm512_add_ps(acc3, T::vec(va, rows.block(3, i)));
  }
  reduce_wide4(acc0, acc1, acc2, acc3, out);
  for (size_t r = 0; r < 4; ++r)
    for (size_t j = i; j < n; ++j) out[r] += T::one(load1(a + j), rows.one(r, j));
}

// sum4 over a run of rows back to back; a last group of fewer than four
// repeats its first row in the missing places and keeps only its own.
template <class T>
ZV_AVX512 void sum_run(const float* a, const float* w, const uint8_t* codes, size_t n, size_t count,
                       float* out) {
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const uint8_t* const rows[4] = {codes + r * n, codes + (r + 1) * n, codes + (r + 2) * n,
                                    codes + (r + 3) * n};
    sum4<T>(a, n, CodeRows{w, rows}, out + r);
  }
  if (r == count) return;
  const uint8_t* rows[4];
  for (size_t j = 0; j < 4; ++j) rows[j] = codes + (r + (r + j < count ? j : 0)) * n;
  float four[4];
  sum4<T>(a, n, CodeRows{w, rows}, four);
  for (size_t j = 0; r + j < count; ++j) out[r + j] = four[j];
}

// acc plus the products of q[i..i+32) and 32 codes widened to words, summed
// in pairs: two instructions where the 256-bit form takes three per 16.
ZV_AVX512_VNNI __m512i add_code_products(__m512i acc, const int16_t* q, const uint8_t* codes) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m512i wide = _mm512_maskz_cvtepu8_epi16(0xFFFFFFFF, bytes);
  return _mm512_dpwssd_epi32(acc, wide, _mm512_loadu_si512(q));
}

// The same over the last `left` (< 32) values, the others read as zero and
// never loaded.
ZV_AVX512_VNNI __m512i add_tail_products(__m512i acc, const int16_t* q, const uint8_t* codes, size_t left) {
  const __mmask32 m = (__mmask32{1} << left) - 1;
  const __m512i wide = _mm512_maskz_cvtepu8_epi16(0xFFFFFFFF, _mm256_maskz_loadu_epi8(m, codes));
  return _mm512_dpwssd_epi32(acc, wide, _mm512_maskz_loadu_epi16(m, q));
}

// The sum of the sixteen lanes (zero-masked forms, as in CodeRows::block).
ZV_AVX512_VNNI int32_t lane_total(__m512i acc) {
  const __m256i half =
      _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xF, acc, 0), _mm512_maskz_extracti64x4_epi64(0xF, acc, 1));
  const __m128i quarter = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  const __m128i pairs = _mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtsi128_si32(_mm_add_epi32(pairs, _mm_shuffle_epi32(pairs, _MM_SHUFFLE(2, 3, 0, 1))));
}

// acc plus the products of the whole row.
ZV_AVX512_VNNI __m512i row_products(__m512i acc, const int16_t* q, const uint8_t* row, size_t blocks, size_t n) {
  for (size_t i = 0; i < blocks; i += 32) acc = add_code_products(acc, q + i, row + i);
  return blocks < n ? add_tail_products(acc, q + blocks, row + blocks, n - blocks) : acc;
}

}  // namespace

// Integer sums: any grouping gives the totals of the 256-bit form, so each
// row's lanes are simply added up.
ZV_AVX512_VNNI void dot_codes_i16_run_vnni(const int16_t* q, const uint8_t* codes, size_t n, size_t count,
                                           int32_t* out) {
  const size_t blocks = n - n % 32;
  size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const uint8_t* row = codes + r * n;
    __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512(), acc2 = _mm512_setzero_si512(),
            acc3 = _mm512_setzero_si512();
    for (size_t i = 0; i < blocks; i += 32) {
      acc0 = add_code_products(acc0, q + i, row + i);
      acc1 = add_code_products(acc1, q + i, row + n + i);
      acc2 = add_code_products(acc2, q + i, row + 2 * n + i);
      acc3 = add_code_products(acc3, q + i, row + 3 * n + i);
    }
    if (blocks < n) {
      acc0 = add_tail_products(acc0, q + blocks, row + blocks, n - blocks);
      acc1 = add_tail_products(acc1, q + blocks, row + n + blocks, n - blocks);
      acc2 = add_tail_products(acc2, q + blocks, row + 2 * n + blocks, n - blocks);
      acc3 = add_tail_products(acc3, q + blocks, row + 3 * n + blocks, n - blocks);
    }
    out[r] = lane_total(acc0);
    out[r + 1] = lane_total(acc1);
    out[r + 2] = lane_total(acc2);
    out[r + 3] = lane_total(acc3);
  }
  for (; r < count; ++r) out[r] = lane_total(row_products(_mm512_setzero_si512(), q, codes + r * n, blocks, n));
}

ZV_AVX512 void l2_squared_f32_x16_codes_run(const float* a, const float* w, const uint8_t* codes, size_t n,
                                            size_t count, float* out) {
  sum_run<L2>(a, w, codes, n, count, out);
}
ZV_AVX512 void dot_f32_x16_codes_run(const float* a, const float* w, const uint8_t* codes, size_t n,
                                     size_t count, float* out) {
  sum_run<Dot>(a, w, codes, n, count, out);
}

ZV_AVX512 void l2_squared_f32_x16_rows4(const float* a, const float* const* rows, size_t n, float* out) {
  sum4<L2>(a, n, F32Rows{rows}, out);
}
ZV_AVX512 void dot_f32_x16_rows4(const float* a, const float* const* rows, size_t n, float* out) {
  sum4<Dot>(a, n, F32Rows{rows}, out);
}
ZV_AVX512 void l2_squared_f32_x16_codes4(const float* a, const float* w, const uint8_t* const* codes, size_t n,
                                         float* out) {
  sum4<L2>(a, n, CodeRows{w, codes}, out);
}
ZV_AVX512 void dot_f32_x16_codes4(const float* a, const float* w, const uint8_t* const* codes, size_t n,
                                  float* out) {
  sum4<Dot>(a, n, CodeRows{w, codes}, out);
}

ZV_AVX512 float l2_squared_f32_x16(const float* a, size_t na, const float* b, size_t nb) {
  return sum<L2>(a, na, b, nb);
}

ZV_AVX512 float dot_f32_x16(const float* a, size_t na, const float* b, size_t nb) { return sum<Dot>(a, na, b, nb); }

ZV_AVX512 std::pair<float, float> dot_norm_f32_x16(const float* a, size_t na, const float* b, size_t nb) {
  if (na != nb || na == 0) return {0.0f, 0.0f};
  __m256 dot_low = _mm256_setzero_ps(), dot_high = _mm256_setzero_ps();
  __m256 norm_low = _mm256_setzero_ps(), norm_high = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= na; i += 16) {
    __m256 a0 = _mm256_loadu_ps(a + i), b0 = _mm256_loadu_ps(b + i);
    __m256 a1 = _mm256_loadu_ps(a + i + 8), b1 = _mm256_loadu_ps(b + i + 8);
    dot_low = _mm256_add_ps(dot_low, _mm256_mul_ps(a0, b0));
    dot_high = _mm256_add_ps(dot_high, _mm256_mul_ps(a1, b1));
    norm_low = _mm256_add_ps(norm_low, _mm256_mul_ps(b0, b0));
    norm_high = _mm256_add_ps(norm_high, _mm256_mul_ps(b1, b1));
  }
  float d = reduce(dot_low, dot_high), s = reduce(norm_low, norm_high);
  for (; i < na; ++i) {
    float x = load1(a + i), y = load1(b + i);
    d += detail::dot_term(x, y);
    s += detail::norm_term(x, y);
  }
  return {d, s};
}

}  // namespace zv::hardware::avx512
