#pragma once
// The interpreter's category-cell, sort-key and rank units: code-below masks, output codes
// of category cells, top-k and threshold masks over 64-bit keys, stable ranks and orders,
// flagged entries listed in key order, code offsets and 64-bit sums. A rank unit's item
// scans all m entries; the *_stage forms rank once per op by a stable sort (the same
// per-item results) when m is large.
#include <algorithm>
#include <atomic>
#include <numeric>
#include <vector>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::cpu2_prep {

inline std::uint64_t get64(const float* a, int64_t k) {
  return static_cast<std::uint64_t>(getu(a, k)) | (static_cast<std::uint64_t>(getu(a, k + 1)) << 32);
}
inline void set64(float* a, int64_t k, std::uint64_t v) {
  seti(a, k, static_cast<int32_t>(static_cast<std::uint32_t>(v)));
  seti(a, k + 1, static_cast<int32_t>(static_cast<std::uint32_t>(v >> 32)));
}

// Order key of a float64 bit pattern: NaN as -inf, -0 as +0, then the sign flip.
inline std::uint64_t key_of_f64_bits(std::uint64_t b) {
  if ((b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0)
    b = 0xFFF0000000000000ull;
  if (b == 0x8000000000000000ull) b = 0;
  return (b >> 63) ? ~b : (b | 0x8000000000000000ull);
}

// Stable rank of entry i among entries 0 .. m - 1 of value(j) by a scan.
template <class Value>
int64_t scan_rank(int64_t i, int64_t m, Value value) {
  const auto vi = value(i);
  int64_t r = 0;
  for (int64_t j = 0; j < m; ++j) {
    const auto vj = value(j);
    r += (vj < vi || (vj == vi && j < i)) ? 1 : 0;
  }
  return r;
}

// Stable ranks of all m entries by one stable sort.
template <class Value>
std::vector<int64_t> sorted_ranks(int64_t m, Value value) {
  std::vector<int64_t> idx(static_cast<size_t>(m > 0 ? m : 0));
  std::iota(idx.begin(), idx.end(), int64_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](int64_t x, int64_t y) { return value(x) < value(y); });
  std::vector<int64_t> rank(idx.size());
  for (size_t t = 0; t < idx.size(); ++t) rank[idx[t]] = static_cast<int64_t>(t);
  return rank;
}

// Op 249, item (row, col) = split(i, p2): 1 when col < code(p1 + row) and the int32 at
// p0 + i is below p3, else 0, as int32 at p4 + i.
inline void c2_code_below_unit(int64_t i, float* a, const int32_t* p) {
  const auto [row, col] = split(i, p[2]);
  const int64_t c = fcode(a[int64_t{p[1]} + row]);
  seti(a, int64_t{p[4]} + i, (col < c && geti(a, int64_t{p[0]} + i) < p[3]) ? 1 : 0);
}

// Op 251, item (row, col) = split(i, k = p1): the output code of a category cell among the
// row's c = code(p0 + row) cells with int32 flags at p2 + row·k: -1 at or past c; a flagged
// cell gets c minus the flag sum; an unflagged one its rank among the unflagged cells.
inline void c2_inf_code_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t k = p[1];
  const auto [row, col] = split(i, k);
  const int64_t c = fcode(a[int64_t{p[0]} + row]);
  int32_t out = -1;
  if (col < c) {
    const int64_t flags = int64_t{p[2]} + row * k;
    if (geti(a, int64_t{p[2]} + i) != 0) {
      std::uint32_t sum = 0;
      for (int64_t j = 0; j < c; ++j) sum += getu(a, flags + j);
      out = static_cast<int32_t>(static_cast<std::uint32_t>(c) - sum);
    } else {
      out = 0;
      for (int64_t j = 0; j < col; ++j) out += geti(a, flags + j) == 0 ? 1 : 0;
    }
  }
  seti(a, int64_t{p[3]} + i, out);
}

// Op 254, item i: 1.0 at p3 + i when key i (unsigned 64-bit at p0) is among the s = p2
// largest of the m = p1 keys (equal keys: the higher index is larger), else 0.0.
inline void c2_top_keys_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t m = p[1];
  const int64_t r = m > 0 ? scan_rank(i, m, [&](int64_t j) { return get64(a, int64_t{p[0]} + 2 * j); }) : 0;
  a[int64_t{p[3]} + i] = r < m - p[2] ? 0.0f : 1.0f;
}

// Op 255, item i: 1.0 at p2 + i when key i (p0 + 2i) is above the key of the float64
// threshold at p1, else 0.0.
inline void c2_key_above_unit(int64_t i, float* a, const int32_t* p) {
  const std::uint64_t T = key_of_f64_bits(get64(a, p[1]));
  a[int64_t{p[2]} + i] = get64(a, int64_t{p[0]} + 2 * i) > T ? 1.0f : 0.0f;
}

// Op 256, item i: when key i ranks among the s = p3 smallest of the m = p2 keys at p0, the
// int32 flag p4 + code (code = int32 at p1 + i) becomes 0. Items with one code store the
// same 0, through a relaxed atomic store.
inline void c2_low_rank_clear_at(float* a, const int32_t* p, int64_t i, int64_t r) {
  if (r >= p[3]) return;
  int32_t* flag = reinterpret_cast<int32_t*>(a + int64_t{p[4]} + geti(a, int64_t{p[1]} + i));
  std::atomic_ref<int32_t>(*flag).store(0, std::memory_order_relaxed);
}
inline void c2_low_rank_clear_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t m = p[2];
  const int64_t r = m > 0 ? scan_rank(i, m, [&](int64_t j) { return get64(a, int64_t{p[0]} + 2 * j); }) : 0;
  c2_low_rank_clear_at(a, p, i, r);
}

// Op 258, item i: p2 minus the low 32 bits of code(table p0 at the int32 code p1 + i),
// wrapping, as int32 at p3 + i.
inline void c2_code_offset_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t t = fcode(a[int64_t{p[0]} + geti(a, int64_t{p[1]} + i)]);
  seti(a, int64_t{p[3]} + i,
       static_cast<int32_t>(static_cast<std::uint32_t>(p[2]) - static_cast<std::uint32_t>(t)));
}

// Op 259, item i, mode p2, m = p1: mode 2 gives i, mode 3 m - 1 - i; otherwise the stable
// rank r of the int32 at p0 + i (mode 0) or m - 1 - r (any other mode), as int32 at p3 + i.
inline int32_t c2_order_of(const int32_t* p, int64_t i, int64_t r) {
  const int64_t m = p[1];
  switch (p[2]) {
    case 2: return static_cast<int32_t>(i);
    case 3: return static_cast<int32_t>(m - 1 - i);
    case 0: return static_cast<int32_t>(r);
    default: return static_cast<int32_t>(m - 1 - r);
  }
}
inline void c2_order_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t m = p[1];
  int64_t r = 0;
  if (p[2] != 2 && p[2] != 3 && m > 0) r = scan_rank(i, m, [&](int64_t j) { return geti(a, int64_t{p[0]} + j); });
  seti(a, int64_t{p[3]} + i, c2_order_of(p, i, r));
}

// Op 260: item 0 writes the number of flagged entries (int32 at p0 + j > 0, j < m = p1)
// to the R = p3 count slots p5 + r; a flagged item i writes i at p4 + pos + r·p1, pos the
// number of flagged entries with a smaller int32 key (p2 + j).
inline void c2_select_write(float* a, const int32_t* p, int64_t i, int64_t pos) {
  for (int64_t r = 0; r < p[3]; ++r) seti(a, int64_t{p[4]} + pos + r * p[1], static_cast<int32_t>(i));
}
inline void c2_select_rows_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t m = p[1] > 0 ? p[1] : 0;
  const int64_t flags = p[0], keys = p[2];
  if (i == 0) {
    int32_t cnt = 0;
    for (int64_t j = 0; j < m; ++j) cnt += geti(a, flags + j) > 0 ? 1 : 0;
    for (int64_t r = 0; r < p[3]; ++r) seti(a, int64_t{p[5]} + r, cnt);
  }
  if (geti(a, flags + i) <= 0) return;
  const int32_t ki = geti(a, keys + i);
  int64_t pos = 0;
  for (int64_t j = 0; j < m; ++j) pos += (geti(a, flags + j) > 0 && geti(a, keys + j) < ki) ? 1 : 0;
  c2_select_write(a, p, i, pos);
}

// Op 269, item i: the 64-bit sum (mod 2^64) of p0 + 2i and p1 + 2i at p2 + 2i.
inline void c2_add64_unit(int64_t i, float* a, const int32_t* p) {
  set64(a, int64_t{p[2]} + 2 * i, get64(a, int64_t{p[0]} + 2 * i) + get64(a, int64_t{p[1]} + 2 * i));
}

// Whole-op forms of ops 254, 256, 259 and 260 over n items: the same per-item results,
// ranking once. Used when m is large.
void c2_top_keys_stage(int64_t n, float* a, const int32_t* p);
void c2_low_rank_clear_stage(int64_t n, float* a, const int32_t* p);
void c2_order_stage(int64_t n, float* a, const int32_t* p);
void c2_select_rows_stage(int64_t n, float* a, const int32_t* p);

}  // namespace deruzo::x_prep::cpu2_prep
