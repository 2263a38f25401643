#pragma once
// Euclidean distances (host_l2sqrt_unexpanded bits) from one row of a matrix to all of its
// rows, eight rows at a time: each lane runs the same flushed fma chain over the features
// in order, so vectorising across rows moves no bit.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::metrics::host {

class RowDistances {
 public:
  // x: n x d row-major float32 (d >= 1), kept by reference for the object's lifetime.
  RowDistances(std::span<const float> x, std::int64_t n, std::int64_t d);
  // out[j] = host_l2sqrt_unexpanded(x, t, j, d) for j = 0 .. n-1.
  void row_to_all(std::int64_t t, float* out) const;

 private:
  std::span<const float> x_;
  std::int64_t n_, d_;
  std::vector<float> packed_;
};

}  // namespace deruzo::metrics::host
