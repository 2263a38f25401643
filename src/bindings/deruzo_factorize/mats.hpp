#pragma once
// Helpers of the deruzo_factorize estimator entries: shape products and result write-back.
#include <algorithm>
#include <cstdint>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::api {

inline constexpr std::int64_t kInt32Max = 2147483647;

// a·b <= 2^31 − 1 for a, b in [0, 2^31), the product kept in `cells` for the listings.
inline bool product_fits(std::int64_t a, std::int64_t b, std::int64_t& cells) {
  cells = a * b;
  return cells <= kInt32Max;
}

// The cells of m to caller memory, in storage order.
inline void write(const kit::Mat& m, float* dst) { std::copy(m.cells(), m.cells() + m.size(), dst); }

}  // namespace deruzo::x_decomp::api
