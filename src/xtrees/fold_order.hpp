#pragma once
// The one order in which blocked partial sums are combined: a pairwise fold over block
// indices (with 5 blocks, ((b0 + b1) + (b2 + b3)) + b4).
#include <cstdint>
#include <vector>

namespace deruzo::xtrees::fold_order {

// values: n blocks of `width` float64 each; block 0 receives the fold. n < 2 or width < 1
// leaves the list as it is.
std::vector<double> fold_tree_host(std::vector<double> values, std::int64_t n, std::int64_t width);

// The same fold in place on a buffer of n x width values.
void fold_tree_in_place(double* values, std::int64_t n, std::int64_t width);

}  // namespace deruzo::xtrees::fold_order
