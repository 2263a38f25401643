#pragma once
// Element and row primitives of the interpreter: int32/float32 conversion, thresholds,
// replacement of negative values, the first row maximum, label binarization, cell marks,
// the column gate, missing-value marks and fills, code tables, marker fills, the binarizer,
// per-column code counts and the element-wise sum. Each item touches only its own slots
// (op 52's equal stores and op 88's own counter row excepted), so in-place use (output
// offset = input offset) is safe for the element ops.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::prims::elem {

// The slots of an op 10 or op 11 record, p0 first.
struct ConvertSlots {
  std::int32_t in;   // the values (item i at in + i)
  std::int32_t out;  // the converted values (item i at out + i)
};

// Op 10 (slots: ConvertSlots): the int32 at in + i converted to float32 (current rounding)
// at out + i.
inline void i32_to_f32_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ConvertSlots>(p);
  a[int64_t{rec.out} + i] = static_cast<float>(geti(a, int64_t{rec.in} + i));
}

// Op 11 (slots: ConvertSlots): the flushed float32 at in + i truncated to int64, its low 32
// bits at out + i; NaN, the infinities and |x| >= 2^63 store 0 (the low half of INT64_MIN).
inline void f32_to_i32_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ConvertSlots>(p);
  const int64_t t = fcode(a[int64_t{rec.in} + i]);
  seti(a, int64_t{rec.out} + i, static_cast<int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(t))));
}

// The slots of an op 12, 19 or 23 record, p0 first: an element-wise map with one scalar
// parameter cell.
struct CellParamSlots {
  std::int32_t x;       // the values (item i at x + i)
  std::int32_t unused;  // not read
  std::int32_t param;   // the parameter's cell: op 12's threshold, op 19's fill, op 23's sentinel
  std::int32_t out;     // the results (item i at out + i)
};

// Op 12 (slots: CellParamSlots): 1.0 at out + i when flush(x) > flush(t) (t the threshold
// cell param), else 0.0; a NaN x is copied. Branch-free so the range form vectorises.
inline float threshold_value(float x, float t) {
  if (x != x) return x;
  return flush(x) > flush(t) ? 1.0f : 0.0f;
}
inline void threshold_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CellParamSlots>(p);
  a[int64_t{rec.out} + i] = threshold_value(a[int64_t{rec.x} + i], a[rec.param]);
}
inline void threshold_range(int64_t b, int64_t e, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CellParamSlots>(p);
  const float t = a[rec.param];
  const float* in = a + rec.x;
  float* out = a + rec.out;
  for (int64_t i = b; i < e; ++i) out[i] = threshold_value(in[i], t);
}

// Op 19 (slots: CellParamSlots): flush(x), replaced by flush(r) (r the fill cell param) when
// below 0 (ordered: NaN and -0 stay), flushed again, at out + i.
inline float fill_negative_value(float x, float r) {
  const float y = flush(x);
  return flush(y < 0.0f ? flush(r) : y);
}
inline void fill_negative_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CellParamSlots>(p);
  a[int64_t{rec.out} + i] = fill_negative_value(a[int64_t{rec.x} + i], a[rec.param]);
}
inline void fill_negative_range(int64_t b, int64_t e, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CellParamSlots>(p);
  const float r = a[rec.param];
  const float* in = a + rec.x;
  float* out = a + rec.out;
  for (int64_t i = b; i < e; ++i) out[i] = fill_negative_value(in[i], r);
}

// The slots of an op 15 record, p0 first.
struct RowArgmaxSlots {
  std::int32_t x;       // the rows (row i at x + i·width)
  std::int32_t unused;  // not read
  std::int32_t width;   // entries per row
  std::int32_t out;     // the int32 indices (row i at out + i)
};

// Op 15 (slots: RowArgmaxSlots): the int32 index of the first maximum of row i at out + i,
// flushed values compared ordered (a NaN never wins; a NaN first entry keeps index 0).
inline void row_argmax_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<RowArgmaxSlots>(p);
  const int64_t k = rec.width;
  int32_t best = 0;
  if (k >= 2) {
    const float* row = a + int64_t{rec.x} + i * k;
    float m = flush(row[0]);
    for (int64_t j = 1; j < k; ++j) {
      const float v = flush(row[j]);
      if (v > m) {
        m = v;
        best = static_cast<int32_t>(j);
      }
    }
  }
  seti(a, int64_t{rec.out} + i, best);
}

// The slots of an op 51 record, p0 first.
struct LabelBinarizeSlots {
  std::int32_t codes;     // the row codes (row r at codes + r)
  std::int32_t unused;    // not read
  std::int32_t unused2;   // not read
  std::int32_t binary;    // != 0: binary mode (column c matches code 1)
  std::int32_t neg_bits;  // the bits of a non-matching cell
  std::int32_t pos_bits;  // the bits of a matching cell
  std::int32_t width;     // the output columns (0: one cell)
  std::int32_t out;       // the output matrix (element i at out + i)
};

// Op 51 (slots: LabelBinarizeSlots): output element (row r, column c of width; width 0:
// (0, 0)) at out + i holds the float32 with bits pos_bits when the row's code matches
// (column c, or 1 in binary mode), else bits neg_bits. A NaN code matches nothing.
inline void label_binarize_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<LabelBinarizeSlots>(p);
  const auto [r, c] = split(i, rec.width);
  const int64_t code = fcode(a[int64_t{rec.codes} + r]);
  const int64_t target = rec.binary != 0 ? 1 : c;
  const std::uint32_t b = static_cast<std::uint32_t>(code == target ? rec.pos_bits : rec.neg_bits);
  a[int64_t{rec.out} + i] = std::bit_cast<float>(b);
}

// The slots of an op 52 record, p0 first.
struct MarkCellsSlots {
  std::int32_t codes;      // the column codes (item i at codes + i)
  std::int32_t row_codes;  // the row codes (item i at row_codes + i)
  std::int32_t stride;     // the row stride of the int32 matrix
  std::int32_t out;        // the int32 matrix
};

// Op 52 (slots: MarkCellsSlots): item i marks the int32 cell (row code at row_codes + i,
// column code at codes + i) of the matrix at out with 1; a negative or NaN code marks
// nothing. Several items may mark one cell with the same value, hence the relaxed atomic store.
inline void mark_cells_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MarkCellsSlots>(p);
  const int64_t c = fcode(a[int64_t{rec.codes} + i]);
  if (c < 0) return;
  const int64_t r = fcode(a[int64_t{rec.row_codes} + i]);
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(a + int64_t{rec.out} + r * rec.stride + c))
      .store(1, std::memory_order_relaxed);
}

// The slots of an op 103 record, p0 first.
struct GateColsSlots {
  std::int32_t x;       // the values tested for NaN (item i at x + i)
  std::int32_t cols;    // the columns
  std::int32_t values;  // the values passed (item i at values + i)
  std::int32_t flags;   // the column flags (column j at flags + j)
  std::int32_t out;     // the results (item i at out + i)
};

// Op 103, item = element i (column j = i mod cols) (slots: GateColsSlots): NaN at x + i is
// copied; otherwise the value at values + i passes to out + i when the column flag at
// flags + j compares equal to 0, else 0x7FC00000.
inline void gate_cols_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GateColsSlots>(p);
  const float x = a[int64_t{rec.x} + i];
  const int64_t out = int64_t{rec.out} + i;
  if (x != x) {
    a[out] = x;
    return;
  }
  const auto [r, j] = split(i, rec.cols);
  (void)r;
  if (a[int64_t{rec.flags} + j] == 0.0f)
    copy_bits(a, out, int64_t{rec.values} + i);
  else
    a[out] = std::bit_cast<float>(0x7FC00000u);
}

inline constexpr std::uint32_t kNaN = 0x7FC00000u;

// Op 23, item i (slots: CellParamSlots): x = x + i to out + i, as the quiet NaN when
// flush(x) == flush(sentinel at param) (ordered), else with its own bits.
inline void mark_missing_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CellParamSlots>(p);
  const float x = a[int64_t{rec.x} + i];
  const int64_t out = int64_t{rec.out} + i;
  if (!std::isnan(x) && flush(x) == flush(a[rec.param]))
    a[out] = std::bit_cast<float>(kNaN);
  else
    copy_bits(a, out, int64_t{rec.x} + i);
}

// The slots of an op 24 record, p0 first.
struct ImputeGatherSlots {
  std::int32_t x;        // the source matrix
  std::int32_t unused;   // not read
  std::int32_t stride;   // its row stride
  std::int32_t fills;    // the fill of source column k at fills + k
  std::int32_t out;      // the results (item i at out + i)
  std::int32_t sources;  // the source column codes (output column c at sources + c)
  std::int32_t cols;     // the output columns
};

// Op 24, item (row, c) = split(i, cols) (slots: ImputeGatherSlots): source column k =
// code(sources + c); the value at x + row·stride + k, or the fill at fills + k when it is NaN,
// to out + i, bits unchanged.
inline void impute_gather_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ImputeGatherSlots>(p);
  const auto [row, c] = split(i, rec.cols);
  const int64_t k = fcode(a[int64_t{rec.sources} + c]);
  const int64_t src = int64_t{rec.x} + row * rec.stride + k;
  copy_bits(a, int64_t{rec.out} + i, std::isnan(a[src]) ? int64_t{rec.fills} + k : src);
}

// The slots of an op 78 record, p0 first.
struct CodeTableSlots {
  std::int32_t codes;         // the row-major matrix of codes
  std::int32_t unused;        // not read
  std::int32_t cols;          // its columns
  std::int32_t tables;        // the per-column tables (column j at tables + j·table_stride)
  std::int32_t table_stride;  // their stride
  std::int32_t out;           // the results (item i at out + i)
};

// Op 78, item i (column j of split(i, cols)) (slots: CodeTableSlots): entry code(codes + i)
// of the column's table copied to out + i; a negative code writes NaN.
inline void code_table_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CodeTableSlots>(p);
  const int64_t j = split(i, rec.cols).second;
  const int64_t c = fcode(a[int64_t{rec.codes} + i]);
  if (c < 0)
    a[int64_t{rec.out} + i] = std::bit_cast<float>(kNaN);
  else
    copy_bits(a, int64_t{rec.out} + i, int64_t{rec.tables} + j * rec.table_stride + c);
}

// The slots of an op 79 record, p0 first.
struct CodeFillSlots {
  std::int32_t codes;    // the row-major matrix of codes
  std::int32_t unused;   // not read
  std::int32_t cols;     // its columns
  std::int32_t markers;  // the per-column marker codes (column j at markers + j)
  std::int32_t fill;     // the fill cell
  std::int32_t src;      // the source values (item i at src + i)
  std::int32_t out;      // the results (item i at out + i)
};

// Op 79, item i (slots: CodeFillSlots): the fill cell where code(codes + i) equals the
// column's non-negative marker code(markers + j), else the source src + i; to out + i, bits
// unchanged.
inline void code_fill_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CodeFillSlots>(p);
  const int64_t j = split(i, rec.cols).second;
  const int64_t m = fcode(a[int64_t{rec.markers} + j]);
  const bool hit = m >= 0 && fcode(a[int64_t{rec.codes} + i]) == m;
  copy_bits(a, int64_t{rec.out} + i, hit ? int64_t{rec.fill} : int64_t{rec.src} + i);
}

// The slots of an op 87 record, p0 first.
struct BinarizeSlots {
  std::int32_t x;          // the values (item i at x + i)
  std::int32_t unused;     // not read
  std::int32_t mode;       // 0: high when non-zero; other: high above the threshold
  std::int32_t threshold;  // the threshold's cell
  std::int32_t low_bits;   // the bit pattern written for low
  std::int32_t high_bits;  // the bit pattern written for high
  std::int32_t out;        // the results (item i at out + i)
};

// Op 87, item i (slots: BinarizeSlots): the immediate bit pattern high_bits or low_bits to
// out + i. Mode 0: high when flush(x) != 0 (NaN included); otherwise high when
// flush(x) > flush(threshold).
inline void binarize_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<BinarizeSlots>(p);
  const float x = flush(a[int64_t{rec.x} + i]);
  const bool high = rec.mode == 0 ? x != 0.0f : x > flush(a[rec.threshold]);
  seti(a, int64_t{rec.out} + i, high ? rec.high_bits : rec.low_bits);
}

// The slots of an op 88 record, p0 first.
struct CodeCountsSlots {
  std::int32_t codes;           // the codes (row k, column i at codes + k·stride + i)
  std::int32_t rows;            // their rows
  std::int32_t stride;          // their row stride
  std::int32_t counter_stride;  // the stride of the per-column counter rows
  std::int32_t counters;        // the int32 counters (column i's row at counters + i·counter_stride)
};

// Op 88, item = column i (slots: CodeCountsSlots): for rows k < rows in order, a non-negative
// code(codes + k·stride + i) adds 1 to the int32 counter counters + i·counter_stride + code
// (wrapping; counters are not cleared).
inline void code_counts_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CodeCountsSlots>(p);
  for (int64_t k = 0; k < rec.rows; ++k) {
    const int64_t c = fcode(a[int64_t{rec.codes} + k * rec.stride + i]);
    if (c < 0) continue;
    const int64_t at = int64_t{rec.counters} + i * rec.counter_stride + c;
    seti(a, at, static_cast<int32_t>(getu(a, at) + 1u));
  }
}

// The slots of an op 90 record, p0 first.
struct AddSlots {
  std::int32_t lhs;  // the first terms (item i at lhs + i)
  std::int32_t rhs;  // the second terms (item i at rhs + i)
  std::int32_t out;  // the sums (item i at out + i)
};

// Op 90, item i (slots: AddSlots): flush(flush(lhs + i) + flush(rhs + i)) to out + i.
inline void add_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<AddSlots>(p);
  a[int64_t{rec.out} + i] = flush(flush(a[int64_t{rec.lhs} + i]) + flush(a[int64_t{rec.rhs} + i]));
}

}  // namespace deruzo::x_prep::prims::elem
