#pragma once
// Implicit-feedback alternating least squares on the Mat toolkit: R (m × n) ≈ U (m × k) · Vᵀ
// (n × k), every row of one side solved against the other side's factors by the executor's
// row solvers (direct Cholesky or capped conjugate gradients). Draws nothing; fixed bits for
// any worker count.
#include <cstdint>
#include <vector>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::als {

using kit::Mat;
using Kit = kit::Kit<>;

struct AlsArgs {
  std::int64_t n_iter = 10;
  bool use_cg = false;
  std::int64_t cg_steps = 3;
  bool track_loss = false;
  double reg = 0.01;
};

// New row factors of R (rows × cols) against V (cols × k): each row's regularised
// confidence-weighted normal equations solved directly (a non-positive pivot gives zeros).
Mat als_half(const Kit& kit, const Mat& R, double reg, const Mat& V);
// As als_half by at most cg_steps conjugate-gradient steps per row, from X0 (rows × k).
Mat als_cg_half(const Kit& kit, const Mat& R, double reg, const Mat& V, const Mat& X0, std::int64_t cg_steps);
// The confidence-weighted squared error of U·Vᵀ plus reg·(‖U‖² + ‖V‖²), over the total confidence.
double als_loss(const Kit& kit, const Mat& R, const Mat& U, const Mat& V, double reg);
// n_iter alternations, U then V; with track_loss one loss per alternation appended.
void als_fit(const Mat& R, Mat& U, Mat& V, const AlsArgs& args, std::vector<double>& history);

}  // namespace deruzo::x_decomp::als
