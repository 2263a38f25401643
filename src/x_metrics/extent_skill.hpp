#pragma once
// Extent rows of op 61 (skill scores, discounts, curve areas): the regions each kind reads
// and writes for a record of h items.
#include <cstdint>
#include <vector>

#include "x_metrics/extent.hpp"

namespace deruzo::x_metrics::extent {

void skill_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);  // 61

}  // namespace deruzo::x_metrics::extent
