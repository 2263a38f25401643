#pragma once
// Factor analysis by the SVD-based maximum-likelihood iteration, on the matrix toolkit.
#include <cstdint>
#include <vector>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::fa_em {

struct FaArgs {
  double tol = 0.0, llconst = 0.0;
  std::int64_t n_samples = 0, n_features = 0, n_components = 0, max_iter = 0;
};

// Fits W (n_components × n_features, zero on entry) and psi (1 × n_features) to x (rows ×
// n_features, used as given, not centred), appending one log-likelihood per iteration to
// loglike; returns the iterations run. The spectrum comes from the eigen-decomposition of
// MᵀM when n_samples < n_features, else from the SVD of M. Refusals of the decompositions
// and of the ordering are passed on; psi, w and loglike are then partly updated, so callers
// keep their own buffers until success. 1 <= n_components <= n_features.
std::int64_t fa_em(const kit::Mat& x, kit::Mat& psi, kit::Mat& w, std::vector<double>& loglike, const FaArgs& args);

// Σ of the cells lo .. hi − 1 of m in order, in float64 from 0.
double dsum(const kit::Mat& m, std::int64_t lo, std::int64_t hi);
// m with its columns in reverse order.
kit::Mat rev_cols(const kit::Mat& m);
// 1 × n: cell i is 1.0 when (i < k) == below, else 0.0.
kit::Mat fa_mask(std::int64_t k, std::int64_t n, bool below);

}  // namespace deruzo::x_decomp::fa_em
