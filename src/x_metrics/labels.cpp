/*
 * Elementwise task units that derive labels, counts and validity flags from arena words. Each item
 * writes output words of its own, so ranges can be handled independently; only the flag words are
 * shared, and they are set through store_flag and not cleared here.
 */
#include "x_metrics/labels.hpp"

#include <algorithm>
#include <bit>

namespace deruzo::x_metrics::labels {

using namespace common;

// The remainder takes the divisor's sign: -7 by 3 gives quotient -3 and remainder 2. A zero
// divisor yields quotient 0 instead of trapping.
FloorDiv floor_div(std::int64_t i, std::int64_t d) {
  if (d == 0) return {0, i};
  std::int64_t q = i / d, r = i % d;
  if (r != 0 && ((r < 0) != (d < 0))) {
    q -= 1;
    r += d;
  }
  return {q, r};
}

void task_indicator(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<IndicatorSlots>(p);
  const std::int64_t n = rec.rows, k = rec.k;
  for (std::int64_t i = lo; i < hi; ++i) {
    std::int64_t r, c;
    // Item 7 is row 2, column 1 when row-major with k = 3, but column 1, row 3 when column-major
    // with n = 4.
    if (rec.row_major != 0) {
      const FloorDiv f = floor_div(i, k);
      r = f.q, c = f.r;
    } else {
      const FloorDiv f = floor_div(i, n);
      c = f.q, r = f.r;
    }
    // A code outside [0, k) matches no column, so its row is all zeros.
    a.set_i32(rec.out + i, c == a.i32(rec.codes + r) ? 1 : 0);
  }
}

void task_repeat(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<RepeatSlots>(p);
  // Copies raw words, so integers and floats pass through unchanged.
  for (std::int64_t i = lo; i < hi; ++i) a.w[rec.out + i] = a.w[rec.in + floor_div(i, rec.times).q];
}

void task_interleave(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<InterleaveSlots>(p);
  for (std::int64_t i = lo; i < hi; ++i) {
    a.set_i32(rec.out + 2 * i, rec.tag);
    a.w[rec.out + 2 * i + 1] = a.w[rec.in + i];
  }
}

void task_counts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<CountsSlots>(p);
  // Item i reads entry i + 1, so cum must hold n + 1 entries.
  hi = std::min<std::int64_t>(hi, rec.n);
  for (std::int64_t i = lo; i < hi; ++i) {
    a.w[rec.out + i] = a.w[rec.cum + i + 1] - a.w[rec.cum + i];  // 32-bit wrap-around
  }
}

void task_domain(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<DomainSlots>(p);
  hi = std::min<std::int64_t>(hi, rec.n);
  for (std::int64_t i = lo; i < hi; ++i) {
    const float x = a.f(rec.x + i);
    // NaN fails the ordered comparisons of kinds 0 and 2 and goes unflagged there, but the
    // inequality test of the other kinds flags it.
    const bool hit = rec.kind == 0 ? x <= -1.0f : rec.kind == 2 ? x < 0.0f : (x != 1.0f && x != 0.0f);
    if (hit) store_flag(a, rec.flag);
  }
}

void task_prob_rows(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<ProbRowsSlots>(p);
  const std::int64_t k = rec.k;
  hi = std::min<std::int64_t>(hi, rec.rows);
  for (std::int64_t r = lo; r < hi; ++r) {
    u64 acc = 0;
    bool nonfinite = false, outside = false;
    for (std::int64_t j = 0; j < k; ++j) {
      const std::int64_t at = rec.probs + r * k + j;
      const float x = a.f(at);
      acc = add(acc, E(a, at));
      // The shift drops the sign bit, leaving an all-ones exponent, infinity or NaN, at or above
      // the limit.
      nonfinite = nonfinite || (std::bit_cast<std::uint32_t>(x) << 1) >= 0xFF000000u;
      if (rec.expand != 0) {
        // The address depends on r and not on j, so this form fits one probability per row.
        a.set_f(rec.expanded + 2 * r, 1.0f - x);
        a.set_f(rec.expanded + 2 * r + 1, x);
      }
      outside = outside || x > 1.0f || x < 0.0f;
    }
    if (nonfinite) store_flag(a, rec.flags);
    if (outside) store_flag(a, rec.flags + 1);
    // Clearing the top bit drops the sign, so row sums above and below one are treated alike.
    // Expanded rows skip this test.
    if (rec.expand == 0 && (sub(acc, kOne) & 0x7FFFFFFFFFFFFFFFull) >= 0x3F36A09E60000001ull) {
      store_flag(a, rec.flags + 2);
    }
  }
}

}  // namespace deruzo::x_metrics::labels
