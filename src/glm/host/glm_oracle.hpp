#pragma once
// Least squares and ridge regression without intercept through the Jacobi eigen-
// decomposition of the Gram matrix A^T A. Float32 throughout, every stored value flushed
// (a subnormal becomes the zero of its sign), so a fit gives the same bits on every host
// and for every worker count; parallel work happens only inside the Gram and GEMM
// kernels. A is n x d row-major, y holds n values; neither is changed.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::glm::host {

// The equilibration factor of one positive Gram diagonal entry g: 2^-ceil(e/2) with
// e = floor(log2 g) (the leading bit's exponent for a subnormal), so that s*s*g lies in
// [0.5, 2). Any other g (zero, negative, infinite, NaN) gives 1.
float host_ls_scale(float g);

// Ordinary least squares for n >= 2, 1 <= d <= n (the caller checks the shape):
// equilibrated Gram matrix, eigenvectors, eigenvalues with |lambda| <= d * 2^-23 *
// max|lambda| dropped, x = s * (W V^T) (s * A^T y). Refuses (deruzo::Refusal) only when the
// eigen-solver does not converge ("lstsq_eig: the device Jacobi did not converge ...").
std::vector<float> host_lstsq_eig(std::span<const float> A, std::span<const float> y, std::int64_t n,
                                  std::int64_t d);

// Ridge regression w = Vs diag(s / (s^2 + alpha)) U^T y with the SVD of A rebuilt from the
// eigen-decomposition of A^T A (power-of-two scaled when its largest entry is far from 1).
// Refuses, before any work and in this order: n < 2, alpha < 0 (NaN passes), d == 1;
// then the non-convergence of the eigen-solver ("svdEig: ...").
std::vector<float> host_ridge_fit(std::span<const float> A, std::span<const float> y, std::int64_t n,
                                  std::int64_t d, float alpha);

struct RidgeSolve {
  std::vector<float> S;  // the d filter factors s / (s^2 + alpha) (guarded)
  std::vector<float> V;  // d x d, column k scaled by S[k]
  std::vector<float> w;  // d coefficients
};

// The ridge filter on a given decomposition: S (d singular values), V (d x d), U (n x d).
RidgeSolve host_ridge_solve(std::vector<float> S, std::vector<float> V, std::span<const float> U, std::int64_t n,
                            std::int64_t d, std::span<const float> y, float alpha);

// The d diagonal values M[i*(d+1)] of the d x d list M.
std::vector<float> _diagonal(std::span<const float> M, std::int64_t d);

}  // namespace deruzo::glm::host
