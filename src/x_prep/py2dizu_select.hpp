#pragma once
// Column compaction into packed areas, and clipped absolute correlations of a covariance.
#include <algorithm>
#include <cmath>

#include "x_prep/common.hpp"
#include "x_prep/py2dizu.hpp"

namespace deruzo::x_prep::py2dizu {

// Op 208 (slots: P2vSelSlots), item = chunk ch = i mod chunks of column col = i div chunks,
// rows [ch·chunk, min(ch·chunk + chunk, rows)) of the matrix. Mode 0 copies the bits of
// every non-NaN value, otherwise writes the row index of every value above +0; the entries
// go, in row order, to out + col·rows + start, the start being the int32 at counts + i.
// The starts keep chunks apart.
inline void p2v_sel_write_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vSelSlots>(p);
  const auto [col, ch] = split(i, rec.chunks);
  const int64_t L = rec.rows;
  const auto [s, e] = block_of(ch, L, rec.chunk);
  int64_t w = int64_t{geti(a, int64_t{rec.counts} + i)} + rec.out + col * L;
  for (int64_t r = s; r < e; ++r) {
    const int64_t k = int64_t{rec.x} + col + r * rec.stride;
    if (std::isnan(a[k])) continue;
    if (rec.mode == 0) {
      copy_bits(a, w++, k);
    } else if (geti(a, k) > 0) {
      seti(a, w++, static_cast<int32_t>(r));
    }
  }
}

// The slots of an op 211 record, p0 first.
struct P2vAbscorrCellSlots {
  std::int32_t cov;  // the m × m covariance
  std::int32_t dim;  // m
  std::int32_t out;  // the cells out
};

// Op 211 (slots: P2vAbscorrCellSlots), item = cell (r, c) = split(i, m = dim) of the m × m
// covariance: 0 on the diagonal, else |M[r][c]| / sqrt(M[r][r]·M[c][c]) clipped to
// [1e-6, 1], and 1e-6 where that is undefined; at out + i. The root is the IEEE one: a
// subnormal product of two positive variances still has a root.
inline void p2v_abscorr_cell_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<P2vAbscorrCellSlots>(p);
  const int64_t m = rec.dim;
  const auto [r, c] = split(i, m);
  const int64_t base = rec.cov;
  float out = 0.0f;
  if (r != c) {
    constexpr float kFloor = 1e-6f;
    out = kFloor;
    const float vr = flush(a[base + r * m + r]), vc = flush(a[base + c * m + c]);
    if (vr > 0.0f && vc > 0.0f) {
      const float prod = vr * vc;
      if (prod > 0.0f) {
        const float q = flush(a[base + r * m + c]) / std::sqrt(prod);
        if (!std::isnan(q)) out = std::max(std::min(std::fabs(q), 1.0f), kFloor);
      }
    }
  }
  a[int64_t{rec.out} + i] = out;
}

}  // namespace deruzo::x_prep::py2dizu
