#pragma once
// Codes and run options of the shared k-means fit, passed by name so that integer
// options such as `init` and `n_init` cannot trade places at a call site.
#include <cstdint>

namespace deruzo::cluster::impl {

// Initialisation kinds. Any other value selects greedy k-means++.
inline constexpr std::int64_t INIT_KMEANS_PLUS_PLUS = 0;  // scalable when oversampling_factor != 0
inline constexpr std::int64_t INIT_RANDOM = 1;
inline constexpr std::int64_t INIT_ARRAY = 2;             // the caller's centroids; one run

// Distance metrics: squared Euclidean, and Euclidean (the square root of the kept squared
// distance). Every other code is refused.
inline constexpr std::int64_t L2Expanded = 0;
inline constexpr std::int64_t L2SqrtExpanded = 1;

// Options of one fit. Fill with designated initialisers, e.g.
//   KMeansParams{.max_iter = 300, .tol = 1e-4, .seed = 7, .n_init = 3, .init = INIT_RANDOM}
struct KMeansParams {
  std::int64_t max_iter = 300;          // Lloyd iterations per restart
  double tol = 1e-4;                    // stop when tol > centroid shift
  std::uint64_t seed = 0;               // initial random state
  std::int64_t n_init = 1;              // restarts (ignored for INIT_ARRAY)
  std::int64_t init = INIT_KMEANS_PLUS_PLUS;
  std::int64_t metric = L2Expanded;
  double oversampling_factor = 2.0;     // non-zero: scalable k-means++ for INIT_KMEANS_PLUS_PLUS
  bool sparse_shift_check = false;      // test convergence every 4th iteration only (trace off)
};

}  // namespace deruzo::cluster::impl
