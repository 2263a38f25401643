#pragma once
// FastICA's fixed-point iteration on whitened data, parallel (symmetric decorrelation after
// every step) or by deflation (one row at a time), with the logcosh, exp or cube contrast.
#include <cstdint>
#include <utility>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::ica {

using kit::Kit;
using kit::Mat;

// The Euclidean norm of all cells of a, formed in float32, widened.
double ica_norm(const Kit<>& k, const Mat& a);
// (W Wᵀ)^(-1/2) W for the k × k W, the eigenvalues raised to max(λmax·2^-23, 2^-126) first.
// Refuses as HostExec::eigh does.
Mat sym_decorrelation(const Kit<>& k, const Mat& w);
// The contrast values G of wx (fun 0 logcosh with scale alpha, 1 exp, other cube) and the
// row means of its derivative (rows × 1).
std::pair<Mat, Mat> ica_g(const Kit<>& k, const Mat& wx, std::int64_t fun, double alpha);

// x is k × n whitened data, w the k × k start. Return the unmixing W and the iterations run
// (parallel: the pass whose largest | |diag(W1 Wᵀ)| − 1 | fell below tol; deflation: the
// largest per-row count). Pass on the toolkit's and eigh's refusals.
std::pair<Mat, std::int64_t> ica_par(const Mat& x, Mat w, std::int64_t fun, double alpha, std::int64_t max_iter,
                                     double tol);
std::pair<Mat, std::int64_t> ica_def(const Mat& x, const Mat& w, std::int64_t fun, double alpha,
                                     std::int64_t max_iter, double tol);

}  // namespace deruzo::x_decomp::ica
