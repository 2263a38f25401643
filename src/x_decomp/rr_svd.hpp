#pragma once
// One-sided Jacobi SVD of a tall float32 matrix: the pair statistics are 256-lane sums
// folded by a halving tree, so the bits do not depend on the vector width.
#include <array>

namespace deruzo::x_decomp::rr_svd {

// Four-lane records; lanes 0..2 carry sums, lane 3 stays 0.
using Lane4 = std::array<float, 4>;

// Folds the 256 records in place by halving (strides 128 .. 1, each lane sum flushed,
// lane 3 set to 0) and returns record 0.
Lane4 _host_tree4(std::array<Lane4, 256>& records);

}  // namespace deruzo::x_decomp::rr_svd
