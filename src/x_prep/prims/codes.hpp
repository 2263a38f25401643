#pragma once
// Code and category units of the interpreter: category lists and modes of sorted columns,
// the code of a value in its column's list, one-hot cells, the arg-maximum of a score block
// with a dropped category put back, the inverse of an ordinal code, code remapping through
// per-column tables and counts of negative values. Codes travel as whole float32 values;
// -1 and -2 are reserved. Each item writes only its own cells.
#include <cmath>

#include "core/record_slots.hpp"
#include "x_prep/common.hpp"
#include "x_prep/prims.hpp"
#include "x_prep/prims/col_stats.hpp"

namespace deruzo::x_prep::prims::codes {

inline float code_value(int64_t k) { return flush(static_cast<float>(k)); }

// The slots of an op 5 or op 6 record, p0 first: sorted columns of len values each.
struct SortedColumnsSlots {
  std::int32_t sorted;  // the sorted columns (column i at sorted + i·len)
  std::int32_t len;     // values per column
  std::int32_t unused;  // not read
  std::int32_t out;     // op 5: the distinct values (column i at out + i·len); op 6: the modes
  std::int32_t counts;  // op 5: the numbers of distinct values; op 6: optional (< 0: none) value counts
};

// Op 5, item = sorted column i (slots: SortedColumnsSlots): its distinct values by order key,
// raw bits, at out + i·len + j and their number at counts + i. Only adjacent repeats collapse;
// -0 and +0 stay apart and every NaN is one category.
inline void unique_cols_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<SortedColumnsSlots>(p);
  const int64_t len = rec.len, col = int64_t{rec.sorted} + i * len, out = int64_t{rec.out} + i * len;
  int64_t f = 0;
  for (int64_t r = 0; r < len; ++r)
    if (r == 0 || order_key(a[col + r]) != order_key(a[col + r - 1])) copy_bits(a, out + f++, col + r);
  a[int64_t{rec.counts} + i] = static_cast<float>(f);
}

// Op 6, item = sorted column i (slots: SortedColumnsSlots): the value of its first longest run
// of equal values (-0 equals +0) before the first NaN, at out + i, and the number of values
// before that NaN at the optional counts + i.
inline void mode_cols_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<SortedColumnsSlots>(p);
  const int64_t len = rec.len, col = int64_t{rec.sorted} + i * len;
  float mode = 0.0f;
  int64_t count = 0, run = 0, best = 0;
  for (; count < len; ++count) {
    const float v = flush(a[col + count]);
    if (std::isnan(v)) break;
    run = count > 0 && v == flush(a[col + count - 1]) ? run + 1 : 1;
    if (run > best) {
      best = run;
      mode = v;
    }
  }
  a[int64_t{rec.out} + i] = flush(mode);
  if (rec.counts >= 0) a[int64_t{rec.counts} + i] = static_cast<float>(count);
}

// The slots of an op 7 record, p0 first.
struct LookupSlots {
  std::int32_t x;            // the row-major matrix of values
  std::int32_t unused;       // not read
  std::int32_t cols;         // its columns
  std::int32_t lists;        // the per-column lists (column c at lists + c·list_stride)
  std::int32_t list_stride;  // their stride
  std::int32_t list_lens;    // their lengths (column c at list_lens + c)
  std::int32_t out;          // the positions (element i at out + i)
};

// Op 7, item = element i of the matrix (slots: LookupSlots): the position of the value in its
// column's list (ascending by order key) at out + i, or -1. The value is flushed, its zeros
// become +0 and its NaNs one NaN; list entries keep their bits.
inline void lookup_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<LookupSlots>(p);
  const int64_t c = split(i, rec.cols).second;
  float x = flush(a[int64_t{rec.x} + i]);
  if (x == 0.0f) x = 0.0f;
  if (std::isnan(x)) x = std::bit_cast<float>(0x7FC00000u);
  const std::uint32_t kx = order_key(x);
  const int64_t list = int64_t{rec.lists} + c * rec.list_stride;
  const int64_t m = fcode(a[int64_t{rec.list_lens} + c]);
  int64_t lo = 0, hi = m;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const float e = a[list + mid];
    if (!std::isnan(e) && order_key(e) < kx)
      lo = mid + 1;
    else
      hi = mid;
  }
  a[int64_t{rec.out} + i] = lo < m && order_key(a[list + lo]) == kx ? code_value(lo) : -1.0f;
}

// Op 8, item = column i of the rows × (row stride) matrix at x (slots:
// col_stats::ColumnScanSlots): the number of values below zero after flushing (-0, NaN and
// negative subnormals do not count), at out + i.
inline void count_neg_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<col_stats::ColumnScanSlots>(p);
  const int64_t base = int64_t{rec.x} + i, rows = rec.rows, s = rec.stride;
  int64_t count = 0;
  for (int64_t r = 0; r < rows; ++r) count += flush(a[base + r * s]) < 0.0f;
  a[int64_t{rec.out} + i] = static_cast<float>(count);
}

// The slots of an op 9 record, p0 first.
struct OnehotSlots {
  std::int32_t codes;       // the row-major matrix of codes
  std::int32_t unused;      // not read
  std::int32_t cols;        // its columns
  std::int32_t offsets;     // each column's first output column
  std::int32_t dropped;     // optional (< 0: none) per-column dropped codes
  std::int32_t out_stride;  // the output row stride
  std::int32_t out;         // the output matrix (cleared by the caller)
};

// Op 9, item = element i (row g, column c) of the codes (slots: OnehotSlots): 1.0 at
// out + g·out_stride + offset(c) + code; a code equal to the column's optional dropped code
// writes nothing and codes above it move down one. Negative codes write nothing; zeros are the
// caller's.
inline void onehot_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<OnehotSlots>(p);
  const auto [g, c] = split(i, rec.cols);
  int64_t code = fcode(a[int64_t{rec.codes} + i]);
  if (code < 0) return;
  if (rec.dropped >= 0) {
    const int64_t drop = fcode(a[int64_t{rec.dropped} + c]);
    if (code == drop) return;
    if (static_cast<std::uint64_t>(drop) < static_cast<std::uint64_t>(code)) --code;
  }
  const int64_t off = fcode(a[int64_t{rec.offsets} + c]);
  a[int64_t{rec.out} + g * rec.out_stride + off + code] = 1.0f;
}

// The slots of an op 76 record, p0 first.
struct BlockArgmaxSlots {
  std::int32_t scores;      // the score rows (row at scores + row·row_stride)
  std::int32_t unused;      // not read
  std::int32_t row_stride;  // their stride
  std::int32_t blocks;      // blocks per row
  std::int32_t starts;      // block b's start in a row at starts + b
  std::int32_t lens;        // block b's length at lens + b
  std::int32_t excluded;    // optional (< 0: none) per-block excluded index
  std::int32_t zero_rule;   // != 0: an all-zero block gives the excluded index
  std::int32_t out;         // the positions (item i at out + i)
};

// Op 76, item i = row·blocks + block (slots: BlockArgmaxSlots): the position of the first NaN,
// else of the first maximum, among the block's scores, counted past the optional excluded
// index, at out + i. An empty block, or an all-zero one when zero_rule != 0, gives the
// excluded index (-1 without one).
inline void block_argmax_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<BlockArgmaxSlots>(p);
  const auto [row, b] = split(i, rec.blocks);
  const int64_t len = fcode(a[int64_t{rec.lens} + b]);
  const int64_t h = rec.excluded >= 0 ? fcode(a[int64_t{rec.excluded} + b]) : -1;
  int64_t result = h;
  if (len != 0) {
    const int64_t start = int64_t{rec.scores} + row * rec.row_stride + fcode(a[int64_t{rec.starts} + b]);
    float best = flush(a[start]), total = best;
    bool nan_seen = std::isnan(best);
    int64_t u = 0;
    for (int64_t j = 1; j < len; ++j) {
      const float x = flush(a[start + j]);
      total = flush(total + x);
      if (!nan_seen) {
        if (std::isnan(x) || x > best) u = j;
        if (!std::isnan(x) && x > best) best = x;
      }
      nan_seen = nan_seen || std::isnan(x);
    }
    if (rec.zero_rule != 0 && total == 0.0f)
      result = h;
    else
      result = h >= 0 && u >= h ? u + 1 : u;
  }
  a[int64_t{rec.out} + i] = code_value(result);
}

// Does x match the marker v (NaN matches NaN)?
inline bool matches(float x, float v) { return std::isnan(v) ? std::isnan(x) : x == v; }

// The slots of an op 77 record, p0 first.
struct OrdInverseSlots {
  std::int32_t codes;           // the row-major matrix of codes
  std::int32_t unused;          // not read
  std::int32_t cols;            // its columns
  std::int32_t missing_index;   // per-column missing-category index (< 0: none)
  std::int32_t missing_marker;  // cell of the missing marker
  std::int32_t has_unknown;     // != 0: the unknown marker maps to -1
  std::int32_t unknown_marker;  // cell of the unknown marker
  std::int32_t n_categories;    // per-column category counts
  std::int32_t out;             // the results (element i at out + i)
};

// Op 77, item = element i (column c) of the codes (slots: OrdInverseSlots): the column's
// missing-category index (when >= 0) for the missing marker, -1 for the unknown marker when
// has_unknown != 0, trunc(x) for -1 < x < the category count, else -2; at out + i.
inline void ord_inverse_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<OrdInverseSlots>(p);
  const int64_t c = split(i, rec.cols).second;
  const float x = flush(a[int64_t{rec.codes} + i]);
  auto result = [&]() -> int64_t {
    const int64_t m = fcode(a[int64_t{rec.missing_index} + c]);
    if (m >= 0 && matches(x, flush(a[rec.missing_marker]))) return m;
    if (rec.has_unknown != 0 && matches(x, flush(a[rec.unknown_marker]))) return -1;
    if (std::isnan(x) || x <= -1.0f) return -2;
    if (x >= flush(a[int64_t{rec.n_categories} + c])) return -2;
    return code_of(x);
  };
  a[int64_t{rec.out} + i] = code_value(result());
}

// The slots of an op 89 record, p0 first.
struct RemapCodesSlots {
  std::int32_t codes;         // the row-major matrix of codes
  std::int32_t unused;        // not read
  std::int32_t cols;          // its columns
  std::int32_t tables;        // the per-column tables (column c at tables + c·table_stride)
  std::int32_t table_stride;  // their stride
  std::int32_t table_lens;    // their lengths (column c at table_lens + c)
  std::int32_t fallback;      // optional (< 0: none) per-column fallback for negative codes
  std::int32_t out;           // the results (element i at out + i)
};

// Op 89, item = element i (column c) of the codes (slots: RemapCodesSlots): a code k in [0, n)
// (n the column's table length) becomes entry k of the column's table; a negative code becomes
// the column's optional fallback; every other code, NaN and +inf included, passes unchanged.
// At out + i.
inline void remap_codes_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<RemapCodesSlots>(p);
  const int64_t c = split(i, rec.cols).second;
  const float x = flush(a[int64_t{rec.codes} + i]);
  float r = x;
  if (x < 0.0f) {
    if (rec.fallback >= 0) r = flush(a[int64_t{rec.fallback} + c]);
  } else {
    // NaN and +inf truncate to -2^63, which is no table row.
    const int64_t k = code_of(x), n = fcode(a[int64_t{rec.table_lens} + c]);
    if (k >= 0 && k < n) r = flush(a[int64_t{rec.tables} + c * rec.table_stride + k]);
  }
  a[int64_t{rec.out} + i] = flush(r);
}

}  // namespace deruzo::x_prep::prims::codes
