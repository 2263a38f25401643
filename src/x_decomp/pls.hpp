#pragma once
// Partial least squares, one component at a time: weights by NIPALS (mode A or B) or by the
// leading singular pair of XᵀY, then scores and the deflation of X and of Y (canonical or
// regression). X and Y are used as given (the caller centres and scales them).
#include <cstdint>
#include <vector>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::pls {

using kit::Kit;
using kit::Mat;

struct PlsArgs {
  std::int64_t n_components = 1, max_iter = 0;
  bool mode_b = false, norm_y_weights = false, canonical = false, use_svd = false;
  double tol = 0.0;
};

struct PlsResult {
  // Six vectors per fitted component: x weights (p × 1), y weights (q × 1), x scores (n × 1),
  // y scores (n × 1), x loadings (p × 1), y loadings (q × 1).
  std::vector<Mat> vectors;
  // One count per NIPALS component, none for SVD components.
  std::vector<std::int64_t> iterations;
  std::int64_t fitted = 0;
};

// Fits up to n_components components on copies of x (n × p) and y (n × q). With NIPALS the
// fit ends early, without error, once every remaining cell of Y is within 2^-23 of zero.
// Passes on the toolkit's refusals (for example "x_decomp: gemm inner dimensions differ"
// when max_iter <= 0 leaves no weights) and the SVD's.
PlsResult pls_components(const Kit<>& k, Mat x, Mat y, const PlsArgs& args);

// The leading kk singular triplets of a (m × n): U (m × kk), S (1 × kk), Vt (kk × n), signs
// fixed by U's columns (u_based) or Vt's rows.
struct Thin {
  Mat u, s, vt;
};
Thin thin_svd(const Kit<>& k, const Mat& a, std::int64_t kk, bool u_based);
// The n × m pseudo-inverse of a (m × n), singular values at or below s1·max(m, n)·2^-23 dropped.
Mat pinv(const Kit<>& k, const Mat& a);

}  // namespace deruzo::x_decomp::pls
