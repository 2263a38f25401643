#pragma once
// Pieces of the posterior covariance and sampling of fitted regressions.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::gaussian_process::checks {

// n x n row-major C with C[i, j] = C[j, i] = flush(flush(kss[i, j]) - flush(vtv[i, j])) for
// j <= i: only the lower triangles of the inputs are read, the result is exactly symmetric.
std::vector<float> gp_sample_y_covariance(std::span<const float> kss, std::span<const float> vtv, std::int64_t n);

}  // namespace deruzo::gaussian_process::checks
