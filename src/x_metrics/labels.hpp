#pragma once
// Label layout and input checks of a metric program: the indicator table (op 52), repeated
// (53) and interleaved (54) columns, counts from cumulative counts (56), the domain scan
// (57) and the probability-row check (58). Items are independent; the flag words of ops 57
// and 58 are only ever set (to 1), never cleared. Units as in grouping.hpp.
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::labels {

// Quotient rounded toward minus infinity and the remainder with the divisor's sign; a zero
// divisor gives (0, i).
struct FloorDiv {
  std::int64_t q, r;
};
FloorDiv floor_div(std::int64_t i, std::int64_t d);

void task_indicator(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 52
void task_repeat(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 53
void task_interleave(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 54
void task_counts(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 56
void task_domain(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 57
void task_prob_rows(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 58

}  // namespace deruzo::x_metrics::labels
