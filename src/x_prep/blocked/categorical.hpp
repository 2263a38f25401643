#pragma once
// Class × category histograms of a code matrix in row blocks (part pass and block-order
// fold), the dense expansion of CSR rows, and the maximum-|x| scale from the blocked column
// partials. Codes are flushed values truncated toward zero; NaN and out-of-range values are
// never valid codes.
#include <cmath>

#include "core/record_slots.hpp"
#include "x_prep/blocked/col_stats.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::blocked::categorical {

// The slots of an op 133 record, p0 first.
struct CatHpartSlots {
  std::int32_t x;           // N × C codes, row-major
  std::int32_t rows;        // N
  std::int32_t cols;        // C
  std::int32_t labels;      // one class code per row
  std::int32_t classes;     // K
  std::int32_t n_cat;       // column c's category count at n_cat + c
  std::int32_t max_cats;    // E
  std::int32_t weights;     // row r's weight at weights + r, or negative: counts
  std::int32_t out;         // item i's K·E histogram at out + i·K·E
  std::int32_t block_rows;  // R, rows per block
};

// Op 133, item i = b·C + c (slots: CatHpartSlots): the K·E histogram of block b of column c
// of the code matrix: rows whose code lies in [0, min(n_cat[c], E)) and whose label lies in
// [0, K) add 1, or their weight, to cell k·E + e. Codes at or past E have no cell and are
// skipped, so an item never writes past its own K·E cells.
inline void cat_hpart_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CatHpartSlots>(p);
  const int64_t C = rec.cols, K = rec.classes, E = rec.max_cats;
  const auto [b, c] = split(i, C);
  float* H = a + int64_t{rec.out} + i * K * E;
  if (K * E > 0)
    for (int64_t t = 0; t < K * E; ++t) H[t] = 0.0f;
  const int64_t m = fcode(a[int64_t{rec.n_cat} + c]);
  const int64_t lim = m < E ? m : E;
  const auto [r0, r1] = block_of(b, rec.rows, rec.block_rows);
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t e = fcode(a[int64_t{rec.x} + r * C + c]);
    if (e < 0 || e >= lim) continue;
    const int64_t k = fcode(a[int64_t{rec.labels} + r]);
    if (k < 0 || k >= K) continue;
    float& h = H[k * E + e];
    h = flush(flush(h) + (rec.weights < 0 ? 1.0f : flush(a[int64_t{rec.weights} + r])));
  }
}

// The slots of an op 134 record, p0 first.
struct CatHfoldSlots {
  std::int32_t partials;  // B block histograms, C·K·E cells apart
  std::int32_t blocks;    // B
  std::int32_t cols;      // C
  std::int32_t classes;   // K
  std::int32_t n_cat;     // column c's category count at n_cat + c
  std::int32_t max_cats;  // E
  std::int32_t weighted;  // negative: int64 counts, else float sums
  std::int32_t out;       // item i at out + i
};

// Op 134, item i = (c·K + k)·E + e (slots: CatHfoldSlots): the block histograms added in
// block order, as int64 counts or as float sums; nothing is written when e is not below
// n_cat[c].
inline void cat_hfold_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CatHfoldSlots>(p);
  const int64_t C = rec.cols, K = rec.classes, E = rec.max_cats;
  const auto [q, e] = split(i, E);
  const int64_t c = split(q, K).first;
  if (!(e < fcode(a[int64_t{rec.n_cat} + c]))) return;
  const int64_t stride = C * K * E;
  float acc = 0.0f;
  std::uint64_t count = 0;  // wraps instead of overflowing on nonsense cells
  for (int64_t b = 0; b < rec.blocks; ++b) {
    const float x = flush(a[int64_t{rec.partials} + i + b * stride]);
    if (rec.weighted >= 0)
      acc = flush(flush(acc) + x);
    else
      count += static_cast<std::uint64_t>(code_of(x));
  }
  if (rec.weighted < 0) acc = static_cast<float>(static_cast<int64_t>(count));
  a[int64_t{rec.out} + i] = flush(acc);
}

// The slots of an op 164 record, p0 first.
struct CsrDenseSlots {
  std::int32_t starts;   // int32 row starts
  std::int32_t columns;  // int32 columns
  std::int32_t values;
  std::int32_t cols;     // C
  std::int32_t out;      // row i's C cells at out + i·C
};

// Op 164, item = CSR row i (slots: CsrDenseSlots): the C cells of row i zeroed, then every
// entry k of the row whose column lies in [0, C) added into its cell in storage order. A
// start at or past the next row's start leaves the row zero.
inline void csr_dense_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CsrDenseSlots>(p);
  const int64_t C = rec.cols;
  float* row = a + int64_t{rec.out} + i * C;
  for (int64_t j = 0; j < C; ++j) row[j] = 0.0f;
  const int64_t s = geti(a, int64_t{rec.starts} + i), t = geti(a, int64_t{rec.starts} + i + 1);
  for (int64_t k = s; k < t; ++k) {
    const int64_t j = geti(a, int64_t{rec.columns} + k);
    if (j < 0 || j >= C) continue;
    row[j] = flush(flush(row[j]) + flush(a[int64_t{rec.values} + k]));
  }
}

// The slots of an op 128 record, p0 first.
struct MaxabsScaleSlots {
  std::int32_t partials;    // op 124's partials
  std::int32_t blocks;      // nb
  std::int32_t cols;        // C
  std::int32_t maxabs_out;  // column c's maximum at maxabs_out + c
  std::int32_t scale_out;   // column c's scale at scale_out + c
};

// Op 128, item = column c (slots: MaxabsScaleSlots): the largest of the block maxima |x|
// (table 4 of op 124's partials), +0 when none is positive (NaN cells never win); the
// scale: that maximum, or 1 below 1.1920929e-6.
inline void maxabs_scale_unit(int64_t c, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MaxabsScaleSlots>(p);
  const int64_t nb = rec.blocks, C = rec.cols;
  float m = 0.0f;
  for (int64_t k = 0; k < nb; ++k) {
    const float v = flush(a[int64_t{rec.partials} + 4 * nb * C + k * C + c]);
    if (v > m) m = v;
  }
  a[int64_t{rec.maxabs_out} + c] = flush(m);
  const float s = flush(a[int64_t{rec.maxabs_out} + c]);
  a[int64_t{rec.scale_out} + c] = flush(s < 1.1920929e-6f ? 1.0f : s);
}

}  // namespace deruzo::x_prep::blocked::categorical
