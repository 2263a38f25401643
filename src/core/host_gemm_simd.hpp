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

// m, n >= 0. With k >= 1, m >= 8 and n <= 7 it computes the transposed product (the few
// columns become rows of the kernel) and transposes back; otherwise the column kernel.
std::vector<float> host_gemm_identical(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                       std::int64_t m, std::int64_t n, std::int64_t k);

// The column kernel: B packed (flushed) into 8-column panels, four rows of A at a time,
// leaf partials folded per row. m*n values of +0.0 when k < 1 (empty when m or n is 0).
// Lists shorter than the dimensions imply abort.
std::vector<float> _host_gemm_cols(std::span<const float> A, std::span<const float> B, std::int64_t op,
                                   std::int64_t m, std::int64_t n, std::int64_t k);

}  // namespace deruzo::core
