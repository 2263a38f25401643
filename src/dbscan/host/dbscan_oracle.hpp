#pragma once
// DBSCAN on the host: eps-neighbourhoods by a brute-force scan (four metrics) or a random
// ball cover (Euclidean), core rows by count or weighted degree, components by in-place
// label propagation, clusters numbered by their smallest core row. Fixed float32 orders,
// so the result does not depend on the worker count.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::dbscan::host {

enum DbscanMetric : std::int64_t { DBSCAN_METRIC_L2 = 0, L1 = 1, COSINE = 2, PRECOMPUTED = 3 };
enum EpsNnMethod : std::int64_t { EPS_NN_BRUTE_FORCE = 0, EPS_NN_RBC = 1 };

struct DbscanResult {
  std::vector<std::int32_t> labels;  // n: clusters 0, 1, ... by smallest core row; -1 noise
  std::vector<std::uint8_t> core;    // n: 1 for a core row
  std::int64_t passes = 0;           // label-propagation passes (at least 1)
};

// X: n x d row-major (the n x n distance matrix for PRECOMPUTED); weights: n values when
// has_weights. Refuses (deruzo::Refusal) in the documented order: shape, eps, min_samples,
// method, metric, precomputed shape, ball-cover metric, brute-force size, weight count,
// zero cosine rows, unsettled label propagation.
DbscanResult host_dbscan_fit(std::span<const float> X, std::int64_t n, std::int64_t d, double eps,
                             std::int64_t min_samples, std::int64_t max_iterations, std::int64_t eps_nn_method,
                             std::int64_t metric, std::span<const float> weights, bool has_weights);

// Compressed neighbour lists: row i's ids at offsets[i] <= p < offsets[i + 1] (offsets[0] = 0).
struct EpsNeighborhoods {
  std::vector<std::int64_t> offsets;    // n + 1
  std::vector<std::int32_t> neighbors;  // offsets[n]
};

// The brute-force eps-neighbourhoods of the scanned rows xs (n x d row-major: the fit's rows,
// the unit rows for COSINE, the n x n matrix with d = n for PRECOMPUTED): row i's list holds,
// in ascending j, every j with thresh >= s, s the distance form of the pair (L2 and COSINE:
// the chain s = flush(fma(D, D, s)) over D = flush(xs[i][k] - flush(xs[j][k])), k ascending,
// xs[i][k] as stored; L1: s = flush(s + |D|); PRECOMPUTED: the entry i·n + j). A NaN s never
// passes. n, d >= 1; never refuses; the bits do not depend on the worker count.
EpsNeighborhoods host_brute_neighborhoods(std::span<const float> xs, std::int64_t n, std::int64_t d,
                                          std::int64_t metric, float thresh);

// Squared Euclidean distance of a[ao ..] and b[bo ..] over d flushed positions.
float host_eps_dist_sq(std::span<const float> a, std::int64_t ao, std::span<const float> b, std::int64_t bo,
                       std::int64_t d);

// 128 flushed lanes of weights[id] (lane id mod 128, or list position mod 128 when !by_id),
// folded by halving without flushing.
float host_weighted_degree(std::span<const std::int32_t> ids, std::span<const float> weights, bool by_id);

// Propagates labels over the compressed neighbour lists; refuses a propagation still
// changing core labels after max_iterations passes. Returns the passes run.
std::int64_t host_weak_cc(std::span<std::int32_t> labels, std::span<const std::int64_t> offsets,
                          std::span<const std::int32_t> neighbors, std::span<const std::uint8_t> core, std::int64_t n,
                          std::int64_t max_iterations);

// Raw labels (1 + row, or 2^31 - 1) to 0, 1, ... and -1.
void host_make_monotonic(std::span<std::int32_t> labels, std::int64_t n);

}  // namespace deruzo::dbscan::host
