#pragma once
// Minimum covariance determinant by FastMCD: C-steps from random or given starts, the best
// candidates of each stage kept by log-determinant, and the driver that schedules the stages
// and writes the result. Every ordering uses 64-bit keys (value key high, index low), so it
// is total and stable; a NaN is refused.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::mcd {

using kit::Kit;
using kit::Mat;

// One candidate: mean and covariance (divisor: support size) of its support rows (ascending
// row numbers), the covariance's log-determinant (−inf unless positive) and, when asked for,
// the squared Mahalanobis distances of all rows (n × 1; else 0 × 0).
struct Est {
  Mat location, covariance;
  double logdet = 0.0;
  std::vector<std::int64_t> support;
  Mat dist;
};

// The fit's context: random starts draw stream 1001 + draws (low 32 bits) and count.
struct Mcd {
  Kit<> kit;
  std::int64_t seed = 0;
  std::int64_t draws = 0;

  Mat emp_cov(const Mat& x) const;
  Mat mahal(const Mat& x, const Mat& location, const Mat& precision) const;
  // Σ 1/w_j v_j v_jᵀ over the eigenpairs with |w_j| > d·max|w|·2^-23. Refuses as eigh does.
  Mat pinvh(const Mat& a) const;
  double fast_logdet(const Mat& a) const;
  // C-steps (at most n_iter >= 1) from a random h-subset (use_init false) or from the h
  // rows nearest the given estimate.
  Est c_step(const Mat& x, std::int64_t h, std::int64_t n_iter, bool use_init, const Mat& init_location,
             const Mat& init_covariance, bool want_dist);
  // n_trials random-start runs (trial t from stream 1001 + draws + t) or one run per given
  // estimate, in parallel, collected in order; the best select kept. The first refusal in
  // order is raised.
  std::vector<Est> select_random(const Mat& x, std::int64_t h, std::int64_t n_trials, std::int64_t select,
                                 std::int64_t n_iter, bool want_dist);
  std::vector<Est> select_init(const Mat& x, std::int64_t h, const std::vector<Est>& inits, std::int64_t select,
                               std::int64_t n_iter, bool want_dist);
  // The select candidates of lowest float32 log-determinant, best first, ties in list order.
  static std::vector<Est> _top(const std::vector<Est>& candidates, std::int64_t select);
};

// The permutation sorting all cells of m by value (ties by index); a NaN refuses.
std::vector<std::int64_t> argsort_values(const Mat& m);
// The indices of the h smallest cells of m (ties by index), in ascending index order; h < 1
// gives none, h >= the cell count all of them. A NaN refuses.
std::vector<std::int64_t> smallest_sorted(const Mat& m, std::int64_t h);

// The whole fit of x (n × d) with the 11 parameters (n, d, h, seed, then the subset plan used
// when n > 500), writing d location, d·d covariance, n support flags (int32 1/0) and n
// distances only on success. The entry has checked the shape and the plan.
void fast_mcd(const Mat& x, std::span<const std::int64_t> params, float* out_location, float* out_covariance,
              std::int32_t* out_support, float* out_dist);

}  // namespace deruzo::x_decomp::mcd
