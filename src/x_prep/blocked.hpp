#pragma once
// The interpreter's own mark, count, compaction, gather, scatter and layout units.
// Compaction runs count (136, 159) -> scan (op 121) -> list (137, 160), every pass a set of
// independent blocks, so the lists do not depend on the worker count.
#include <atomic>
#include <cmath>

#include "core/record_slots.hpp"
#include "x_prep/common.hpp"
#include "x_prep/prims/col_stats.hpp"

namespace deruzo::x_prep::blocked {

// Several items may mark the same cell at once; relaxed atomic stores of the same value
// make that well defined.
inline void mark(float* a, int64_t k) {
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(a + k)).store(1, std::memory_order_relaxed);
}

// The slots of an op 135 record, p0 first.
struct CsrMarkSlots {
  std::int32_t columns;  // entry k's column code at columns + k
  std::int32_t starts;   // int32 row starts
  std::int32_t stride;   // the marks' row stride
  std::int32_t out;      // the int32 marks
};

// Op 135, item = sparse row i (slots: CsrMarkSlots): int32 1 at out + i·stride + j for each
// stored column j = code(flush(columns + k)) >= 0, k in [start(i), start(i + 1)).
inline void csr_mark_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CsrMarkSlots>(p);
  const int64_t s = geti(a, int64_t{rec.starts} + i), e = geti(a, int64_t{rec.starts} + i + 1);
  for (int64_t k = s; k < e; ++k) {
    const int64_t j = fcode(a[int64_t{rec.columns} + k]);
    if (j >= 0) mark(a, int64_t{rec.out} + i * rec.stride + j);
  }
}

// The slots of an op 136 or 137 record, p0 first.
struct MaskRowsSlots {
  std::int32_t x;        // the matrix
  std::int32_t rows;     // N
  std::int32_t stride;   // its row stride
  std::int32_t column;   // the tested column
  std::int32_t nonzero;  // != 0 selects non-zero rows, 0 zero rows
  std::int32_t block;    // B, rows per block
  std::int32_t counts;   // block i's count (op 136) or start (op 137) at counts + i
  std::int32_t list;     // op 137: the int32 list of selected rows
};

// Selection of ops 136 and 137: the tested value (not flushed) compared with 0.0 by the
// processor; NaN is non-zero.
struct RowTest {
  const float* col;
  int64_t stride;
  bool want_nonzero;
  RowTest(const float* a, const MaskRowsSlots& rec)
      : col(a + int64_t{rec.x} + rec.column), stride(rec.stride), want_nonzero(rec.nonzero != 0) {}
  bool operator()(int64_t r) const {
    const float x = col[r * stride];
    return (x != 0.0f) == want_nonzero;  // x != 0 holds for NaN as well
  }
};

// Op 136, item = block i of N rows (slots: MaskRowsSlots): selected rows as an int32 at
// counts + i.
inline void mask_count_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MaskRowsSlots>(p);
  const auto [b, e] = block_of(i, rec.rows, rec.block);
  const RowTest selected(a, rec);
  int32_t count = 0;
  for (int64_t r = b; r < e; ++r) count += selected(r) ? 1 : 0;
  seti(a, int64_t{rec.counts} + i, count);
}

// Op 137, same blocks (slots: MaskRowsSlots): the selected rows as int32 at list + position,
// from the block's start at counts + i.
inline void mask_rows_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MaskRowsSlots>(p);
  const auto [b, e] = block_of(i, rec.rows, rec.block);
  if (b >= e) return;
  const RowTest selected(a, rec);
  int64_t pos = geti(a, int64_t{rec.counts} + i);
  float* const list = a + rec.list;
  for (int64_t r = b; r < e; ++r)
    if (selected(r)) seti(list, pos++, static_cast<int32_t>(r));
}

// The slots of an op 157 record, p0 first.
struct ZeroFillSlots {
  std::int32_t out;  // element i at out + i
};

// Op 157 (slots: ZeroFillSlots): all-zero bits at out + i.
inline void zero_fill_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ZeroFillSlots>(p);
  seti(a, int64_t{rec.out} + i, 0);
}

// The slots of an op 158 record, p0 first.
struct CatMarkSlots {
  std::int32_t codes;     // the code matrix
  std::int32_t unused;    // not read
  std::int32_t cols;      // C
  std::int32_t max_cats;  // K
  std::int32_t marks;     // column j's code t marks marks + j·K + t
  std::int32_t invalid;   // column j's invalid flag at invalid + j
};

// Op 158, item = cell i of the code matrix (slots: CatMarkSlots): valid integral codes
// 0 <= t < K mark their cell, anything else marks column j's invalid flag.
inline void cat_mark_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CatMarkSlots>(p);
  const auto [q, j] = split(i, rec.cols);
  (void)q;
  std::uint32_t b = getu(a, int64_t{rec.codes} + i);
  if (b == 0x80000000u) b = 0;
  const int64_t t = code_of(std::bit_cast<float>(b));
  const float K = static_cast<float>(rec.max_cats);
  const bool valid = b < std::bit_cast<std::uint32_t>(K) && t != INT64_MIN &&
                     b == std::bit_cast<std::uint32_t>(static_cast<float>(t));
  if (valid)
    mark(a, int64_t{rec.marks} + j * rec.max_cats + t);
  else
    mark(a, int64_t{rec.invalid} + j);
}

// The slots of an op 159 or 160 record, p0 first.
struct MarkListSlots {
  std::int32_t marks;   // N int32 marks
  std::int32_t count;   // N
  std::int32_t block;   // B, marks per block
  std::int32_t counts;  // block i's count (op 159) or start (op 160) at counts + i
  std::int32_t out;     // op 160: the list of marked positions
};

// Op 159, item = block i of the marks (slots: MarkListSlots): the non-zero marks as an int32
// at counts + i.
inline void mark_count_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MarkListSlots>(p);
  const auto [b, e] = block_of(i, rec.count, rec.block);
  int32_t count = 0;
  for (int64_t k = b; k < e; ++k) count += geti(a, int64_t{rec.marks} + k) != 0 ? 1 : 0;
  seti(a, int64_t{rec.counts} + i, count);
}

// Op 160, same blocks (slots: MarkListSlots): float32(k), flushed, for every marked
// position k, written at out + position from the block's int32 start at counts + i.
inline void mark_index_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MarkListSlots>(p);
  const auto [b, e] = block_of(i, rec.count, rec.block);
  if (b >= e) return;
  int64_t pos = geti(a, int64_t{rec.counts} + i);
  for (int64_t k = b; k < e; ++k)
    if (geti(a, int64_t{rec.marks} + k) != 0) a[int64_t{rec.out} + pos++] = flush(static_cast<float>(k));
}

// Op 163, item = column i of X (slots: prims::col_stats::ColumnScanSlots): -1.0 when a
// flushed value is non-zero or NaN, else +0.0.
inline void col_any_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<prims::col_stats::ColumnScanSlots>(p);
  bool any = false;
  for (int64_t r = 0; r < rec.rows && !any; ++r) {
    const float x = flush(a[int64_t{rec.x} + i + r * rec.stride]);
    any = x != 0.0f;
  }
  a[int64_t{rec.out} + i] = any ? -1.0f : 0.0f;
}

// The slots of an op 138 record, p0 first.
struct GatherSubSlots {
  std::int32_t x;          // the source matrix
  std::int32_t stride;     // its row stride
  std::int32_t rows;       // the int32 listed rows
  std::int32_t row_count;  // the listed-row count, one cell
  std::int32_t columns;    // output column j's source column code at columns + j
  std::int32_t cols;       // C
  std::int32_t out;        // cell i at out + i
};

// Op 138, item = output cell (q, j) = split(i, C) (slots: GatherSubSlots): for q below the
// listed-row count, the bits of source (listed row q, column j's source column) go to
// out + i.
inline void gather_sub_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GatherSubSlots>(p);
  const auto [q, j] = split(i, rec.cols);
  const int64_t m = fcode(a[rec.row_count]);
  if (q >= m) return;
  const int64_t r = geti(a, int64_t{rec.rows} + q);
  const int64_t c = fcode(a[int64_t{rec.columns} + j]);
  copy_bits(a, int64_t{rec.out} + i, int64_t{rec.x} + r * rec.stride + c);
}

// Op 138 over items [b, e) in order: the cell (q, j) advances without a division per item.
inline void gather_sub_range(int64_t b, int64_t e, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GatherSubSlots>(p);
  const int64_t C = rec.cols;
  if (C <= 0) {
    for (int64_t i = b; i < e; ++i) gather_sub_unit(i, a, p);
    return;
  }
  auto [q, j] = split(b, C);
  const float* const src = a + rec.x;
  const float* const count = a + rec.row_count;
  const float* const cols = a + rec.columns;
  const int64_t stride = rec.stride, rows = rec.rows;
  float* const out = a + rec.out;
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

// The slots of an op 139 record, p0 first.
struct ScatterClipSlots {
  std::int32_t x;       // the matrix
  std::int32_t stride;  // its row stride
  std::int32_t rows;    // entry i's int32 row at rows + i
  std::int32_t column;
  std::int32_t values;  // entry i's value at values + i
  std::int32_t bounds;  // (low, high)
  std::int32_t clip;    // != 0: the values are clipped to the bounds
};

// Op 139, item = list entry i (slots: ScatterClipSlots): the value, clipped to the bounds
// when asked (comparisons with NaN are false), written at its row and the column.
inline void scatter_clip_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ScatterClipSlots>(p);
  float v = a[int64_t{rec.values} + i];
  if (rec.clip != 0) {
    const float lo = a[rec.bounds], hi = a[int64_t{rec.bounds} + 1];
    v = lo > v ? lo : v;
    v = hi < v ? hi : v;
  }
  const int64_t r = geti(a, int64_t{rec.rows} + i);
  a[int64_t{rec.x} + r * rec.stride + rec.column] = v;
}

// The slots of an op 140 record, p0 first.
struct HconcatSlots {
  std::int32_t left;        // rows × A
  std::int32_t left_cols;   // A
  std::int32_t right;       // rows × B
  std::int32_t right_cols;  // B
  std::int32_t out;         // cell i at out + i
};

// Op 140, item = output cell (q, j) = split(i, A + B) (slots: HconcatSlots): left then right.
inline void hconcat_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<HconcatSlots>(p);
  const int64_t A = rec.left_cols, B = rec.right_cols;
  const auto [q, j] = split(i, A + B);
  const int64_t src = j < A ? int64_t{rec.left} + q * A + j : int64_t{rec.right} + q * B + (j - A);
  copy_bits(a, int64_t{rec.out} + i, src);
}

// The slots of an op 141 record, p0 first.
struct PlaceBlockSlots {
  std::int32_t src;          // rows × C
  std::int32_t cols;         // C
  std::int32_t dest;
  std::int32_t dest_stride;
  std::int32_t dest_col;     // the block's first column in dest
};

// Op 141, item = source cell (q, j) = split(i, C) (slots: PlaceBlockSlots): src + i to
// dest + q·dest_stride + dest_col + j.
inline void place_block_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PlaceBlockSlots>(p);
  const auto [q, j] = split(i, rec.cols);
  copy_bits(a, int64_t{rec.dest} + q * rec.dest_stride + rec.dest_col + j, int64_t{rec.src} + i);
}

}  // namespace deruzo::x_prep::blocked
