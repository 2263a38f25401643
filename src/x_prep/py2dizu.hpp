#pragma once
// The interpreter's own array building blocks: stable grouping by code (count, column
// scan, vector scan, scatter), row gather, bounded draws, column compaction counts, row
// scans, transposition, value flags and column normalisation.
#include <cmath>

#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::py2dizu {

// Op 200, item = chunk i of p3 elements among p1: each valid code 0 <= c < p2 of the
// values at p0 adds one to the int32 counter p4 + i·p2 + c.
inline void p2v_code_count_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[3]);
  for (int64_t j = b; j < e; ++j) {
    const int64_t c = fcode(a[int64_t{p[0]} + j]);
    if (c >= 0 && c < p[2]) {
      const int64_t slot = int64_t{p[4]} + i * p[2] + c;
      seti(a, slot, static_cast<int32_t>(getu(a, slot) + 1u));
    }
  }
}

// Running int32 totals over `count` slots `stride` apart from `first`; the total goes to `total`.
inline void exclusive_scan(float* a, int64_t first, int64_t count, int64_t stride, int64_t total) {
  std::uint32_t run = 0;
  for (int64_t k = 0; k < count; ++k) {
    const int64_t s = first + k * stride;
    const std::uint32_t v = getu(a, s);
    seti(a, s, static_cast<int32_t>(run));
    run += v;
  }
  seti(a, total, static_cast<int32_t>(run));
}

// Op 201, item = column i of the int32 matrix at p0 (p1 rows, stride p2); total at p3 + i.
inline void p2v_col_scan_unit(int64_t i, float* a, const int32_t* p) {
  exclusive_scan(a, int64_t{p[0]} + i, p[1], p[2], int64_t{p[3]} + i);
}

// Op 202, whole op: running totals of the p1 int32 at p0 into p2 (slot k read before it
// is written); when p3 >= 0 each value as a float32 number at p3 + k.
inline void p2v_vec_scan_unit(float* a, const int32_t* p) {
  std::uint32_t run = 0;
  for (int64_t k = 0; k < p[1]; ++k) {
    const int32_t v = geti(a, int64_t{p[0]} + k);
    seti(a, int64_t{p[2]} + k, static_cast<int32_t>(run));
    if (p[3] >= 0) a[int64_t{p[3]} + k] = static_cast<float>(v);
    run += static_cast<std::uint32_t>(v);
  }
}

// Op 203, chunks as op 200: element j with valid code c goes to p6 + I[p5 + c] + cursor,
// the cursor being the int32 at p4 + i·p2 + c, then advanced.
inline void p2v_code_scatter_unit(int64_t i, float* a, const int32_t* p) {
  const auto [b, e] = block_of(i, p[1], p[3]);
  for (int64_t j = b; j < e; ++j) {
    const int64_t c = fcode(a[int64_t{p[0]} + j]);
    if (c < 0 || c >= p[2]) continue;
    const int64_t cur = int64_t{p[4]} + i * p[2] + c;
    const int32_t pos = geti(a, cur);
    seti(a, int64_t{p[6]} + geti(a, int64_t{p[5]} + c) + pos, static_cast<int32_t>(j));
    seti(a, cur, static_cast<int32_t>(static_cast<std::uint32_t>(pos) + 1u));
  }
}

// Op 204, item (row, col) = split(i, m = p1): bits of p0 + I[p2 + row]·m + col to p3 + i.
inline void p2v_row_gather_unit(int64_t i, float* a, const int32_t* p) {
  const auto [row, col] = split(i, p[1]);
  const int64_t r = geti(a, int64_t{p[2]} + row);
  copy_bits(a, int64_t{p[3]} + i, int64_t{p[0]} + r * p[1] + col);
}

// A 64-bit value held in the slot pair k (low word), k + 1 (high word).
inline std::uint64_t get_u64(const float* a, int64_t k) {
  return static_cast<std::uint64_t>(getu(a, k)) | (static_cast<std::uint64_t>(getu(a, k + 1)) << 32);
}

// Op 205: mix(seed + (i + 1)·G) mod p1 as an int32 at p2 + i (p1 = 0 stores 0).
inline void p2v_rand_below_unit(int64_t i, float* a, const int32_t* p) {
  const std::uint64_t z =
      core::splitmix64_mix(get_u64(a, p[0]) + static_cast<std::uint64_t>(i + 1) * core::kSplitMix64Gamma);
  const auto bound = static_cast<std::uint64_t>(static_cast<int64_t>(p[1]));
  seti(a, int64_t{p[2]} + i, bound == 0 ? 0 : static_cast<int32_t>(static_cast<std::uint32_t>(z % bound)));
}

// Op 206, item (column c, chunk b) = split(i, p4), rows [b·p3, min(b·p3 + p3, p1)): the
// entries not NaN (and, when p5 != 0, with a positive int32 pattern) as an int32 at p6 + i.
inline void p2v_sel_count_unit(int64_t i, float* a, const int32_t* p) {
  const auto [c, b] = split(i, p[4]);
  const auto [lo, hi] = block_of(b, p[1], p[3]);
  int32_t count = 0;
  for (int64_t r = lo; r < hi; ++r) {
    const int64_t k = int64_t{p[0]} + r * p[2] + c;
    count += !std::isnan(a[k]) && (p[5] == 0 || geti(a, k) > 0) ? 1 : 0;
  }
  seti(a, int64_t{p[6]} + i, count);
}

// Op 207, item = row i of the int32 matrix at p0 (p1 per row); total at p2 + i.
inline void p2v_row_scan_unit(int64_t i, float* a, const int32_t* p) {
  exclusive_scan(a, int64_t{p[0]} + i * p[1], p[1], 1, int64_t{p[2]} + i);
}

// Op 209, item (c, r) = split(i, m = p1): bits of p0 + r·p2 + c to p3 + i.
inline void p2v_transpose_unit(int64_t i, float* a, const int32_t* p) {
  const auto [c, r] = split(i, p[1]);
  copy_bits(a, int64_t{p[3]} + i, int64_t{p[0]} + r * p[2] + c);
}

// Op 210, item = row i of m = p2 values at p0: 1.0 at p5 + i when a flushed entry equals
// float32(p3) (NaN never) where the mask at p4 (p4 >= 0) is nonzero after flushing, else 0.0.
inline void p2v_has_value_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t m = p[2];
  bool hit = false;
  if (m > 0) {
    const float v = static_cast<float>(p[3]);
    for (int64_t k = 0; k < m && !hit; ++k)
      hit = flush(a[int64_t{p[0]} + i * m + k]) == v && (p[4] < 0 || !(flush(a[int64_t{p[4]} + k]) == 0.0f));
  }
  a[int64_t{p[5]} + i] = hit ? 1.0f : 0.0f;
}

// Op 212, item = column i of the m × m matrix at p0 (m = p1), in place: with sum the
// float32 running sum of the flushed entries in row order, a positive sum turns every
// entry x into flush(flush(x) / sum).
inline void p2v_col_norm_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t m = p[1];
  if (m <= 0) return;
  float sum = 0.0f;
  for (int64_t k = 0; k < m; ++k) sum += flush(a[int64_t{p[0]} + k * m + i]);
  if (!(sum > 0.0f)) return;
  for (int64_t k = 0; k < m; ++k) {
    float& x = a[int64_t{p[0]} + k * m + i];
    x = flush(flush(x) / sum);
  }
}

}  // namespace deruzo::x_prep::py2dizu
