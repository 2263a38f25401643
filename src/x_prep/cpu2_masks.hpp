#pragma once
// The interpreter's mask, fill and count units: zero, NaN and finiteness tests on the
// bits, empty-value fills, zero tallies, paired NaN replacement, column blanking, the
// five- and four-row record checks, a NaN-ignoring maximum, an int32 sum and per-block
// non-finite counts.
#include <bit>
#include <cmath>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::cpu2_prep {

// Zero: exponent field 0 (both zeros and every subnormal).
inline bool zero_bits(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) == 0; }
// Non-finite: exponent field all ones.
inline bool nonfinite_bits(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) == 0x7F800000u; }
inline float qnan() { return std::bit_cast<float>(0x7FC00000u); }

// Op 248, whole op: the wrapping int32 sum of the m = p1 values at p0, at p2.
inline void c2_isum_unit(float* a, const int32_t* p) {
  std::uint32_t s = 0;
  for (int64_t j = 0; j < p[1]; ++j) s += getu(a, int64_t{p[0]} + j);
  seti(a, p[2], static_cast<int32_t>(s));
}

// Op 252, item i: for a zero x (p0 + i): fill = scalar p5 (p4 != 0) or 0.0, reported =
// fill (p3 != 0) or NaN; otherwise both take the value v (p5 when p4 != 0, else p1 + i).
// reported to p6 + i, fill to p7 + i.
inline void c2_empty_fill_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t v = p[4] != 0 ? int64_t{p[5]} : int64_t{p[1]} + i;
  if (zero_bits(a[int64_t{p[0]} + i])) {
    const float fill = p[4] != 0 ? a[p[5]] : 0.0f;
    a[int64_t{p[7]} + i] = fill;
    a[int64_t{p[6]} + i] = p[3] != 0 ? fill : qnan();
  } else {
    copy_bits(a, int64_t{p[6]} + i, v);
    copy_bits(a, int64_t{p[7]} + i, v);
  }
}

// Op 257, item i: a zero at p0 + i adds 1.0 to the counter p1 + i.
inline void c2_zero_tally_unit(int64_t i, float* a, const int32_t* p) {
  if (!zero_bits(a[int64_t{p[0]} + i])) return;
  float& c = a[int64_t{p[1]} + i];
  c = flush(flush(c) + 1.0f);
}

// Op 262, whole op: the first largest non-NaN flushed value of the m = p1 at p0 (0.0 when
// none), at p2.
inline void c2_nanmax_unit(float* a, const int32_t* p) {
  bool any = false;
  float acc = 0.0f;
  for (int64_t j = 0; j < p[1]; ++j) {
    const float x = flush(a[int64_t{p[0]} + j]);
    if (std::isnan(x)) continue;
    if (!any || x > acc) acc = x;
    any = true;
  }
  a[p[2]] = flush(acc);
}

// Op 264, item i: pairs (a, b) at p0 + i, p1 + i replaced by the scalars p4, p5 when a
// (p2 != 0) or b (p3 != 0) is NaN; stored at p6 + i, p7 + i with the int32 flags replaced
// (p8), non-finite (p9) and finite with b <= 0 (p10).
inline void c2_pair_check_unit(int64_t i, float* a, const int32_t* p) {
  int64_t sa = int64_t{p[0]} + i, sb = int64_t{p[1]} + i;
  const bool replaced = (p[2] != 0 && std::isnan(a[sa])) || (p[3] != 0 && std::isnan(a[sb]));
  if (replaced) sa = p[4], sb = p[5];
  const float va = a[sa], vb = a[sb];
  copy_bits(a, int64_t{p[6]} + i, sa);
  copy_bits(a, int64_t{p[7]} + i, sb);
  const bool fin = !nonfinite_bits(va) && !nonfinite_bits(vb);
  seti(a, int64_t{p[8]} + i, replaced ? 1 : 0);
  seti(a, int64_t{p[9]} + i, fin ? 0 : 1);
  seti(a, int64_t{p[10]} + i, fin && vb <= 0.0f ? 1 : 0);
}

// Op 265, item (row, col) = split(i, p1): NaN at p3 + i when the int32 column flag p2 +
// col is set, else a copy of p0 + i.
inline void c2_col_blank_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t col = split(i, p[1]).second;
  if (geti(a, int64_t{p[2]} + col) != 0)
    a[int64_t{p[3]} + i] = qnan();
  else
    copy_bits(a, int64_t{p[3]} + i, int64_t{p[0]} + i);
}

// Op 266, item i: int32 1 at p1 + i when p0 + i is zero, else 0.
inline void c2_zero_flag_unit(int64_t i, float* a, const int32_t* p) {
  seti(a, int64_t{p[1]} + i, zero_bits(a[int64_t{p[0]} + i]) ? 1 : 0);
}

// Op 267, item = column i of five rows (stride m = p1) at p0: bad (int32 at p4 + i) when a
// value is non-finite or row 3 is not above 0; then, read after that store, the int32 flag
// p2 + i blanks the column's five result cells (p3) with NaN, else they copy the input.
inline void c2_rec5_check_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t m = p[1];
  bool bad = !(a[int64_t{p[0]} + i + 3 * m] > 0.0f);
  for (int64_t j = 0; j < 5; ++j) bad = bad || nonfinite_bits(a[int64_t{p[0]} + i + j * m]);
  seti(a, int64_t{p[4]} + i, bad ? 1 : 0);
  const bool blank = geti(a, int64_t{p[2]} + i) != 0;
  for (int64_t j = 0; j < 5; ++j) {
    if (blank)
      a[int64_t{p[3]} + i + j * m] = qnan();
    else
      copy_bits(a, int64_t{p[3]} + i + j * m, int64_t{p[0]} + i + j * m);
  }
}

// Op 268, item i: u = input p0 or p2 at i is NaN, as int32 at p6 + i; the four result rows
// (p5, stride p4) take 0.0 when u, else copies of the inputs p0, p1, p2, p3 at i.
inline void c2_rec4_gather_unit(int64_t i, float* a, const int32_t* p) {
  const bool u = std::isnan(a[int64_t{p[0]} + i]) || std::isnan(a[int64_t{p[2]} + i]);
  seti(a, int64_t{p[6]} + i, u ? 1 : 0);
  for (int64_t j = 0; j < 4; ++j) {
    const int64_t out = int64_t{p[5]} + i + j * p[4];
    if (u)
      a[out] = 0.0f;
    else
      copy_bits(a, out, int64_t{p[j]} + i);
  }
}

// Op 270, item = block i: the number of non-finite values among [i·B, min(i·B + B, L)) of
// p0 (L = p1, B = p2), as int32 at p3 + i.
inline void c2_count_nonfinite_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[2]);
  int32_t n = 0;
  for (int64_t j = b; j < e; ++j) n += nonfinite_bits(a[int64_t{p[0]} + j]) ? 1 : 0;
  seti(a, int64_t{p[3]} + i, n);
}

}  // namespace deruzo::x_prep::cpu2_prep
