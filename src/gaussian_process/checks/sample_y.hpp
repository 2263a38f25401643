#pragma once
// Pieces of the posterior covariance and sampling of fitted regressions.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::gaussian_process::checks {

// n x n row-major C with C[i, j] = C[j, i] = flush(flush(kss[i, j]) - flush(vtv[i, j])) for
// j <= i: only the lower triangles of the inputs are read, the result is exactly symmetric.
std::vector<float> gp_sample_y_covariance(std::span<const float> kss, std::span<const float> vtv, std::int64_t n);

// Refuses a posterior covariance that did not factor (info != 0), naming n_star and info.
void gp_sample_y_check_factor(std::int64_t info, std::int64_t n_star);

// n_star x n_samples standard normals (Box-Muller on Philox4x32-10 keyed by the seed; the
// counter holds the column and the row pair, rows 2m and 2m + 1 take the cosine and sine
// halves of one pair): every entry is a function of the seed and its position only.
std::vector<float> gp_sample_y_normals(std::int64_t n_star, std::int64_t n_samples, std::uint64_t seed);

// n_star x n_samples: flush(flush(mean[i]) + flush(lz[i, j])).
std::vector<float> gp_sample_y_add_mean(std::span<const float> mean, std::span<const float> lz, std::int64_t n_star,
                                        std::int64_t n_samples);

}  // namespace deruzo::gaussian_process::checks
