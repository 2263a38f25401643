#pragma once
// The products of one Householder reflector on a block of rows, in one walk over them: the
// rank-1 update of the reflector already formed (X − w·uᵀ) and the slice chains of the next
// one (its vector times the updated rows, one chain per slice). They are the two products
// of the sliced Householder QR; each column of a chain is a flushed fused chain in row
// order, as the engine's in-order chains, but the rows of a reflector change between two
// products, so the pair runs here on the rows where they live instead of through packed
// operands.
#include <cstdint>

namespace deruzo::gemm::host {

// Widest block of columns one call takes.
inline constexpr std::int64_t kReflectorCols = 32;

// x: rows × cols (row stride ldx >= cols), cols in [1, kReflectorCols], rows >= 0.
//   Update (negu set): row i becomes x[i][j] = flush(fma(negu[j], flush(w[i]), flush(x[i][j])))
//     for every column j (negu holds cols values, w one per row); without it x is only read.
//   Chains (v set): the rows fall into slices of `slice` rows from row 0 (the last may be
//     shorter); slice s writes t[s·ldt + j] = z, where z starts at +0.0 and takes
//     z = flush(fma(y, flush(v[i]), z)) for the rows i of the slice in order, y = flush of
//     row i's value after the update. Exactly cols values per slice are written.
//   Tap (tap set): tap[i] = flush of x[i][0] after the update.
//   x_flushed: the caller knows every x value is flushed already (stored so by an earlier
//     update); the update with chains then reads them without the flush, the same values.
// Both vector widths give the same bits; the caller's floating-point mode applies, and the
// caller's MXCSR (status flags included) is unchanged on return.
struct ReflectorRows {
  float* x = nullptr;
  std::int64_t ldx = 0, rows = 0, cols = 0;
  const float* negu = nullptr;
  const float* w = nullptr;
  const float* v = nullptr;
  float* t = nullptr;
  std::int64_t ldt = 0, slice = 512;
  float* tap = nullptr;
  bool x_flushed = false;
};

void reflector_rows(const ReflectorRows& job);

namespace reflector_detail {
// The 16-lane form (gemm_reflector_wide.cpp); callers go through reflector_rows. Not exact:
// the chain steps are not flushed (see reflector_rows).
void reflector_rows_wide(const ReflectorRows& job, bool exact);
}  // namespace reflector_detail

}  // namespace deruzo::gemm::host
