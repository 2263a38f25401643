#pragma once
// The estimators' single-threaded vectorised GEMM for the IDENTICAL numeric mode: every
// element has the GEMM oracle's bits (leaves of the standard leaf length of k, flushed
// fused chains from +0.0, the balanced pairwise tree; gemm/host/gemm_oracle.hpp).
// Op 0: A (m x k) * B (k x n); 1: A * B^T, B stored n x k; 2: A^T * B, A stored k x m;
// any other op reads as 0. C is m x n row-major. Runs on the calling thread; never refuses.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::core {

// m, n >= 0. Runs on the packed GEMM engine with the oracle's policy (which takes the
// transposed product itself where that needs fewer register tiles).
std::vector<float> host_gemm_identical(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                       std::int64_t m, std::int64_t n, std::int64_t k);

// The same product under its historical name. m*n values of +0.0 when k < 1 (empty when m
// or n is 0). Lists shorter than the dimensions imply abort.
std::vector<float> _host_gemm_cols(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                   std::int64_t m, std::int64_t n, std::int64_t k);

}  // namespace deruzo::core
