#pragma once
// Op 61 of a metric program: skill scores, discounts and curve areas in software binary64,
// the kind word p0 choosing the kernel. Item-0 kinds (0 mean, 2 log-loss skill, 3 Brier
// skill, 7 mean of per-sample values) run once; the others run per item below the bound
// their words give (1 ratios, 4 gain discounts, 5 row-sum check, 6 curve areas from the area
// fold's records, 8 two-code indicator, 9 one-vs-one pair terms). Other kinds do nothing.
#include <cstdint>
#include <utility>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::skill {

void task_skill(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 61

// The pair (x, y) of one-vs-one index t over k classes, in the order (0, 1), (0, 2), ...,
// (k - 2, k - 1); (0, 0) past the last pair.
std::pair<std::int64_t, std::int64_t> ovo_pair(std::int64_t t, std::int64_t k);

}  // namespace deruzo::x_metrics::skill
