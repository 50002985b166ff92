// The Okapi BM25 arithmetic of keyword search (k1 1.2, b 0.75), in 32-bit
// floats with a fixed order of operations, so that the keyword stage's
// scores and a hit's per-term explanation agree bit for bit. Both call these
// and nothing else for the formula. Pure functions.
#pragma once

#include <cstdint>

namespace zv::search {

// total_doc_len / doc_count, or 1.0 when total_doc_len is 0 (doc_count > 0).
float bm25_avgdl(uint64_t doc_count, uint64_t total_doc_len);

// ln(((N - df) + 0.5) / (df + 0.5) + 1.0), N and df as f32 first. A df
// above N gives a finite negative value.
float bm25_idf(uint64_t doc_count, uint64_t df);

// idf x tf x 2.2 / (tf + 1.2 x (0.25 + 0.75 x doc_len / avgdl)), evaluated
// as a = doc_len / avgdl, x 0.75, + 0.25, x 1.2, + tf; (tf x 2.2) / a, x idf.
float bm25_contribution(uint32_t tf, uint32_t doc_len, float avgdl, float idf);

// The same in two steps, for a document scored on several terms: its length
// part 1.2 x (0.25 + 0.75 x doc_len / avgdl) once, then each term's share
// from it; the operations and their order are the ones above.
// Inline, as they run once per posting scored; a file calling them compiles
// with -ffp-contract=off like bm25.cc, so no multiply-add fuses the steps.
inline float bm25_length_norm(uint32_t doc_len, float avgdl) {
  float a = static_cast<float>(doc_len) / avgdl;
  a = a * 0.75f;
  a = a + 0.25f;
  a = a * 1.2f;
  return a;
}

inline float bm25_contribution_normed(uint32_t tf, float length_norm, float idf) {
  const float t = static_cast<float>(tf);
  const float a = length_norm + t;
  float c = (t * 2.2f) / a;
  c = c * idf;
  return c;
}

}  // namespace zv::search
