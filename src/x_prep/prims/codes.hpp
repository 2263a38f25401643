#pragma once
// Code and category units of the interpreter: category lists and modes of sorted columns,
// the code of a value in its column's list, one-hot cells, the arg-maximum of a score block
// with a dropped category put back, the inverse of an ordinal code, code remapping through
// per-column tables and counts of negative values. Codes travel as whole float32 values;
// -1 and -2 are reserved. Each item writes only its own cells.
#include <cmath>

#include "x_prep/common.hpp"
#include "x_prep/prims.hpp"

namespace deruzo::x_prep::prims::codes {

inline float code_value(int64_t k) { return flush(static_cast<float>(k)); }

// Op 5, item = sorted column i (p1 values at p0 + i·p1): its distinct values by order key,
// raw bits, at p3 + i·p1 + j and their number at p4 + i. Only adjacent repeats collapse;
// -0 and +0 stay apart and every NaN is one category.
inline void unique_cols_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t len = p[1], col = int64_t{p[0]} + i * len, out = int64_t{p[3]} + i * len;
  int64_t f = 0;
  for (int64_t r = 0; r < len; ++r)
    if (r == 0 || order_key(a[col + r]) != order_key(a[col + r - 1])) copy_bits(a, out + f++, col + r);
  a[int64_t{p[4]} + i] = static_cast<float>(f);
}

// Op 6, item = sorted column i: the value of its first longest run of equal values (-0
// equals +0) before the first NaN, at p3 + i, and the number of values before that NaN at
// the optional p4 + i.
inline void mode_cols_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t len = p[1], col = int64_t{p[0]} + i * len;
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
  a[int64_t{p[3]} + i] = flush(mode);
  if (p[4] >= 0) a[int64_t{p[4]} + i] = static_cast<float>(count);
}

// Op 7, item = element i of a matrix of p2 columns at p0: the position of the value in its
// column's list (at p3 + c·p4, length at p5 + c, ascending by order key) at p6 + i, or -1.
// The value is flushed, its zeros become +0 and its NaNs one NaN; list entries keep their bits.
inline void lookup_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t c = split(i, p[2]).second;
  float x = flush(a[int64_t{p[0]} + i]);
  if (x == 0.0f) x = 0.0f;
  if (std::isnan(x)) x = std::bit_cast<float>(0x7FC00000u);
  const std::uint32_t kx = order_key(x);
  const int64_t list = int64_t{p[3]} + c * p[4];
  const int64_t m = fcode(a[int64_t{p[5]} + c]);
  int64_t lo = 0, hi = m;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const float e = a[list + mid];
    if (!std::isnan(e) && order_key(e) < kx)
      lo = mid + 1;
    else
      hi = mid;
  }
  a[int64_t{p[6]} + i] = lo < m && order_key(a[list + lo]) == kx ? code_value(lo) : -1.0f;
}

// Op 8, item = column i of the p1 × (stride p2) matrix at p0: the number of values below
// zero after flushing (-0, NaN and negative subnormals do not count), at p3 + i.
inline void count_neg_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t base = int64_t{p[0]} + i, rows = p[1], s = p[2];
  int64_t count = 0;
  for (int64_t r = 0; r < rows; ++r) count += flush(a[base + r * s]) < 0.0f;
  a[int64_t{p[3]} + i] = static_cast<float>(count);
}

// Op 9, item = element i (row g, column c of p2) of the codes at p0: 1.0 at
// p6 + g·p5 + offset(c) + code, offsets at p3; a code equal to the column's optional dropped
// code (p4) writes nothing and codes above it move down one. Negative codes write nothing;
// zeros are the caller's.
inline void onehot_unit(int64_t i, float* a, const int32_t* p) {
  const auto [g, c] = split(i, p[2]);
  int64_t code = fcode(a[int64_t{p[0]} + i]);
  if (code < 0) return;
  if (p[4] >= 0) {
    const int64_t drop = fcode(a[int64_t{p[4]} + c]);
    if (code == drop) return;
    if (static_cast<std::uint64_t>(drop) < static_cast<std::uint64_t>(code)) --code;
  }
  const int64_t off = fcode(a[int64_t{p[3]} + c]);
  a[int64_t{p[6]} + g * p[5] + off + code] = 1.0f;
}

// Op 76, item i = row·p3 + block: the position of the first NaN, else of the first maximum,
// among the block's scores (start p4 + b, length p5 + b, in the row at p0 + row·p2), counted
// past the optional excluded index (p6 + b), at p8 + i. An empty block, or an all-zero one
// when p7 != 0, gives the excluded index (-1 without one).
inline void block_argmax_unit(int64_t i, float* a, const int32_t* p) {
  const auto [row, b] = split(i, p[3]);
  const int64_t len = fcode(a[int64_t{p[5]} + b]);
  const int64_t h = p[6] >= 0 ? fcode(a[int64_t{p[6]} + b]) : -1;
  int64_t result = h;
  if (len != 0) {
    const int64_t start = int64_t{p[0]} + row * p[2] + fcode(a[int64_t{p[4]} + b]);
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
    if (p[7] != 0 && total == 0.0f)
      result = h;
    else
      result = h >= 0 && u >= h ? u + 1 : u;
  }
  a[int64_t{p[8]} + i] = code_value(result);
}

// Does x match the marker v (NaN matches NaN)?
inline bool matches(float x, float v) { return std::isnan(v) ? std::isnan(x) : x == v; }

// Op 77, item = element i (column c of p2) of the codes at p0: the missing-category index
// (p3 + c, when >= 0) for the missing marker (cell p4), -1 for the unknown marker (cell p6)
// when p5 != 0, trunc(x) for -1 < x < the category count (p7 + c), else -2; at p8 + i.
inline void ord_inverse_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t c = split(i, p[2]).second;
  const float x = flush(a[int64_t{p[0]} + i]);
  auto result = [&]() -> int64_t {
    const int64_t m = fcode(a[int64_t{p[3]} + c]);
    if (m >= 0 && matches(x, flush(a[p[4]]))) return m;
    if (p[5] != 0 && matches(x, flush(a[p[6]]))) return -1;
    if (std::isnan(x) || x <= -1.0f) return -2;
    if (x >= flush(a[int64_t{p[7]} + c])) return -2;
    return code_of(x);
  };
  a[int64_t{p[8]} + i] = code_value(result());
}

// Op 89, item = element i (column c of p2) of the codes at p0: a code k in [0, n) (n at
// p5 + c) becomes entry k of the column's table (p3 + c·p4); a negative code becomes the
// column's optional fallback (p6 + c); every other code, NaN and +inf included, passes
// unchanged. At p7 + i.
inline void remap_codes_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t c = split(i, p[2]).second;
  const float x = flush(a[int64_t{p[0]} + i]);
  float r = x;
  if (x < 0.0f) {
    if (p[6] >= 0) r = flush(a[int64_t{p[6]} + c]);
  } else {
    // NaN and +inf truncate to -2^63, which is no table row.
    const int64_t k = code_of(x), n = fcode(a[int64_t{p[5]} + c]);
    if (k >= 0 && k < n) r = flush(a[int64_t{p[3]} + c * p[4] + k]);
  }
  a[int64_t{p[7]} + i] = flush(r);
}

}  // namespace deruzo::x_prep::prims::codes
