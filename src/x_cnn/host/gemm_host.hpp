#pragma once
// The float32 product of the convolutional layers: C = op(A)·op(B), every element the
// reproducible chain-and-fold value of the system's GEMM (gemm/host/gemm_host_rows.hpp).
#include <cstdint>

#include "gemm/host/gemm_host_rows.hpp"

namespace deruzo::x_cnn::host::gemm_host {

// op 0: A m×k, B k×n; op 1: A m×k, B n×k (C = A·Bᵀ); op 2: A k×m, B k×n (C = Aᵀ·B);
// any other op reads as 0. m or n < 1 writes nothing; k < 1 fills C (m×n) with +0.0.
// C is overwritten, never accumulated. `tasks` and `mode` are accepted for callers that
// pass them; the engine chooses its own split (same bits).
// C may overlap A or B as gemm_host_rows_into allows: with m >= 5 (gemm_reads_first) over
// either, with the bits of the call with C apart at every worker count; with m <= 4 over A
// likewise, and over B only under the one-worker scope (core/placement.hpp), with the bits
// of the small-m path's serial order.
void gemm_host_into(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m, std::int64_t n,
                    std::int64_t k, std::int64_t tasks = 0, std::int64_t mode = -1);

// True when gemm_host_into with k >= 1 reads all of A and B before its first store to C.
inline bool gemm_reads_first(std::int64_t m) { return gemm::host::ghr_reads_first(m); }

}  // namespace deruzo::x_cnn::host::gemm_host
