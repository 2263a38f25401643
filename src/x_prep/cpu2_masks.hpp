#pragma once
// The interpreter's mask, fill and count units: zero, NaN and finiteness tests on the
// bits, empty-value fills, zero tallies, paired NaN replacement, column blanking, the
// five- and four-row record checks, a NaN-ignoring maximum, an int32 sum and per-block
// non-finite counts.
#include <bit>
#include <cmath>

#include "common/flush.hpp"
#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::cpu2_prep {

// Zero: exponent field 0 (both zeros and every subnormal).
inline bool zero_bits(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) == 0; }
inline float qnan() { return std::bit_cast<float>(0x7FC00000u); }

// The slots of an op 248 record, p0 first.
struct C2IsumSlots {
  std::int32_t values;   // int32 values
  std::int32_t count;    // m
  std::int32_t sum_out;  // the int32 sum
};

// Op 248, whole op (slots: C2IsumSlots): the wrapping int32 sum of the m values, at sum_out.
inline void c2_isum_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<C2IsumSlots>(p);
  std::uint32_t s = 0;
  for (int64_t j = 0; j < rec.count; ++j) s += getu(a, int64_t{rec.values} + j);
  seti(a, rec.sum_out, static_cast<int32_t>(s));
}

// The slots of an op 252 record, p0 first.
struct C2EmptyFillSlots {
  std::int32_t x;             // the values tested for zero
  std::int32_t values;        // the values taken otherwise (use_scalar = 0)
  std::int32_t unused;        // not read
  std::int32_t report_fill;   // 0: a zero reports NaN, else the fill
  std::int32_t use_scalar;    // 0: fill 0.0 and values per item, else the scalar for both
  std::int32_t scalar;        // the scalar fill
  std::int32_t reported_out;  // reported value per item
  std::int32_t fill_out;      // fill per item
};

// Op 252, item i (slots: C2EmptyFillSlots): for a zero x + i: fill = the scalar (use_scalar
// != 0) or 0.0, reported = fill (report_fill != 0) or NaN; otherwise both take the value v
// (the scalar when use_scalar != 0, else values + i).
inline void c2_empty_fill_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2EmptyFillSlots>(p);
  const int64_t v = s.use_scalar != 0 ? int64_t{s.scalar} : int64_t{s.values} + i;
  if (zero_bits(a[int64_t{s.x} + i])) {
    const float fill = s.use_scalar != 0 ? a[s.scalar] : 0.0f;
    a[int64_t{s.fill_out} + i] = fill;
    a[int64_t{s.reported_out} + i] = s.report_fill != 0 ? fill : qnan();
  } else {
    copy_bits(a, int64_t{s.reported_out} + i, v);
    copy_bits(a, int64_t{s.fill_out} + i, v);
  }
}

// The slots of an op 257 record, p0 first.
struct C2ZeroTallySlots {
  std::int32_t x;         // the values tested for zero
  std::int32_t counters;  // float32 counter per item
};

// Op 257, item i (slots: C2ZeroTallySlots): a zero at x + i adds 1.0 to counters + i.
inline void c2_zero_tally_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2ZeroTallySlots>(p);
  if (!zero_bits(a[int64_t{s.x} + i])) return;
  float& c = a[int64_t{s.counters} + i];
  c = flush(flush(c) + 1.0f);
}

// The slots of an op 262 record, p0 first.
struct C2NanmaxSlots {
  std::int32_t values;   // the values
  std::int32_t count;    // m
  std::int32_t max_out;  // the float32 maximum
};

// Op 262, whole op (slots: C2NanmaxSlots): the first largest non-NaN flushed value of the
// m values (0.0 when none), at max_out.
inline void c2_nanmax_unit(float* a, const int32_t* p) {
  const auto s = core::slots_of<C2NanmaxSlots>(p);
  bool any = false;
  float acc = 0.0f;
  for (int64_t j = 0; j < s.count; ++j) {
    const float x = flush(a[int64_t{s.values} + j]);
    if (std::isnan(x)) continue;
    if (!any || x > acc) acc = x;
    any = true;
  }
  a[s.max_out] = flush(acc);
}

// The slots of an op 264 record, p0 first.
struct C2PairCheckSlots {
  std::int32_t first;            // the pairs' first values
  std::int32_t second;           // and second values
  std::int32_t check_first;      // != 0: a NaN first value replaces the pair
  std::int32_t check_second;     // != 0: a NaN second value replaces the pair
  std::int32_t first_fill;       // the scalar replacing the first value
  std::int32_t second_fill;      // the scalar replacing the second value
  std::int32_t first_out;        // the pairs as stored
  std::int32_t second_out;
  std::int32_t replaced_out;     // int32 flag: the pair was replaced
  std::int32_t nonfinite_out;    // int32 flag: a value is not finite
  std::int32_t nonpositive_out;  // int32 flag: finite with second <= 0
};

// Op 264, item i (slots: C2PairCheckSlots): pairs (a, b) at first + i, second + i replaced
// by the scalars when a (check_first != 0) or b (check_second != 0) is NaN; stored with the
// int32 flags replaced, non-finite and finite with b <= 0.
inline void c2_pair_check_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2PairCheckSlots>(p);
  int64_t sa = int64_t{s.first} + i, sb = int64_t{s.second} + i;
  const bool replaced = (s.check_first != 0 && std::isnan(a[sa])) || (s.check_second != 0 && std::isnan(a[sb]));
  if (replaced) sa = s.first_fill, sb = s.second_fill;
  const float va = a[sa], vb = a[sb];
  copy_bits(a, int64_t{s.first_out} + i, sa);
  copy_bits(a, int64_t{s.second_out} + i, sb);
  const bool fin = !nonfinite(va) && !nonfinite(vb);
  seti(a, int64_t{s.replaced_out} + i, replaced ? 1 : 0);
  seti(a, int64_t{s.nonfinite_out} + i, fin ? 0 : 1);
  seti(a, int64_t{s.nonpositive_out} + i, fin && vb <= 0.0f ? 1 : 0);
}

// The slots of an op 265 record, p0 first.
struct C2ColBlankSlots {
  std::int32_t x;          // the matrix, row-major
  std::int32_t cols;       // its columns
  std::int32_t col_flags;  // int32 blank flag per column
  std::int32_t out;        // the result matrix
};

// Op 265, item (row, col) = split(i, cols) (slots: C2ColBlankSlots): NaN at out + i when
// the int32 column flag col_flags + col is set, else a copy of x + i.
inline void c2_col_blank_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2ColBlankSlots>(p);
  const int64_t col = split(i, s.cols).second;
  if (geti(a, int64_t{s.col_flags} + col) != 0)
    a[int64_t{s.out} + i] = qnan();
  else
    copy_bits(a, int64_t{s.out} + i, int64_t{s.x} + i);
}

// The slots of an op 266 record, p0 first.
struct C2ZeroFlagSlots {
  std::int32_t x;          // the values tested for zero
  std::int32_t flags_out;  // int32 flag per item
};

// Op 266, item i (slots: C2ZeroFlagSlots): int32 1 at flags_out + i when x + i is zero,
// else 0.
inline void c2_zero_flag_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2ZeroFlagSlots>(p);
  seti(a, int64_t{s.flags_out} + i, zero_bits(a[int64_t{s.x} + i]) ? 1 : 0);
}

// The slots of an op 267 record, p0 first.
struct C2Rec5CheckSlots {
  std::int32_t x;            // five rows, stride m
  std::int32_t stride;       // m
  std::int32_t blank_flags;  // int32 blank flag per column
  std::int32_t out;          // five result rows, stride m
  std::int32_t bad_out;      // int32 bad flag per column
};

// Op 267, item = column i of five rows (slots: C2Rec5CheckSlots): bad (int32 at bad_out +
// i) when a value is non-finite or row 3 is not above 0; then, read after that store, the
// int32 flag blank_flags + i blanks the column's five result cells with NaN, else they copy
// the input.
inline void c2_rec5_check_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2Rec5CheckSlots>(p);
  const int64_t m = s.stride;
  bool bad = !(a[int64_t{s.x} + i + 3 * m] > 0.0f);
  for (int64_t j = 0; j < 5; ++j) bad = bad || nonfinite(a[int64_t{s.x} + i + j * m]);
  seti(a, int64_t{s.bad_out} + i, bad ? 1 : 0);
  const bool blank = geti(a, int64_t{s.blank_flags} + i) != 0;
  for (int64_t j = 0; j < 5; ++j) {
    if (blank)
      a[int64_t{s.out} + i + j * m] = qnan();
    else
      copy_bits(a, int64_t{s.out} + i + j * m, int64_t{s.x} + i + j * m);
  }
}

// The slots of an op 268 record, p0 first.
struct C2Rec4GatherSlots {
  std::int32_t input0;       // the four input rows
  std::int32_t input1;
  std::int32_t input2;
  std::int32_t input3;
  std::int32_t stride;       // the result rows' stride
  std::int32_t out;          // four result rows
  std::int32_t missing_out;  // int32 flag per item
};

// Op 268, item i (slots: C2Rec4GatherSlots): u = input0 or input2 at i is NaN, as int32 at
// missing_out + i; the four result rows take 0.0 when u, else copies of the inputs at i.
inline void c2_rec4_gather_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2Rec4GatherSlots>(p);
  const bool u = std::isnan(a[int64_t{s.input0} + i]) || std::isnan(a[int64_t{s.input2} + i]);
  seti(a, int64_t{s.missing_out} + i, u ? 1 : 0);
  const int32_t inputs[4] = {s.input0, s.input1, s.input2, s.input3};
  for (int64_t j = 0; j < 4; ++j) {
    const int64_t out = int64_t{s.out} + i + j * s.stride;
    if (u)
      a[out] = 0.0f;
    else
      copy_bits(a, out, int64_t{inputs[j]} + i);
  }
}

// The slots of an op 270 record, p0 first.
struct C2CountNonfiniteSlots {
  std::int32_t x;           // the values
  std::int32_t len;         // L
  std::int32_t block;       // B, values per item
  std::int32_t counts_out;  // int32 count per block
};

// Op 270, item = block i (slots: C2CountNonfiniteSlots): the number of non-finite values
// among [i·B, min(i·B + B, L)) of x, as int32 at counts_out + i.
inline void c2_count_nonfinite_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2CountNonfiniteSlots>(p);
  const auto [b, e] = block_of(i, s.len, s.block);
  int32_t n = 0;
  for (int64_t j = b; j < e; ++j) n += nonfinite(a[int64_t{s.x} + j]) ? 1 : 0;
  seti(a, int64_t{s.counts_out} + i, n);
}

}  // namespace deruzo::x_prep::cpu2_prep
