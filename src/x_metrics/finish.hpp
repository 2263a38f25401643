#pragma once
// Regression score finishing (op 60) and cluster validity indices (op 62) of a metric
// program, in software binary64; the kind word p0 chooses the kernel. Op 60: means per
// output (0), value or NaN (1), one minus a ratio (2), the average over outputs (3, item 0
// only), the sign scan (4). Op 62: centroids (0), centroid spread (1), Calinski-Harabasz
// (2, item 0), centroid distances (3), Davies-Bouldin (4, item 0). Units as in grouping.hpp.
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::finish {

void task_regression(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 60
void task_cluster(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 62

}  // namespace deruzo::x_metrics::finish
