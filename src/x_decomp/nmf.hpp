#pragma once
// Non-negative matrix factorisation X (n × m) ≈ W (n × k) · H (k × m) on the Mat toolkit:
// multiplicative updates for the β-divergence (β = 2, 1, 0), coordinate descent for β = 2,
// and the NNDSVD start. Every product, sum and cellwise step is a toolkit call, so results
// have fixed bits for any worker count; the loops themselves run on the calling thread.
#include <cstdint>
#include <utility>
#include <vector>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::nmf {

using kit::Mat;
using Kit = kit::Kit<>;

struct NmfArgs {
  double beta = 2.0;
  bool update_h = true;
  std::int64_t max_iter = 200;
  double tol = 1e-4;
  double l1_w = 0.0, l1_h = 0.0, l2_w = 0.0, l2_h = 0.0;
  bool shuffle = false;
  std::int64_t seed = 0;
};

// The square-root form of the β-divergence between X and W·H (β 2, 1 or 0), in float64.
double nmf_err(const Kit& kit, const Mat& X, const Mat& W, const Mat& H, double beta);

// Multiplicative updates of W (and H when update_h) in place. The error is checked every 10
// iterations when tol > 0: returns −1 when the first error is exactly 0, the iteration at
// which the relative decrease fell below tol, or max_iter (0 when max_iter < 1).
std::int64_t nmf_mu(const Mat& X, Mat& W, Mat& H, const NmfArgs& args);

// Coordinate descent for β = 2: sweeps over the rows of W, then of Hᵀ (when update_h), in
// index order or in orders drawn from streams 201, 202, ... (shuffle). Stops when an
// iteration's violation is at most tol times the first one's. W and H updated in place;
// returns the iteration count. Refuses k > 65,536 with shuffle set (order_small's bound).
std::int64_t nmf_cd(const Mat& X, Mat& W, Mat& H, const NmfArgs& args);

// For tests: with paid >= 0, a fit's drop of crowded tasks is kept (1) or undone (0) whatever
// the timings say; paid < 0 times them again.
void _force_payoff(int paid);
// For tests: the least span of a fit's windows of crowded tasks, in nanoseconds (0: one
// iteration each); ns < 0 restores the default.
void _set_crowd_window_ns(std::int64_t ns);

// NNDSVD start from U (n × r), S (1 × r, used in the given order), Vt (r × m): the k
// components as (W n × k, H k × m), k <= r.
std::pair<Mat, Mat> nmf_nndsvd(const Mat& U, const Mat& S, const Mat& Vt, std::int64_t k);

}  // namespace deruzo::x_decomp::nmf
