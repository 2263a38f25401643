#pragma once
// The split of one node as the exact search reports it.
#include <cstdint>

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo {

inline constexpr float kLowestF32 = -3.4028234663852886e38f;

struct Split {
  float threshold = kLowestF32;
  std::int32_t column = -1;  // -1: no valid candidate
  float gain = kLowestF32;
  std::int32_t n_left = 0;   // rows with value <= threshold
};

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo
