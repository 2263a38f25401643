#pragma once
// Extent rows of the curve ops (7, 46): the caller-arena regions a record addresses.
#include <cstdint>
#include <vector>

#include "x_metrics/extent.hpp"

namespace deruzo::x_metrics::extent {

// Op 7 over h problems of n items: the score table column per problem, labels, the shared
// weights, the order area, the three point columns and the counts; with thinning the keep
// flags, and with compaction the three compacted columns and the kept counts.
void curve_points_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
// Op 46 over h problems of n slots: both columns, the counts and the ten-slot records.
void area_fold_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);

}  // namespace deruzo::x_metrics::extent
