#pragma once
// FastICA's fixed-point iteration on whitened data, parallel (symmetric decorrelation after
// every step) or by deflation (one row at a time), with the logcosh, exp or cube contrast.
#include <cstdint>
#include <utility>
#include <vector>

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

// One fixed-point step's data part for w (rows × k) on x (k × n), in one parallel pass per
// kBlock-column chunk and row block: (g(w x) xᵀ)·c and the row means of g'(w x) (rows × 1),
// with the bits of the toolkit steps (the two products, ica_g, the scaling by c). Scratch of
// rows·n cells is allocated once, at construction, and reused by every step. x must outlive
// the step. Refuses "x_decomp: gemm inner dimensions differ" when w.cols != k.
class IcaStep {
 public:
  IcaStep(const Mat& x, std::int64_t rows);
  std::pair<Mat, Mat> operator()(const Mat& w, std::int64_t fun, double alpha);

 private:
  const Mat& x_;
  std::int64_t rows_, chunks_;
  std::vector<float> g_, part_, dpart_;
};

// Fused: the steps by IcaStep (the parallel scheme up to 4096 rows of x); Plain: by the
// toolkit's separate operations, as the reference.
enum class Path { Fused, Plain };

// x is k × n whitened data, w the k × k start. Return the unmixing W and the iterations run
// (parallel: the pass whose largest | |diag(W1 Wᵀ)| − 1 | fell below tol; deflation: the
// largest per-row count). Pass on the toolkit's and eigh's refusals.
std::pair<Mat, std::int64_t> ica_par(const Mat& x, Mat w, std::int64_t fun, double alpha, std::int64_t max_iter,
                                     double tol, Path path = Path::Fused);
std::pair<Mat, std::int64_t> ica_def(const Mat& x, const Mat& w, std::int64_t fun, double alpha,
                                     std::int64_t max_iter, double tol, Path path = Path::Fused);

}  // namespace deruzo::x_decomp::ica
