#pragma once
// Confusion-count metrics of a metric program (op 59, kind word p0) in software binary64:
// per-label 2x2 matrices (0), Matthews correlation (1), accuracy and zero-one loss (2),
// the normalised matrix (3), Cohen's kappa in four stages (4), likelihood ratios (5), a
// column total (6), masked 256-element block sums (7) and their pair fold (8). Kinds 1, 2,
// 5, 6 and stages 1 and 3 of kind 4 run in item 0 only; the others per item below their
// bound. Units as in grouping.hpp.
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::confusion {

void task_confusion(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 59

}  // namespace deruzo::x_metrics::confusion
