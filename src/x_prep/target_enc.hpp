#pragma once
// The cross-fitted target encoder: per-fold global statistics, rows grouped by category
// (in one item per column or in row chunks), the per-category encodings and the
// transform. Every sum runs through the 256-lane fold with a fixed position per value,
// so results do not depend on the worker count or on which grouping built the lists.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_prep/common.hpp"
#include "x_prep/idn_fold.hpp"

namespace deruzo::x_prep::target {

// The slots of an op 20 record, p0 first.
struct TeGlobalSlots {
  std::int32_t y;           // the targets, N rows × M components
  std::int32_t rows;        // N
  std::int32_t components;  // M
  std::int32_t folds;       // the per-row fold codes (row r at folds + r)
  std::int32_t out;         // mean and variance of item i at out + 2i and out + 2i + 1
};

// Op 20, item (fold f, component c) = split(i, M) (slots: TeGlobalSlots): mean and
// population variance of Y over the rows whose fold code is not f, each row at lane
// position r; written at out + 2i and out + 2i + 1 (both +0 without rows).
void te_global_lt(int64_t i, float* a, const int32_t* p);

// The slots of an op 108 record, p0 first.
struct TeBucketSlots {
  std::int32_t codes;        // the codes (column j, row r at codes + j + r·stride)
  std::int32_t rows;         // N
  std::int32_t stride;       // their row stride
  std::int32_t categories;   // K
  std::int32_t starts;       // the int32 starts (column j at starts + j·(K + 1))
  std::int32_t bucket_rows;  // the int32 rows by category (column j at bucket_rows + j·N)
};

// Op 108, item = column j (slots: TeBucketSlots): counting sort of the N rows by code into
// K + 1 int32 starts and the int32 rows; codes outside [0, K) are left out.
void te_bucket_unit(int64_t i, float* a, const int32_t* p);

// The slots of an op 115 or op 118 record, p0 first: columns of codes in E row chunks.
struct TeChunkSlots {
  std::int32_t codes;        // the codes (column j, row r at codes + j + r·stride)
  std::int32_t rows;         // N
  std::int32_t stride;       // their row stride
  std::int32_t categories;   // K
  std::int32_t chunks;       // E: the row chunks per column
  std::int32_t cursors;      // K int32 per item at cursors + i·K: op 115's counts out, op 118's cursors
  std::int32_t starts;       // op 118: the int32 bucket starts (column j at starts + j·(K + 1))
  std::int32_t bucket_rows;  // op 118: the int32 bucket rows (column j at bucket_rows + j·N)
};

// Op 115, item (column j, chunk k) = split(i, E) (slots: TeChunkSlots): the K int32 counts of
// the chunk's codes at cursors + i·K (cleared first).
void te_hist_unit(int64_t i, float* a, const int32_t* p);

// Op 118, item (column j, chunk k) (slots: TeChunkSlots): each row of the chunk with a code g
// in [0, K) goes to bucket row bucket_rows + j·N + start(g) + cursor(g).
void te_hscatter_unit(int64_t i, float* a, const int32_t* p);

// The slots of an op 21 record, p0 first.
struct TeEncSlots {
  std::int32_t codes;            // the codes, N rows × C columns
  std::int32_t rows;             // N
  std::int32_t cols;             // C
  std::int32_t y;                // the targets, N rows × M components
  std::int32_t components;       // M
  std::int32_t folds;            // the per-row fold codes
  std::int32_t categories;       // K: the category slots per column
  std::int32_t category_counts;  // each column's category count
  std::int32_t global_stats;     // op 20's mean and variance pairs
  std::int32_t smoothing;        // the smoothing cell
  std::int32_t out;              // the encodings (cell i at out + i)
  std::int32_t bucket_starts;    // 1 + op 108's starts (<= 0: the code matrix is scanned)
  std::int32_t bucket_rows;      // op 108's rows
  std::int32_t gathered;         // 1 + the gathered fold codes and targets (<= 0: none)
};

// Op 21, item i = ((f·C + j)·K + k)·M + c (slots: TeEncSlots): the encoding of one cell
// (skipped when k is at or past the column's category count), from the bucket table
// (bucket_starts > 0, gathered buffer when gathered > 0) or from a scan of the code matrix.
void te_enc_lt(int64_t i, float* a, const int32_t* p);

// The slots of an op 22 record, p0 first.
struct TeApplySlots {
  std::int32_t codes;         // the codes, rows × C columns
  std::int32_t unused;        // not read
  std::int32_t cols;          // C
  std::int32_t components;    // M
  std::int32_t folds;         // optional (< 0: the constant fold) per-row fold codes
  std::int32_t encodings;     // op 21's encodings
  std::int32_t categories;    // K
  std::int32_t global_stats;  // op 20's mean and variance pairs
  std::int32_t fold;          // the constant fold
  std::int32_t out;           // the results (item i at out + i)
};

// Op 22, item i = (r·C + j)·M + c (slots: TeApplySlots): the encoding of the row's code under
// its fold (or the constant fold when folds < 0). A negative, NaN or >= K code takes the
// global mean of (f, c); a negative or NaN per-row fold code writes NaN and reads no table.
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
