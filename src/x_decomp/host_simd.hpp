#pragma once
// Vectorised bodies of the host executor: the matrix-vector rows, squared distances, LU rows.
// (The GEMM itself runs on the packed engine of gemm/host/gemm_engine.hpp.)
#include <cstdint>
#include <vector>

namespace deruzo::x_decomp::host_simd {

// y[r] = the flushed fused chain of row r of A (m × k row-major) with x (k values), in
// 4096-blocks added in block order, for r in [256·t, min(256·t + 256, m)).
void rowdot_task(std::int64_t t, const float* A, const float* x, float* y, std::int64_t m, std::int64_t k);

inline constexpr std::int64_t kBlock = 4096;   // inner indices per fused chain
inline constexpr std::int64_t kRowdotRows = 256;

}  // namespace deruzo::x_decomp::host_simd

namespace deruzo::x_decomp::host_simd {

// B (n × d row-major) flushed and packed by blocks of 16 rows: block jb holds, for each
// feature k, the 16 values of rows 16·jb .. 16·jb+15 (zeros past n) at (jb·d + k)·16.
// max(d·16·ceil(n/16), 1) cells.
std::vector<float> sqdist_prepare(const float* b, std::int64_t n, std::int64_t d);

// The row tiles t0 .. t1-1 (rows 4t .. 4t+3 of A, m × d) against all n rows of B (packed by
// sqdist_prepare): each cell of out (m × n) is the flushed fused sum of flushed squared
// differences over the features in ascending order. Writes only cells inside out.
void sqdist_tiles(std::int64_t t0, std::int64_t t1, const float* a, const float* packed, float* out, std::int64_t m,
                  std::int64_t n, std::int64_t d);

}  // namespace deruzo::x_decomp::host_simd

namespace deruzo::x_decomp::host_simd {

// Eliminates column k from rows [r0, r1) of the n × n matrix a with row k: multiplier
// m = flush(flush(a[r][k]) / flush(pivot)) (+0 for a zero pivot) stored in a[r][k], then
// a[r][j] = flush(fma(-m, flush(a[k][j]), flush(a[r][j]))) for j > k.
void lu_rows(float* a, std::int64_t n, std::int64_t k, std::int64_t r0, std::int64_t r1, float pivot);

}  // namespace deruzo::x_decomp::host_simd
