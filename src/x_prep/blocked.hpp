#pragma once
// The interpreter's own mark, count, compaction, gather, scatter and layout units.
// Compaction runs count (136, 159) -> scan (op 121) -> list (137, 160), every pass a set of
// independent blocks, so the lists do not depend on the worker count.
#include <atomic>
#include <cmath>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::blocked {

// Several items may mark the same cell at once; relaxed atomic stores of the same value
// make that well defined.
inline void mark(float* a, int64_t k) {
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(a + k)).store(1, std::memory_order_relaxed);
}

// Op 135, item = sparse row i: int32 1 at p3 + i·p2 + j for each stored column j =
// code(flush(p0 + k)) >= 0, k in [start(i), start(i + 1)) from the int32 starts at p1.
inline void csr_mark_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t s = geti(a, int64_t{p[1]} + i), e = geti(a, int64_t{p[1]} + i + 1);
  for (int64_t k = s; k < e; ++k) {
    const int64_t j = fcode(a[int64_t{p[0]} + k]);
    if (j >= 0) mark(a, int64_t{p[3]} + i * p[2] + j);
  }
}

// Selection of ops 136 and 137: the tested value (not flushed) compared with 0.0 by the
// processor; NaN is non-zero. p4 != 0 selects non-zero rows, p4 = 0 zero rows. The
// parameters are held in locals: stores into the arena may alias the record.
struct RowTest {
  const float* col;
  int64_t stride;
  bool want_nonzero;
  RowTest(const float* a, const int32_t* p) : col(a + int64_t{p[0]} + p[3]), stride(p[2]), want_nonzero(p[4] != 0) {}
  bool operator()(int64_t r) const {
    const float x = col[r * stride];
    return (x != 0.0f) == want_nonzero;  // x != 0 holds for NaN as well
  }
};

// Op 136, item = block i of N = p1 rows, B = p5: selected rows as an int32 at p6 + i.
inline void mask_count_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[5]);
  const RowTest selected(a, p);
  int32_t count = 0;
  for (int64_t r = b; r < e; ++r) count += selected(r) ? 1 : 0;
  seti(a, int64_t{p[6]} + i, count);
}

// Op 137, same blocks: the selected rows as int32 at p7 + position, from the block's start at p6 + i.
inline void mask_rows_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[5]);
  if (b >= e) return;
  const RowTest selected(a, p);
  int64_t pos = geti(a, int64_t{p[6]} + i);
  float* const list = a + p[7];
  for (int64_t r = b; r < e; ++r)
    if (selected(r)) seti(list, pos++, static_cast<int32_t>(r));
}

// Op 157: all-zero bits at p0 + i.
inline void zero_fill_unit(int64_t i, float* a, const int32_t* p) { seti(a, int64_t{p[0]} + i, 0); }

// Op 158, item = cell i of a code matrix with C = p2 columns: valid integral codes
// 0 <= t < K = p3 mark p4 + j·K + t, anything else marks column j's invalid flag at p5 + j.
inline void cat_mark_unit(int64_t i, float* a, const int32_t* p) {
  const auto [q, j] = split(i, p[2]);
  (void)q;
  std::uint32_t b = getu(a, int64_t{p[0]} + i);
  if (b == 0x80000000u) b = 0;
  const int64_t t = code_of(std::bit_cast<float>(b));
  const float K = static_cast<float>(p[3]);
  const bool valid = b < std::bit_cast<std::uint32_t>(K) && t != INT64_MIN &&
                     b == std::bit_cast<std::uint32_t>(static_cast<float>(t));
  if (valid)
    mark(a, int64_t{p[4]} + j * p[3] + t);
  else
    mark(a, int64_t{p[5]} + j);
}

// Op 159, item = block i of N = p1 int32 marks at p0, B = p2: the non-zero marks as an int32 at p3 + i.
inline void mark_count_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[2]);
  int32_t count = 0;
  for (int64_t k = b; k < e; ++k) count += geti(a, int64_t{p[0]} + k) != 0 ? 1 : 0;
  seti(a, int64_t{p[3]} + i, count);
}

// Op 160, same blocks: float32(k), flushed, for every marked position k, written at
// p4 + position from the block's int32 start at p3 + i.
inline void mark_index_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[2]);
  if (b >= e) return;
  int64_t pos = geti(a, int64_t{p[3]} + i);
  for (int64_t k = b; k < e; ++k)
    if (geti(a, int64_t{p[0]} + k) != 0) a[int64_t{p[4]} + pos++] = flush(static_cast<float>(k));
}

// Op 163, item = column i of R = p1 rows (stride p2) at p0: -1.0 at p3 + i when a flushed
// value is non-zero or NaN, else +0.0.
inline void col_any_unit(int64_t i, float* a, const int32_t* p) {
  bool any = false;
  for (int64_t r = 0; r < p[1] && !any; ++r) {
    const float x = flush(a[int64_t{p[0]} + i + r * p[2]]);
    any = x != 0.0f;
  }
  a[int64_t{p[3]} + i] = any ? -1.0f : 0.0f;
}

// Op 138, item = output cell (q, j) = split(i, C = p5): for q below the listed-row count
// code(flush(p3)), the bits of source (int32 row at p2 + q, column code(flush(p4 + j)))
// of the matrix at p0 (stride p1) go to p6 + i.
inline void gather_sub_unit(int64_t i, float* a, const int32_t* p) {
  const auto [q, j] = split(i, p[5]);
  const int64_t m = fcode(a[p[3]]);
  if (q >= m) return;
  const int64_t r = geti(a, int64_t{p[2]} + q);
  const int64_t c = fcode(a[int64_t{p[4]} + j]);
  copy_bits(a, int64_t{p[6]} + i, int64_t{p[0]} + r * p[1] + c);
}

// Op 138 over items [b, e) in order: the cell (q, j) advances without a division per item.
inline void gather_sub_range(int64_t b, int64_t e, float* a, const int32_t* p) {
  const int64_t C = p[5];
  if (C <= 0) {
    for (int64_t i = b; i < e; ++i) gather_sub_unit(i, a, p);
    return;
  }
  auto [q, j] = split(b, C);
  const float* const src = a + p[0];
  const float* const count = a + p[3];
  const float* const cols = a + p[4];
  const int64_t stride = p[1], rows = p[2];
  float* const out = a + p[6];
  for (int64_t i = b; i < e; ++i) {
    // q changes only at a row start and only grows: past the count no later item writes.
    if ((j == 0 || i == b) && q >= fcode(*count)) return;
    const int64_t r = geti(a, rows + q);
    std::memcpy(out + i, src + r * stride + fcode(cols[j]), 4);
    if (++j == C) {
      j = 0;
      ++q;
    }
  }
}

// Op 139, item = list entry i: the value at p4 + i, clipped to [p5, p5 + 1] when p6 != 0
// (comparisons with NaN are false), written at row int32(p2 + i), column p3 of the matrix
// at p0 (stride p1).
inline void scatter_clip_unit(int64_t i, float* a, const int32_t* p) {
  float v = a[int64_t{p[4]} + i];
  if (p[6] != 0) {
    const float lo = a[p[5]], hi = a[int64_t{p[5]} + 1];
    v = lo > v ? lo : v;
    v = hi < v ? hi : v;
  }
  const int64_t r = geti(a, int64_t{p[2]} + i);
  a[int64_t{p[0]} + r * p[1] + p[3]] = v;
}

// Op 140, item = output cell (q, j) = split(i, A + B): left (p0, A = p1) then right (p2, B = p3) at p4 + i.
inline void hconcat_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t A = p[1], B = p[3];
  const auto [q, j] = split(i, A + B);
  const int64_t src = j < A ? int64_t{p[0]} + q * A + j : int64_t{p[2]} + q * B + (j - A);
  copy_bits(a, int64_t{p[4]} + i, src);
}

// Op 141, item = source cell (q, j) = split(i, C = p1): p0 + i to p2 + q·p3 + p4 + j.
inline void place_block_unit(int64_t i, float* a, const int32_t* p) {
  const auto [q, j] = split(i, p[1]);
  copy_bits(a, int64_t{p[2]} + q * p[3] + p[4] + j, int64_t{p[0]} + i);
}

}  // namespace deruzo::x_prep::blocked
