#pragma once
// Reproducible draws from a full-covariance Gaussian mixture: Philox4x32-10 keyed by the
// seed, components chosen from the cumulative (unnormalised) weights, Box–Muller normals
// and forward substitution with each component's precision factor.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::mixture::checks {

// weights k, means k × d, precisions_chol k blocks of d × d (upper triangular P with
// precision = P·Pᵀ; diagonal and upper triangle read). Refuses k < 1, then n_samples < 1.
// Fills labels (n_samples values, sorted by component) and returns the n_samples × d
// samples. A zero diagonal in P gives infinities or NaNs, not a refusal. Rows run as
// parallel tasks; the bits depend only on the inputs and the seed.
std::vector<float> gmm_sample_host(std::span<const float> weights, std::span<const float> means,
                                   std::span<const float> precisions_chol, std::int64_t k, std::int64_t d,
                                   std::int64_t n_samples, std::uint64_t seed, std::span<std::int32_t> labels);

}  // namespace deruzo::mixture::checks
