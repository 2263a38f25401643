#pragma once
// The joint posterior of a fitted regression over query rows.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gaussian_process/host/gpr_oracle.hpp"

namespace deruzo::gaussian_process::host {

// (mean, cov): mean = K*^T dual (n_star), cov = K(X*, X*) - V^T V (n_star x n_star, exactly
// symmetric, not clamped) with K* = k(xtrain, xstar) and V = L^-1 K*. xtrain n_train x
// n_features, l n_train x n_train, dual n_train (callers size them). Refuses, in order: a
// failed fit (info != 0), n_star < 1, invalid query rows ("X_star"), the kernel-matrix
// refusals. The products use the standard-leaf GEMM; results do not depend on the workers.
std::pair<std::vector<float>, std::vector<float>> gpr_host_predict_cov(
    std::span<const float> xtrain, std::span<const float> l, std::span<const float> dual, std::int64_t n_train,
    std::int64_t n_features, const GPHostKernelSpec& spec, std::int64_t info, std::span<const float> xstar,
    std::int64_t n_star);

// n_star x n_samples posterior draws: mean + L* Z, with L* the factor of the posterior
// covariance plus 2^-20 I and Z the seeded standard normals. Refuses, in order: a failed fit,
// n_star < 1, n_samples < 1, invalid query rows, the kernel-matrix refusals, a non-finite
// covariance, a covariance that does not factor. Equal seeds and inputs give equal bits.
std::vector<float> gpr_host_sample_y(std::span<const float> xtrain, std::span<const float> l,
                                     std::span<const float> dual, std::int64_t n_train, std::int64_t n_features,
                                     const GPHostKernelSpec& spec, std::int64_t info, std::span<const float> xstar,
                                     std::int64_t n_star, std::int64_t n_samples, std::uint64_t seed);

}  // namespace deruzo::gaussian_process::host
