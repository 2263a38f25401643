#pragma once
// The interpreter's own fold-preparation units: tail threshold flags, lower-key weights
// and the code bound test.
#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::cpu2_prep {

// The slots of an op 242 record, p0 first.
struct C2TailAboveSlots {
  std::int32_t x;          // the rows, row i at x + i·row_len
  std::int32_t unused;     // not read
  std::int32_t row_len;    // values per row
  std::int32_t threshold;  // the scalar threshold
  std::int32_t flags_out;  // float32 flag per row
};

// Op 242, item = row i (slots: C2TailAboveSlots): 1.0 at flags_out + i when
// flush(threshold) < flush(the row's last entry), else 0.0 (NaN on either side gives 0.0).
inline void c2_tail_above_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2TailAboveSlots>(p);
  const float last = flush(a[int64_t{s.x} + i * s.row_len + s.row_len - 1]);
  const float t = flush(a[s.threshold]);
  a[int64_t{s.flags_out} + i] = t < last ? 1.0f : 0.0f;
}

// The slots of an op 244 record, p0 first.
struct C2LowerWeightSlots {
  std::int32_t codes;    // int32 key code per item
  std::int32_t weights;  // int32 weight per item (0: inactive)
  std::int32_t keys;     // int32 key table, indexed by code
  std::int32_t items;    // item count m (negative: none)
  std::int32_t out;      // (weight sum, count) pair per item
};

// Op 244, item i (slots: C2LowerWeightSlots): over the active items j != i among
// max(items, 0) (weight I[weights + j] != 0) whose key I[keys + I[codes + j]] is below item
// i's, the wrapping int32 weight sum and count, at out + 2i and out + 2i + 1; an inactive
// item gets (0, -1).
inline void c2_lower_weight_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2LowerWeightSlots>(p);
  const int64_t out = int64_t{s.out} + 2 * i;
  if (geti(a, int64_t{s.weights} + i) == 0) {
    seti(a, out, 0);
    seti(a, out + 1, -1);
    return;
  }
  const int64_t m = s.items > 0 ? s.items : 0;
  const int32_t v = geti(a, int64_t{s.keys} + geti(a, int64_t{s.codes} + i));
  std::uint32_t S = 0;
  int32_t C = 0;
  for (int64_t j = 0; j < m; ++j) {
    if (j == i) continue;
    const int32_t w = geti(a, int64_t{s.weights} + j);
    if (w != 0 && geti(a, int64_t{s.keys} + geti(a, int64_t{s.codes} + j)) < v) {
      S += static_cast<std::uint32_t>(w);
      ++C;
    }
  }
  seti(a, out, static_cast<int32_t>(S));
  seti(a, out + 1, C);
}

// The slots of an op 245 record, p0 first.
struct C2CodeBoundSlots {
  std::int32_t codes;  // int32 codes
  std::int32_t count;  // how many
  std::int32_t bound;  // the exclusive upper bound
  std::int32_t out;    // the float32 result
};

// Op 245, whole op (slots: C2CodeBoundSlots): 1.0 at out when every positive int32 code
// among the count at codes is below bound, else 0.0.
inline void c2_code_bound_unit(float* a, const int32_t* p) {
  const auto s = core::slots_of<C2CodeBoundSlots>(p);
  bool ok = true;
  for (int64_t k = 0; k < s.count && ok; ++k) {
    const int32_t c = geti(a, int64_t{s.codes} + k);
    if (c > 0) ok = c < s.bound;
  }
  a[s.out] = ok ? 1.0f : 0.0f;
}

}  // namespace deruzo::x_prep::cpu2_prep
