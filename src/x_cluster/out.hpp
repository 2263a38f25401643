#pragma once
// The result record of every clustering entry.
#include <cstdint>
#include <vector>

namespace deruzo::x_cluster::out {

// float32 arrays, int32 arrays and float64 scalars, each in the entry's order.
struct ClusterOut {
  std::vector<std::vector<float>> f32_arrays;
  std::vector<std::vector<std::int32_t>> i32_arrays;
  std::vector<double> scalars;
};

}  // namespace deruzo::x_cluster::out
