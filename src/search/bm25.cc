/*
 * Computes average document length, a term's inverse document frequency and its score share, the
 * last through the header's inline steps, so one-call and two-step scoring round alike.
 */
#include "src/search/bm25.h"

#include <cmath>

namespace zv::search {

float bm25_avgdl(uint64_t doc_count, uint64_t total_doc_len) {
  if (total_doc_len == 0) return 1.0f;
  return static_cast<float>(total_doc_len) / static_cast<float>(doc_count);
}

float bm25_idf(uint64_t doc_count, uint64_t df) {
  // Converted before subtracting: 5 documents with df 9 give -4, where uint64_t would wrap.
  const float n = static_cast<float>(doc_count);
  const float d = static_cast<float>(df);
  float x = n - d;
  x = x + 0.5f;
  x = x / (d + 0.5f);
  x = x + 1.0f;
  return std::log(x);  // the float overload: a single-precision logarithm
}

float bm25_contribution(uint32_t tf, uint32_t doc_len, float avgdl, float idf) {
  return bm25_contribution_normed(tf, bm25_length_norm(doc_len, avgdl), idf);
}

}  // namespace zv::search
