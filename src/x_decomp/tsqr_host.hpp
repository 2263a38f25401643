#pragma once
// Tall-skinny QR: row panels of 2048 rows factored in parallel by blocked Householder
// (16-column tiles, 32-column compact-WY blocks), their R factors combined pairwise up a
// tree. One factorization can be kept process-wide for a single later Q formation. All
// arithmetic is float32 with fused multiply-adds and explicit flushing in fixed orders.
#include <cstdint>
#include <mutex>
#include <vector>

namespace deruzo::x_decomp::tsqr_host {

// The process-wide store of the kept factorization (named global "DizuXDecompTsqrHost").
// Its users run without the interpreter lock, so the record carries a mutex that every
// user holds for the whole of a factorization or an application.
struct _TsHost {
  std::mutex lock;
  std::vector<float> w;      // m × c: per panel, vectors below its diagonal, R on and above
  std::vector<float> tiles;  // npan × ntile × 16 × 16 tile factors
  std::vector<float> blocks; // npan × nblk × 32 × 32 block factors
  std::vector<float> r;      // npan × c × c: slot 0 the final R, slot p >= 1 tree vectors
  std::vector<float> tree;   // npan × c tree scalars
  std::int64_t m = 0, c = 0;
  bool kept = false;
};

// Sum over rows r0 .. r1-1 of a[r][ca] · b[r][cb] (row lengths lda, ldb): row r into
// partial r mod 16 by flushed fused steps, then the fixed fold. 0 when r0 >= r1.
float ts_dot_host(const float* a, std::int64_t lda, std::int64_t ca, const float* b, std::int64_t ldb,
                  std::int64_t cb, std::int64_t r0, std::int64_t r1);

// Factors tile t of the panel w (S × c, in place); its 16 × 16 T into tstore and tlocal.
void _ts_panel_host(float* w, std::int64_t S, std::int64_t c, std::int64_t t, float* tstore, float* tlocal);

// QR of the 2c × c stack [rt; rb] of two upper triangles: R into rt, the lower part of the
// reflectors into rb's upper triangle, their scales into tau (c).
void ts_combine_host(float* rt, float* rb, float* tau, std::int64_t c);

// Applies one combination's orthogonal factor to [ct; cb] (each c × k), cb zeroed first.
void ts_capply_host(float* ct, float* cb, const float* vb, const float* tau, std::int64_t c, std::int64_t k);

// r ((d + nrhs)²) = the R of [a | b] (m × d, m × nrhs; b unread when nrhs = 0). Drops
// any kept factorization first; keeps this one when keep. The caller guarantees
// 1 <= d, d + nrhs <= 512, m >= d + nrhs. Never refuses.
void ts_factor_host(const float* a, const float* b, float* r, std::int64_t m, std::int64_t d, std::int64_t nrhs,
                    bool keep);

// out (m × k) = Q · C for the kept factorization of shape m × c (C c × k, read). Refuses
// "x_decomp tsqr: no kept factorization of this shape (tsqr_r with keep first)" when none
// of that shape is kept; releases the kept factorization whether it succeeds or refuses.
void ts_apply_host(const float* cm, float* out, std::int64_t m, std::int64_t c, std::int64_t k);

// Releases the kept factorization; harmless when none is kept.
void ts_free_host();

// Orthonormalises the columns of x (m × n, 1 <= n <= 512, m >= n) in place through the
// store, holding it across factor and apply: columns whose guarded R diagonal is 0 come
// out zero. Nothing stays kept.
void ts_orth_host(float* x, std::int64_t m, std::int64_t n);

}  // namespace deruzo::x_decomp::tsqr_host
