#pragma once
// Row norms of the linkage paths.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::hierarchy::checks {

// Squared row norms: 128 lanes of flushed fused multiply-adds (lane l takes columns l,
// l + 128, ...), a plain halving fold, then flushed. The brute-force search's norms.
std::vector<float> host_row_norms_pinned(std::span<const float> x, std::int64_t n_rows, std::int64_t n_cols);

}  // namespace deruzo::hierarchy::checks
