#pragma once
// The exact sum of squares of a float32 vector and the maximum-likelihood choice of the PCA
// rank, both in software binary64 (checks::soft_f64) so that every host gives the same bits.
#include <cstdint>

namespace deruzo::x_decomp::pca_mle {

// Σ x² of x[0 .. count): each square exact in binary64, runs of 256 summed in order, the
// run sums summed again in runs of 256 until one value is left. Runs of the first level
// are summed in parallel (their order of combination is fixed). count >= 1. A NaN gives the
// default NaN. Never fails.
double dsum_sq(const float* x, std::int64_t count);

// The rank r in [1, n) with the largest Minka log-likelihood of the spectrum lam[0 .. n)
// (read in the given order) for n_samples samples, the smallest on ties; 0 when every
// likelihood is -inf or NaN. n >= 2 and n·(n - 1) < 2^53. Ranks are evaluated in parallel,
// each by itself, so the worker count changes no bit. Never fails.
std::int64_t pca_mle_rank(const double* lam, std::int64_t n, std::int64_t n_samples);

}  // namespace deruzo::x_decomp::pca_mle
