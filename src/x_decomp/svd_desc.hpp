#pragma once
// Orders a singular value decomposition by descending value.
#include <cstdint>
#include <span>
#include <utility>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::kit {

// From n singular values sv (n) and V (n × n, row-major, column i the vector of sv[i]):
// (s 1 × n, vt n × n), s descending and row k of vt the column of V that belongs to s[k].
// The order is moves::order_f of the values with their sign bit flipped, so equal values keep
// their index order; a NaN value refuses "x_decomp: a NaN has no order (refused)" and
// n >= 2^24 "x_decomp: order_f exceeds the float32 index bound". n >= 1.
std::pair<Mat, Mat> svd_desc(std::span<const float> sv, std::span<const float> V, std::int64_t n);

}  // namespace deruzo::x_decomp::kit
