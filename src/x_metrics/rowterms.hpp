#pragma once
// Per-row terms of program ops 8 (ten classification and ranking kinds) and 9 (distance of
// each row to its class centroid). One item is one row; every value read is flushed and
// every intermediate flushed again. A class code that must address a column (kinds 0, 2
// and 4: in [0, n)) or a centroid row inside the caller's arena, and is not, leaves the
// row unwritten and sets the run flag. Units as in grouping.hpp.
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::rowterms {

// The rank key: larger for a larger score, -0 as +0, NaN above every number.
std::uint32_t rank_key(float x);

void task_row_terms(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 8
void task_centroid_dist(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 9

}  // namespace deruzo::x_metrics::rowterms
