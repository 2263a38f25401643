#pragma once
// Class × category histograms of a code matrix in row blocks (part pass and block-order
// fold), the dense expansion of CSR rows, and the maximum-|x| scale from the blocked column
// partials. Codes are flushed values truncated toward zero; NaN and out-of-range values are
// never valid codes.
#include <cmath>

#include "x_prep/blocked/col_stats.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::blocked::categorical {

// Op 133, item i = b·C + c (C = p2): the K·E histogram at p8 + i·K·E (K = p4, E = p6) of
// block b (R = p9 rows per block) of column c of the N = p1-row code matrix at p0: rows whose
// code lies in [0, min(n_cat[c], E)) (n_cat at p5) and whose label (p3) lies in [0, K) add 1,
// or their weight at p7 + r when p7 >= 0, to cell k·E + e. Codes at or past E have no cell
// and are skipped, so an item never writes past its own K·E cells.
inline void cat_hpart_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t C = p[2], K = p[4], E = p[6];
  const auto [b, c] = split(i, C);
  float* H = a + int64_t{p[8]} + i * K * E;
  if (K * E > 0)
    for (int64_t t = 0; t < K * E; ++t) H[t] = 0.0f;
  const int64_t m = fcode(a[int64_t{p[5]} + c]);
  const int64_t lim = m < E ? m : E;
  const auto [r0, r1] = block_of(b, p[1], p[9]);
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t e = fcode(a[int64_t{p[0]} + r * C + c]);
    if (e < 0 || e >= lim) continue;
    const int64_t k = fcode(a[int64_t{p[3]} + r]);
    if (k < 0 || k >= K) continue;
    float& h = H[k * E + e];
    h = flush(flush(h) + (p[7] < 0 ? 1.0f : flush(a[int64_t{p[7]} + r])));
  }
}

// Op 134, item i = (c·K + k)·E + e (C = p2, K = p3, E = p5): the B = p1 block histograms at
// p0 (blocks C·K·E cells apart) added in block order to p7 + i, as int64 counts when p6 < 0
// and as float sums otherwise; nothing is written when e is not below n_cat[c] (at p4).
inline void cat_hfold_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t C = p[2], K = p[3], E = p[5];
  const auto [q, e] = split(i, E);
  const int64_t c = split(q, K).first;
  if (!(e < fcode(a[int64_t{p[4]} + c]))) return;
  const int64_t stride = C * K * E;
  float acc = 0.0f;
  std::uint64_t count = 0;  // wraps instead of overflowing on nonsense cells
  for (int64_t b = 0; b < p[1]; ++b) {
    const float x = flush(a[int64_t{p[0]} + i + b * stride]);
    if (p[6] >= 0)
      acc = flush(flush(acc) + x);
    else
      count += static_cast<std::uint64_t>(code_of(x));
  }
  if (p[6] < 0) acc = static_cast<float>(static_cast<int64_t>(count));
  a[int64_t{p[7]} + i] = flush(acc);
}

// Op 164, item = CSR row i: the C = p3 cells at p4 + i·C zeroed, then every entry k of the row
// (int32 row starts at p0, int32 columns at p1, values at p2) whose column lies in [0, C)
// added into its cell in storage order. A start at or past the next row's start leaves the
// row zero.
inline void csr_dense_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t C = p[3];
  float* row = a + int64_t{p[4]} + i * C;
  for (int64_t j = 0; j < C; ++j) row[j] = 0.0f;
  const int64_t s = geti(a, int64_t{p[0]} + i), t = geti(a, int64_t{p[0]} + i + 1);
  for (int64_t k = s; k < t; ++k) {
    const int64_t j = geti(a, int64_t{p[1]} + k);
    if (j < 0 || j >= C) continue;
    row[j] = flush(flush(row[j]) + flush(a[int64_t{p[2]} + k]));
  }
}

// Op 128, item = column c: the largest of the nb = p1 block maxima |x| (table 4 of op 124's
// partials at p0, C = p2 columns) at p3 + c, +0 when none is positive (NaN cells never win);
// the scale at p4 + c: that maximum, or 1 below 1.1920929e-6.
inline void maxabs_scale_unit(int64_t c, float* a, const int32_t* p) {
  const int64_t nb = p[1], C = p[2];
  float m = 0.0f;
  for (int64_t k = 0; k < nb; ++k) {
    const float v = flush(a[int64_t{p[0]} + 4 * nb * C + k * C + c]);
    if (v > m) m = v;
  }
  a[int64_t{p[3]} + c] = flush(m);
  const float s = flush(a[int64_t{p[3]} + c]);
  a[int64_t{p[4]} + c] = flush(s < 1.1920929e-6f ? 1.0f : s);
}

}  // namespace deruzo::x_prep::blocked::categorical
