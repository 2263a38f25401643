#pragma once
// Internal: the 16-lane form of the column kernel's leaf (host_gemm_simd_wide.cpp), for
// hosts where core::wide_kernels() holds. Not a public interface.
#include <cstdint>

namespace deruzo::core {

// Leaf partials over positions [lo, hi) of rows i0 .. i0 + rows − 1 (rows <= 4) against two
// packed 8-column panels (bq0, bq1: position p at p·8): out0[r] and out1[r] (8 floats each)
// get flush of the chain flush(fma(flush(A(i, p)), b, acc)) from +0, A(i, p) = A[p·m + i]
// for op 2, else A[i·k + p]. bq1 may repeat bq0 when there is no second panel.
void wide_cols_leaf(const float* A, std::int64_t op, std::int64_t m, std::int64_t k, std::int64_t i0, int rows,
                    const float* bq0, const float* bq1, std::int64_t lo, std::int64_t hi, float* const* out0,
                    float* const* out1);

}  // namespace deruzo::core
