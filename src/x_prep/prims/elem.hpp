#pragma once
// Element units of the interpreter: missing-value marks and fills, code tables, marker
// fills, the binarizer, per-column code counts and the element-wise sum. Each item writes
// only its own output cell (op 88: its own counter row).
#include <bit>
#include <cmath>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::prims::elem {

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
