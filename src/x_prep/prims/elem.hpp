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

#include "x_prep/common.hpp"

namespace deruzo::x_prep::prims::elem {

// Op 10: the int32 at p0 + i converted to float32 (current rounding) at p1 + i.
inline void i32_to_f32_unit(int64_t i, float* a, const int32_t* p) {
  a[int64_t{p[1]} + i] = static_cast<float>(geti(a, int64_t{p[0]} + i));
}

// Op 11: the flushed float32 at p0 + i truncated to int64, its low 32 bits at p1 + i; NaN,
// the infinities and |x| >= 2^63 store 0 (the low half of INT64_MIN).
inline void f32_to_i32_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t t = fcode(a[int64_t{p[0]} + i]);
  seti(a, int64_t{p[1]} + i, static_cast<int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(t))));
}

// Op 12: 1.0 at p3 + i when flush(x) > flush(t) (t at p2), else 0.0; a NaN x is copied.
// Branch-free so the range form vectorises.
inline float threshold_value(float x, float t) {
  if (x != x) return x;
  return flush(x) > flush(t) ? 1.0f : 0.0f;
}
inline void threshold_unit(int64_t i, float* a, const int32_t* p) {
  a[int64_t{p[3]} + i] = threshold_value(a[int64_t{p[0]} + i], a[p[2]]);
}
inline void threshold_range(int64_t b, int64_t e, float* a, const int32_t* p) {
  const float t = a[p[2]];
  const float* in = a + p[0];
  float* out = a + p[3];
  for (int64_t i = b; i < e; ++i) out[i] = threshold_value(in[i], t);
}

// Op 19: flush(x), replaced by flush(r) (r at p2) when below 0 (ordered: NaN and -0 stay),
// flushed again, at p3 + i.
inline float fill_negative_value(float x, float r) {
  const float y = flush(x);
  return flush(y < 0.0f ? flush(r) : y);
}
inline void fill_negative_unit(int64_t i, float* a, const int32_t* p) {
  a[int64_t{p[3]} + i] = fill_negative_value(a[int64_t{p[0]} + i], a[p[2]]);
}
inline void fill_negative_range(int64_t b, int64_t e, float* a, const int32_t* p) {
  const float r = a[p[2]];
  const float* in = a + p[0];
  float* out = a + p[3];
  for (int64_t i = b; i < e; ++i) out[i] = fill_negative_value(in[i], r);
}

// Op 15: the int32 index of the first maximum of row i (p2 entries at p0 + i·p2) at p3 + i,
// flushed values compared ordered (a NaN never wins; a NaN first entry keeps index 0).
inline void row_argmax_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t k = p[2];
  int32_t best = 0;
  if (k >= 2) {
    const float* row = a + int64_t{p[0]} + i * k;
    float m = flush(row[0]);
    for (int64_t j = 1; j < k; ++j) {
      const float v = flush(row[j]);
      if (v > m) {
        m = v;
        best = static_cast<int32_t>(j);
      }
    }
  }
  seti(a, int64_t{p[3]} + i, best);
}

// Op 51: output element (row r, column c of width p6; width 0: (0, 0)) at p7 + i holds the
// float32 with bits p5 when the row's code (p0 + r) matches (column c, or 1 in binary mode
// p3 != 0), else bits p4. A NaN code matches nothing.
inline void label_binarize_unit(int64_t i, float* a, const int32_t* p) {
  const auto [r, c] = split(i, p[6]);
  const int64_t code = fcode(a[int64_t{p[0]} + r]);
  const int64_t target = p[3] != 0 ? 1 : c;
  const std::uint32_t b = static_cast<std::uint32_t>(code == target ? p[5] : p[4]);
  a[int64_t{p[7]} + i] = std::bit_cast<float>(b);
}

// Op 52: item i marks the int32 cell (row at p1 + i, code at p0 + i) of the matrix at p3
// (row stride p2) with 1; a negative or NaN code marks nothing. Several items may mark one
// cell with the same value, hence the relaxed atomic store.
inline void mark_cells_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t c = fcode(a[int64_t{p[0]} + i]);
  if (c < 0) return;
  const int64_t r = fcode(a[int64_t{p[1]} + i]);
  std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(a + int64_t{p[3]} + r * p[2] + c))
      .store(1, std::memory_order_relaxed);
}

// Op 103, item = element i (column i mod p1): NaN at p0 + i is copied; otherwise the value
// at p2 + i passes to p4 + i when the column flag p3 + j compares equal to 0, else 0x7FC00000.
inline void gate_cols_unit(int64_t i, float* a, const int32_t* p) {
  const float x = a[int64_t{p[0]} + i];
  const int64_t out = int64_t{p[4]} + i;
  if (x != x) {
    a[out] = x;
    return;
  }
  const auto [r, j] = split(i, p[1]);
  (void)r;
  if (a[int64_t{p[3]} + j] == 0.0f)
    copy_bits(a, out, int64_t{p[2]} + i);
  else
    a[out] = std::bit_cast<float>(0x7FC00000u);
}

inline constexpr std::uint32_t kNaN = 0x7FC00000u;

// Op 23, item i: x = p0 + i to p3 + i, as the quiet NaN when flush(x) == flush(sentinel at
// p2) (ordered), else with its own bits.
inline void mark_missing_unit(int64_t i, float* a, const int32_t* p) {
  const float x = a[int64_t{p[0]} + i];
  const int64_t out = int64_t{p[3]} + i;
  if (!std::isnan(x) && flush(x) == flush(a[p[2]]))
    a[out] = std::bit_cast<float>(kNaN);
  else
    copy_bits(a, out, int64_t{p[0]} + i);
}

// Op 24, item (row, c) = split(i, p6): source column k = code(p5 + c); the value at p0 +
// row·p2 + k, or the fill at p3 + k when it is NaN, to p4 + i, bits unchanged.
inline void impute_gather_unit(int64_t i, float* a, const int32_t* p) {
  const auto [row, c] = split(i, p[6]);
  const int64_t k = fcode(a[int64_t{p[5]} + c]);
  const int64_t src = int64_t{p[0]} + row * p[2] + k;
  copy_bits(a, int64_t{p[4]} + i, std::isnan(a[src]) ? int64_t{p[3]} + k : src);
}

// Op 78, item i (column split(i, p2)): entry code(p0 + i) of the column's table (p3 +
// j·p4) copied to p5 + i; a negative code writes NaN.
inline void code_table_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t j = split(i, p[2]).second;
  const int64_t c = fcode(a[int64_t{p[0]} + i]);
  if (c < 0)
    a[int64_t{p[5]} + i] = std::bit_cast<float>(kNaN);
  else
    copy_bits(a, int64_t{p[5]} + i, int64_t{p[3]} + j * p[4] + c);
}

// Op 79, item i: the fill cell p4 where code(p0 + i) equals the column's non-negative
// marker code(p3 + j), else the source p5 + i; to p6 + i, bits unchanged.
inline void code_fill_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t j = split(i, p[2]).second;
  const int64_t m = fcode(a[int64_t{p[3]} + j]);
  const bool hit = m >= 0 && fcode(a[int64_t{p[0]} + i]) == m;
  copy_bits(a, int64_t{p[6]} + i, hit ? int64_t{p[4]} : int64_t{p[5]} + i);
}

// Op 87, item i: the immediate bit pattern p5 (high) or p4 (low) to p6 + i. Mode p2 = 0:
// high when flush(x) != 0 (NaN included); otherwise high when flush(x) > flush(t at p3).
inline void binarize_unit(int64_t i, float* a, const int32_t* p) {
  const float x = flush(a[int64_t{p[0]} + i]);
  const bool high = p[2] == 0 ? x != 0.0f : x > flush(a[p[3]]);
  seti(a, int64_t{p[6]} + i, high ? p[5] : p[4]);
}

// Op 88, item = column i: for rows k < p1 in order, a non-negative code(p0 + k·p2 + i) adds
// 1 to the int32 counter p4 + i·p3 + code (wrapping; counters are not cleared).
inline void code_counts_unit(int64_t i, float* a, const int32_t* p) {
  for (int64_t k = 0; k < p[1]; ++k) {
    const int64_t c = fcode(a[int64_t{p[0]} + k * p[2] + i]);
    if (c < 0) continue;
    const int64_t at = int64_t{p[4]} + i * p[3] + c;
    seti(a, at, static_cast<int32_t>(getu(a, at) + 1u));
  }
}

// Op 90, item i: flush(flush(p0 + i) + flush(p1 + i)) to p2 + i.
inline void add_unit(int64_t i, float* a, const int32_t* p) {
  a[int64_t{p[2]} + i] = flush(flush(a[int64_t{p[0]} + i]) + flush(a[int64_t{p[1]} + i]));
}

}  // namespace deruzo::x_prep::prims::elem
