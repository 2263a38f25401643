#pragma once
// The three list operations on a CooGraph. Each borrows its input, leaves it unchanged and
// returns new lists; none refuses. Lists shorter than vals are an internal error.
#include <cstdint>
#include <vector>

#include "spectral/impl/sparse/coo.hpp"

namespace deruzo::spectral::impl::sparse::op {

// The same n and entries in ascending (row, col) order, equal pairs in input order. When
// n >= 1 and every index lies in [0, n): two stable counting passes (cols, then rows),
// O(m + n). Otherwise a stable merge sort on the unsigned 32-bit images of (row, col), so a
// negative index orders after every non-negative one.
CooGraph coo_sort(const CooGraph& graph);

// The same n; the entries whose weight compares unequal to `scalar`, in input order (a NaN
// weight is always kept; scalar 0 removes +0 and -0).
CooGraph coo_remove_scalar(const CooGraph& graph, float scalar);

// The int32 CSR row pointer (n + 1 values; {0} when n < 1) of a graph sorted by row. A row
// outside [0, n) is an internal error; the caller keeps the entry count below 2^31.
std::vector<std::int32_t> sorted_coo_to_csr(const CooGraph& graph);

}  // namespace deruzo::spectral::impl::sparse::op
