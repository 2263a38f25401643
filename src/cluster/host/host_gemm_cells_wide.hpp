#pragma once
// Internal: the 16-lane form of a leaf row of host_gemm_oracle (host_gemm_cells_wide.cpp),
// for hosts where core::wide_kernels() holds. Not a public interface.
#include <cstdint>

namespace deruzo::cluster::host {

// acc[j] (j < n) = the flushed fma chain flush(fma(flush(A(i, p)), flush(B[p·n + j]), acc))
// over p in [lo, hi), from +0, with A(i, p) = A[p·m + i] for op 2, else A[i·K + p].
void wide_leaf_row(const float* A, const float* B, std::int64_t op, std::int64_t m, std::int64_t n, std::int64_t K,
                   std::int64_t i, std::int64_t lo, std::int64_t hi, float* acc);

}  // namespace deruzo::cluster::host
