#pragma once
// Label layout and input checks of a metric program: the indicator table (op 52), repeated
// (53) and interleaved (54) columns, counts from cumulative counts (56), the domain scan
// (57) and the probability-row check (58). Items are independent; the flag words of ops 57
// and 58 are only ever set (to 1), never cleared. Units as in grouping.hpp.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::labels {

// Quotient rounded toward minus infinity and the remainder with the divisor's sign; a zero
// divisor gives (0, i).
struct FloorDiv {
  std::int64_t q, r;
};
FloorDiv floor_div(std::int64_t i, std::int64_t d);

// The slots of the label-layout records, p0 first.
// Op 52: the `rows` × k 0/1 table at out of the class codes at codes (item i is row i / k,
// column i mod k when row_major is nonzero, else column i / rows, row i mod rows).
struct IndicatorSlots {
  std::int32_t codes;
  std::int32_t out;
  std::int32_t rows;
  std::int32_t k;
  std::int32_t row_major;
};
// Op 53: each word at in repeated `times` times at out.
struct RepeatSlots {
  std::int32_t in;
  std::int32_t out;
  std::int32_t times;
};
// Op 54: pairs (tag, word of in) at out.
struct InterleaveSlots {
  std::int32_t in;
  std::int32_t out;
  std::int32_t tag;
};
// Op 56: the n counts at out of the n + 1 cumulative counts at cum.
struct CountsSlots {
  std::int32_t cum;
  std::int32_t n;
  std::int32_t out;
};
// Op 57: the flag word at flag set when a value of the n at x leaves the domain of kind
// `kind` (0: above -1, 2: non-negative, else 0 or 1).
struct DomainSlots {
  std::int32_t x;
  std::int32_t n;
  std::int32_t kind;
  std::int32_t flag;
};
// Op 58: the rows × k probabilities at probs checked (flags + 0: not finite, + 1: outside
// [0, 1], + 2: a row not summing to one), or with expand nonzero each (1 - x, x) written at
// expanded (2 words per row).
struct ProbRowsSlots {
  std::int32_t probs;
  std::int32_t rows;
  std::int32_t k;
  std::int32_t expand;
  std::int32_t expanded;
  std::int32_t flags;
};

void task_indicator(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 52
void task_repeat(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 53
void task_interleave(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 54
void task_counts(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 56
void task_domain(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 57
void task_prob_rows(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 58

}  // namespace deruzo::x_metrics::labels
