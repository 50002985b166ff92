// Synthetic vector sets for the index tests and benchmarks: clustered points
// around well-separated centres, and plain Gaussian points, from fixed seeds.
// Test-only helpers; plain functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace zv::testing {

// n points of `dim` values, row-major: `clusters` centres drawn N(0, 1) per
// value from `seed`, point i is centre i % clusters plus N(0, spread^2) noise
// drawn from `noise_seed`. The same seed with another noise seed gives more
// points (queries) around the same centres.
inline std::vector<float> clustered_vectors(size_t n, size_t dim, size_t clusters, float spread,
                                            uint64_t seed, uint64_t noise_seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = unit(rng);
  std::mt19937_64 noise(noise_seed);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = i % clusters;
    for (size_t d = 0; d < dim; ++d)
      out[i * dim + d] = centres[c * dim + d] + spread * unit(noise);
  }
  return out;
}

// n points of `dim` values drawn N(0, 1).
inline std::vector<float> gaussian_vectors(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (float& v : out) v = unit(rng);
  return out;
}

// Row i of a row-major set of `dim` values a row.
inline std::vector<float> row_of(const std::vector<float>& data, size_t dim, size_t i) {
  return std::vector<float>(data.begin() + i * dim, data.begin() + (i + 1) * dim);
}

// Row i pointing the other way: its cosine with anything changes sign, not size.
inline std::vector<float> negated_row_of(const std::vector<float>& data, size_t dim, size_t i) {
  std::vector<float> v = row_of(data, dim, i);
  for (float& x : v) x = -x;
  return v;
}

}  // namespace zv::testing

namespace zv::testing {

// Points around `clusters` centres of uneven size and spread, as the topics
// of real collections are: centres drawn N(0, 1) per value, cluster sizes
// from log-normal weights (each at least 1), spreads uniform in
// [min_spread, max_spread]. Rows come in "file order": bursts of 1 to 40
// points of one randomly chosen cluster until every point is out.
struct LabelledVectors {
  std::vector<float> values;     // row-major, dim values a row
  std::vector<uint32_t> cluster; // the cluster of each row
};

inline LabelledVectors uneven_clustered_vectors(size_t n, size_t dim, size_t clusters,
                                                float min_spread, float max_spread,
                                                uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = unit(rng);
  std::uniform_real_distribution<float> spread_of(min_spread, max_spread);
  std::vector<float> spread(clusters);
  for (float& s : spread) s = spread_of(rng);
  std::lognormal_distribution<double> weight_of(0.0, 0.8);
  std::vector<double> weight(clusters);
  double total = 0;
  for (double& w : weight) total += (w = weight_of(rng));
  std::vector<size_t> left(clusters);
  size_t given = 0;
  for (size_t c = 0; c < clusters; ++c) {
    left[c] = std::max<size_t>(1, static_cast<size_t>(weight[c] / total * static_cast<double>(n)));
    given += left[c];
  }
  // Rounding leaves the total off by a little: the largest cluster absorbs it.
  const size_t largest = static_cast<size_t>(
      std::max_element(left.begin(), left.end()) - left.begin());
  left[largest] = left[largest] + n - given;
  LabelledVectors out;
  out.values.reserve(n * dim);
  out.cluster.reserve(n);
  std::uniform_int_distribution<size_t> burst_of(1, 40);
  std::uniform_int_distribution<size_t> cluster_of(0, clusters - 1);
  while (out.cluster.size() < n) {
    const size_t c = cluster_of(rng);
    for (size_t k = std::min(burst_of(rng), left[c]); k > 0; --k, --left[c]) {
      out.cluster.push_back(static_cast<uint32_t>(c));
      for (size_t d = 0; d < dim; ++d) out.values.push_back(centres[c * dim + d] + spread[c] * unit(rng));
    }
  }
  return out;
}

}  // namespace zv::testing
