#pragma once
// Extent rows of op 61 (skill scores, discounts, curve areas) and of the curve_out and
// auc_xy ops: the regions a record of h items reads and writes.
#include <cstdint>
#include <vector>

#include "x_metrics/extent.hpp"

namespace deruzo::x_metrics::extent {

void skill_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);  // 61
// curve_out: the three columns, the count word, the three float64 outputs of n + 1, header.
void curve_out_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);  // 63
// auc_xy: x and y (float64), the area and its flag word.
void auc_xy_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);  // 67

}  // namespace deruzo::x_metrics::extent
