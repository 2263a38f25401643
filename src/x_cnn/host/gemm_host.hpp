#pragma once
// The float32 product of the convolutional layers: C = op(A)·op(B), every element the
// reproducible chain-and-fold value of the system's GEMM (gemm/host/gemm_host_rows.hpp).
#include <cstdint>

namespace deruzo::x_cnn::host::gemm_host {

// op 0: A m×k, B k×n; op 1: A m×k, B n×k (C = A·Bᵀ); op 2: A k×m, B k×n (C = Aᵀ·B);
// any other op reads as 0. m or n < 1 writes nothing; k < 1 fills C (m×n) with +0.0.
// C is overwritten, never accumulated, and must not overlap A or B. `tasks` and `mode`
// are accepted for callers that pass them; the engine chooses its own split (same bits).
void gemm_host_into(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m, std::int64_t n,
                    std::int64_t k, std::int64_t tasks = 0, std::int64_t mode = -1);

}  // namespace deruzo::x_cnn::host::gemm_host
