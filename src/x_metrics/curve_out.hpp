#pragma once
// The curve_out and auc_xy program ops, finished inside the program in software binary64:
// keep flags of the thinning (task 64), the DET slice (66), the ROC / precision-recall / DET
// output points (65), and the trapezoid area in blocks (68) folded in block order (69).
// Point counts read from the arena take the stored-index guard (a count past n skips the
// work and the run reports it).
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::curve_out {

void task_keep_flags(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 64
void task_points(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);       // 65
void task_det_slice(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 66
void task_block_area(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 68
void task_total_area(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 69

}  // namespace deruzo::x_metrics::curve_out
