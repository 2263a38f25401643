#pragma once
// The cross-fitted target encoder: per-fold global statistics, rows grouped by category
// (in one item per column or in row chunks), the per-category encodings and the
// transform. Every sum runs through the 256-lane fold with a fixed position per value,
// so results do not depend on the worker count or on which grouping built the lists.
#include <cstdint>

#include "x_prep/common.hpp"
#include "x_prep/idn_fold.hpp"

namespace deruzo::x_prep::target {

// Op 20, item (fold f, component c) = split(i, M = p2): mean and population variance of
// Y (p0, N = p1 rows × M) over the rows whose fold code (p3 + r) is not f, each row at
// lane position r; written at p4 + 2i and p4 + 2i + 1 (both +0 without rows).
void te_global_lt(int64_t i, float* a, const int32_t* p);

// Op 108, item = column j: counting sort of the N = p1 rows by code (p0 + j + r·p2) into
// K + 1 int32 starts at p4 + j·(K + 1) and int32 rows at p5 + j·N (K = p3); codes
// outside [0, K) are left out.
void te_bucket_unit(int64_t i, float* a, const int32_t* p);

// Op 115, item (column j, chunk k) = split(i, E = p4): the K = p3 int32 counts of the
// chunk's codes at p5 + i·K (cleared first).
void te_hist_unit(int64_t i, float* a, const int32_t* p);

// Op 118, item (column j, chunk k): each row of the chunk with a code g in [0, K) goes to
// bucket row p7 + j·N + start(g) + cursor(g), starts at p6, cursors at p5 + i·K.
void te_hscatter_unit(int64_t i, float* a, const int32_t* p);

// Op 21, item i = ((f·C + j)·K + k)·M + c: the encoding of one cell (skipped when k is
// at or past the column's category count), from the bucket table (p11 > 0, gathered
// buffer when p13 > 0) or from a scan of the code matrix.
void te_enc_lt(int64_t i, float* a, const int32_t* p);

// Op 22, item i = (r·C + j)·M + c: the encoding of the row's code under its fold (or the
// constant fold p8 when p4 < 0). A negative, NaN or >= K code takes the global mean of
// (f, c); a negative or NaN per-row fold code writes NaN and reads no table.
void te_apply_unit(int64_t i, float* a, const int32_t* p);

// Statistics of one category's out-of-fold rows: count, sum and, under automatic
// smoothing, the category mean and the sum of squared deviations (+0 otherwise).
struct CatStats {
  int64_t n;
  float S;
  float mean;
  float SS;
};

// Automatic smoothing: a negative or NaN smoothing value.
inline bool automatic(float s) { return !(flush(s) >= 0.0f); }

// The category whose rows are listed at positions start..end-1 (row_at(q) gives the row).
// With a gathered buffer (gfold >= 0) the fold codes and targets are read at gfold + q and
// gtarget + q; otherwise at folds + r and Y + r·M + c. Row position q - start picks the lane.
template <class RowAt>
CatStats te_enc_lt_fold(const float* a, RowAt row_at, int64_t gfold, int64_t gtarget, int64_t Y, float s,
                        int64_t M, int64_t c, int64_t folds, int64_t start, int64_t end, int64_t f) {
  idn_fold::Lanes lanes;
  int64_t n = 0;
  const auto fold_of = [&](int64_t q, int64_t r) { return fcode(gfold >= 0 ? a[gfold + q] : a[folds + r]); };
  const auto y_of = [&](int64_t q, int64_t r) { return gfold >= 0 ? a[gtarget + q] : a[Y + r * M + c]; };
  for (int64_t q = start; q < end; ++q) {
    const int64_t r = row_at(q);
    if (fold_of(q, r) == f) continue;
    lanes.add(q - start, y_of(q, r));
    ++n;
  }
  CatStats st{n, lanes.sum(), 0.0f, 0.0f};
  if (automatic(s) && n > 0) {
    const float mean = flush(flush(st.S) / static_cast<float>(n));
    lanes.reset();
    for (int64_t q = start; q < end; ++q) {
      const int64_t r = row_at(q);
      if (fold_of(q, r) == f) continue;
      const float d = flush(flush(y_of(q, r)) - mean);
      lanes.add(q - start, d * d);
    }
    st.mean = mean;
    st.SS = lanes.sum();
  }
  return st;
}

// The encoding rule: fixed smoothing (S + s·mean_g) / (n + s), or the automatic mix of
// the category and global means by n·var_g / (n·var_g + var_k).
inline float te_encode(const CatStats& st, float mean_g, float var_g, float s) {
  mean_g = flush(mean_g);
  var_g = flush(var_g);
  s = flush(s);
  const float nf = flush(static_cast<float>(st.n));
  const float nv = flush(nf * var_g);
  float enc;
  if (!automatic(s)) {
    const float num = flush(flush(st.S) + flush(mean_g * s));
    const float den = flush(nf + s);
    enc = den > 0.0f ? flush(num / den) : mean_g;
  } else if (st.n <= 0) {
    enc = mean_g;
  } else {
    const float var_k = flush(flush(st.SS) / nf);
    const float t = flush(nv + var_k);
    if (!(t > 0.0f)) {
      enc = mean_g;
    } else {
      const float lam = flush(nv / t);
      const float w = flush(1.0f - lam);
      enc = flush(flush(st.mean * lam) + flush(w * mean_g));
    }
  }
  return flush(enc);
}

}  // namespace deruzo::x_prep::target
