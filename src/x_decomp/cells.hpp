#pragma once
// Per-row and per-item cells of the decomposition layer: distance rows of the non-squared
// metrics, k-smallest selection of a row, the sign of an item's largest-magnitude entry.
#include <cstdint>

namespace deruzo::x_decomp::cells {

// Distance between rows x and y (d features each) for metric 1 (Manhattan), 2 (Chebyshev),
// 3 (Minkowski with exponent p), 4 (cosine, within [0, 2]) or any larger code (the
// Minkowski sum without its root). Inputs and every step flushed; d = 0 gives 0 (cosine 1).
float metric_pair(const float* x, const float* y, std::int64_t d, std::int64_t metric, float p);

// Offers candidate j at distance v to k slots kept ascending (k >= 1): admitted only when
// v < od[k - 1] (so never NaN or +inf, and never a tie with a full list's last slot), then
// moved in from the end past every slot strictly greater, the last slot falling off; equal
// distances keep their arrival order.
template <class Index>
inline void knn_insert(float* od, Index* oi, std::int64_t k, float v, std::int64_t j) {
  if (!(v < od[k - 1])) return;
  std::int64_t s = k - 1;
  while (s > 0 && od[s - 1] > v) {
    od[s] = od[s - 1];
    oi[s] = oi[s - 1];
    --s;
  }
  od[s] = v;
  oi[s] = static_cast<Index>(j);
}

// The k smallest of the `cols` values of one row `r` into od / oi (k slots each): ascending,
// ties in column order (a strict comparison, so -0 and +0 tie), the column numbers as Index;
// free slots +inf and -1. NaN and +inf are never taken; column `skip` is passed over (-1:
// none). k >= 1.
template <class Index>
void knn_select_slots(const float* r, float* od, Index* oi, std::int64_t cols, std::int64_t k, std::int64_t skip);

// Row `row` of out_d / out_i (rows × k) from row `row` of dist (rows × cols): the slots of
// knn_select_slots, column `row` skipped when exclude. k >= 1.
template <class Index>
void knn_select_row(const float* dist, float* out_d, Index* out_i, std::int64_t row, std::int64_t cols,
                    std::int64_t k, bool exclude) {
  knn_select_slots(dist + row * cols, out_d + row * k, out_i + row * k, cols, k, exclude ? row : -1);
}

// -1 when the first flushed entry of largest magnitude (NaN never chosen) is negative,
// else +1; `count` entries at x[0], x[stride], ...
float absmax_sign_item(const float* x, std::int64_t count, std::int64_t stride);

// Lower Cholesky factor of the n × n matrix a in place, serially: each sum a flushed fused
// chain in ascending column order; the upper triangle becomes zeros. A pivot that is not
// positive (zero, negative or NaN) gets the diagonal 1 and the factor goes on. Returns 0,
// or the 1-based column of the first such pivot. Only the lower triangle is read.
float chol_lower(float* a, std::int64_t n);

// Makes the diagonal of the n × n factor r non-negative: a row whose diagonal is negative
// has every sign bit flipped; dsign (n × n) becomes the diagonal matrix of the row signs.
void r_signs(float* r, float* dsign, std::int64_t n);

}  // namespace deruzo::x_decomp::cells

namespace deruzo::x_decomp::cells {

// Triangular solve in place of the columns [c0, c1) of x (n rows, row stride ld) against
// the n × n factor t: mode 0 unit L forward, 1 U backward (dividing), 2 Uᵀ forward
// (dividing), 3 unit Lᵀ backward. A zero diagonal gives +0 instead of dividing.
void trs_tri_cols(const float* t, float* x, std::int64_t n, std::int64_t ld, int mode, std::int64_t c0,
                  std::int64_t c1);

// Serial solve with an LU factor and a float32 row permutation (entries truncated, each in
// [0, n)): x (n × nrhs) from b; w (n × nrhs) is scratch for the transposed solve. NaNs of x
// come out as the default NaN.
void trisolve_serial(const float* lu, const float* perm, const float* b, float* x, float* w, std::int64_t n,
                     std::int64_t nrhs, bool trans);

// Row r of x solving x · u = b for the n × n upper triangle u (rows of b and x n long); b may
// be x itself, as each cell of b is read before that cell of x is written.
void trsm_row(const float* b, const float* u, float* x, std::int64_t r, std::int64_t n);

// Rewrites every NaN of v[0 .. count) as the default NaN 0x7FC00000.
void canonical_nans(float* v, std::int64_t count);

}  // namespace deruzo::x_decomp::cells

namespace deruzo::x_decomp::cells {

// Zeroes r[k][k] of the n × n upper triangle r when, with b the largest flushed |r[i][k]|
// over i <= k, (r[k][k] / b)² <= 2^-32 · Σ_{i<=k} (r[i][k] / b)² (scaled values flushed,
// squares a flushed fused chain in row order). A zero column and NaNs are left alone.
void orth_rank_guard(float* r, std::int64_t n);

}  // namespace deruzo::x_decomp::cells
