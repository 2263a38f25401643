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

#include "core/record_slots.hpp"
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

// The slots of an op 249 record, p0 first.
struct C2CodeBelowSlots {
  std::int32_t values;     // int32 value per cell
  std::int32_t codes;      // float32 code per row
  std::int32_t cols;       // cells per row
  std::int32_t bound;      // the exclusive value bound
  std::int32_t flags_out;  // int32 flag per cell
};

// Op 249, item (row, col) = split(i, cols) (slots: C2CodeBelowSlots): 1 when col <
// code(codes + row) and the int32 at values + i is below bound, else 0, as int32 at
// flags_out + i.
inline void c2_code_below_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2CodeBelowSlots>(p);
  const auto [row, col] = split(i, s.cols);
  const int64_t c = fcode(a[int64_t{s.codes} + row]);
  seti(a, int64_t{s.flags_out} + i, (col < c && geti(a, int64_t{s.values} + i) < s.bound) ? 1 : 0);
}

// The slots of an op 251 record, p0 first.
struct C2InfCodeSlots {
  std::int32_t n_cats;     // float32 category count per row
  std::int32_t width;      // k, cells per row
  std::int32_t flags;      // int32 infrequent flag per cell
  std::int32_t codes_out;  // int32 output code per cell
};

// Op 251, item (row, col) = split(i, k) (slots: C2InfCodeSlots): the output code of a
// category cell among the row's c = code(n_cats + row) cells with int32 flags at flags +
// row·k: -1 at or past c; a flagged cell gets c minus the flag sum; an unflagged one its
// rank among the unflagged cells.
inline void c2_inf_code_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2InfCodeSlots>(p);
  const int64_t k = s.width;
  const auto [row, col] = split(i, k);
  const int64_t c = fcode(a[int64_t{s.n_cats} + row]);
  int32_t out = -1;
  if (col < c) {
    const int64_t flags = int64_t{s.flags} + row * k;
    if (geti(a, int64_t{s.flags} + i) != 0) {
      std::uint32_t sum = 0;
      for (int64_t j = 0; j < c; ++j) sum += getu(a, flags + j);
      out = static_cast<int32_t>(static_cast<std::uint32_t>(c) - sum);
    } else {
      out = 0;
      for (int64_t j = 0; j < col; ++j) out += geti(a, flags + j) == 0 ? 1 : 0;
    }
  }
  seti(a, int64_t{s.codes_out} + i, out);
}

// The slots of an op 254 record, p0 first.
struct C2TopKeysSlots {
  std::int32_t keys;       // unsigned 64-bit key per entry (two cells)
  std::int32_t count;      // m, the entries ranked
  std::int32_t top;        // how many of the largest are marked
  std::int32_t flags_out;  // float32 flag per item
};

// Op 254, item i (slots: C2TopKeysSlots): 1.0 at flags_out + i when key i is among the
// `top` largest of the m keys (equal keys: the higher index is larger), else 0.0.
inline void c2_top_keys_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2TopKeysSlots>(p);
  const int64_t m = s.count;
  const int64_t r = m > 0 ? scan_rank(i, m, [&](int64_t j) { return get64(a, int64_t{s.keys} + 2 * j); }) : 0;
  a[int64_t{s.flags_out} + i] = r < m - s.top ? 0.0f : 1.0f;
}

// The slots of an op 255 record, p0 first.
struct C2KeyAboveSlots {
  std::int32_t keys;       // unsigned 64-bit key per item (two cells)
  std::int32_t threshold;  // the float64 threshold (two cells)
  std::int32_t flags_out;  // float32 flag per item
};

// Op 255, item i (slots: C2KeyAboveSlots): 1.0 at flags_out + i when key i is above the
// threshold's key, else 0.0.
inline void c2_key_above_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2KeyAboveSlots>(p);
  const std::uint64_t T = key_of_f64_bits(get64(a, s.threshold));
  a[int64_t{s.flags_out} + i] = get64(a, int64_t{s.keys} + 2 * i) > T ? 1.0f : 0.0f;
}

// The slots of an op 256 record, p0 first.
struct C2LowRankClearSlots {
  std::int32_t keys;   // unsigned 64-bit key per entry (two cells)
  std::int32_t codes;  // int32 flag code per item
  std::int32_t count;  // m, the entries ranked
  std::int32_t low;    // how many of the smallest clear their flag
  std::int32_t flags;  // int32 flag table, indexed by code
};

// Op 256, item i (slots: C2LowRankClearSlots): when key i ranks among the `low` smallest of
// the m keys, the int32 flag flags + code (code = int32 at codes + i) becomes 0. Items with
// one code store the same 0, through a relaxed atomic store.
inline void c2_low_rank_clear_at(float* a, const C2LowRankClearSlots& s, int64_t i, int64_t r) {
  if (r >= s.low) return;
  int32_t* flag = reinterpret_cast<int32_t*>(a + int64_t{s.flags} + geti(a, int64_t{s.codes} + i));
  std::atomic_ref<int32_t>(*flag).store(0, std::memory_order_relaxed);
}
inline void c2_low_rank_clear_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2LowRankClearSlots>(p);
  const int64_t m = s.count;
  const int64_t r = m > 0 ? scan_rank(i, m, [&](int64_t j) { return get64(a, int64_t{s.keys} + 2 * j); }) : 0;
  c2_low_rank_clear_at(a, s, i, r);
}

// The slots of an op 258 record, p0 first.
struct C2CodeOffsetSlots {
  std::int32_t table;        // float32 table, indexed by code
  std::int32_t codes;        // int32 code per item
  std::int32_t base;         // the value the table entry is taken from
  std::int32_t offsets_out;  // int32 result per item
};

// Op 258, item i (slots: C2CodeOffsetSlots): base minus the low 32 bits of code(table at
// the int32 code codes + i), wrapping, as int32 at offsets_out + i.
inline void c2_code_offset_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2CodeOffsetSlots>(p);
  const int64_t t = fcode(a[int64_t{s.table} + geti(a, int64_t{s.codes} + i)]);
  seti(a, int64_t{s.offsets_out} + i,
       static_cast<int32_t>(static_cast<std::uint32_t>(s.base) - static_cast<std::uint32_t>(t)));
}

// The slots of an op 259 record, p0 first.
struct C2OrderSlots {
  std::int32_t values;     // int32 value per entry
  std::int32_t count;      // m, the entries ranked
  std::int32_t mode;       // 0 rank, 2 identity, 3 reversed identity, other reversed rank
  std::int32_t order_out;  // int32 result per item
};

// Op 259, item i (slots: C2OrderSlots): mode 2 gives i, mode 3 m - 1 - i; otherwise the
// stable rank r of the int32 at values + i (mode 0) or m - 1 - r (any other mode), as
// int32 at order_out + i.
inline int32_t c2_order_of(const C2OrderSlots& s, int64_t i, int64_t r) {
  const int64_t m = s.count;
  switch (s.mode) {
    case 2: return static_cast<int32_t>(i);
    case 3: return static_cast<int32_t>(m - 1 - i);
    case 0: return static_cast<int32_t>(r);
    default: return static_cast<int32_t>(m - 1 - r);
  }
}
inline void c2_order_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2OrderSlots>(p);
  const int64_t m = s.count;
  int64_t r = 0;
  if (s.mode != 2 && s.mode != 3 && m > 0)
    r = scan_rank(i, m, [&](int64_t j) { return geti(a, int64_t{s.values} + j); });
  seti(a, int64_t{s.order_out} + i, c2_order_of(s, i, r));
}

// The slots of an op 260 record, p0 first.
struct C2SelectRowsSlots {
  std::int32_t flags;       // int32 flag per entry (> 0: selected)
  std::int32_t count;       // m, the entries
  std::int32_t keys;        // int32 key per entry
  std::int32_t copies;      // R, the copies written
  std::int32_t lists_out;   // int32 selected entries per copy, m apart
  std::int32_t counts_out;  // int32 selected count per copy
};

// Op 260 (slots: C2SelectRowsSlots): item 0 writes the number of flagged entries (j < m)
// to the R count slots counts_out + r; a flagged item i writes i at lists_out + pos + r·m,
// pos the number of flagged entries with a smaller int32 key.
inline void c2_select_write(float* a, const C2SelectRowsSlots& s, int64_t i, int64_t pos) {
  for (int64_t r = 0; r < s.copies; ++r) seti(a, int64_t{s.lists_out} + pos + r * s.count, static_cast<int32_t>(i));
}
inline void c2_select_rows_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2SelectRowsSlots>(p);
  const int64_t m = s.count > 0 ? s.count : 0;
  const int64_t flags = s.flags, keys = s.keys;
  if (i == 0) {
    int32_t cnt = 0;
    for (int64_t j = 0; j < m; ++j) cnt += geti(a, flags + j) > 0 ? 1 : 0;
    for (int64_t r = 0; r < s.copies; ++r) seti(a, int64_t{s.counts_out} + r, cnt);
  }
  if (geti(a, flags + i) <= 0) return;
  const int32_t ki = geti(a, keys + i);
  int64_t pos = 0;
  for (int64_t j = 0; j < m; ++j) pos += (geti(a, flags + j) > 0 && geti(a, keys + j) < ki) ? 1 : 0;
  c2_select_write(a, s, i, pos);
}

// The slots of an op 269 record, p0 first.
struct C2Add64Slots {
  std::int32_t lhs;      // 64-bit value per item (two cells)
  std::int32_t rhs;      // 64-bit value per item (two cells)
  std::int32_t sum_out;  // 64-bit sum per item (two cells)
};

// Op 269, item i (slots: C2Add64Slots): the 64-bit sum (mod 2^64) of lhs + 2i and rhs + 2i
// at sum_out + 2i.
inline void c2_add64_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2Add64Slots>(p);
  set64(a, int64_t{s.sum_out} + 2 * i, get64(a, int64_t{s.lhs} + 2 * i) + get64(a, int64_t{s.rhs} + 2 * i));
}

// Whole-op forms of ops 254, 256, 259 and 260 over n items: the same per-item results,
// ranking once. Used when m is large.
void c2_top_keys_stage(int64_t n, float* a, const int32_t* p);
void c2_low_rank_clear_stage(int64_t n, float* a, const int32_t* p);
void c2_order_stage(int64_t n, float* a, const int32_t* p);
void c2_select_rows_stage(int64_t n, float* a, const int32_t* p);

}  // namespace deruzo::x_prep::cpu2_prep
