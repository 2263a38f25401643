#pragma once
// Helpers of the Mamba block tests: seeded uniform lists, the row-relative gap to a binary64
// reference, and bit equality of whole lists.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace mamba_test {

inline std::vector<float> rnd(std::mt19937& g, std::int64_t n, float lo, float hi) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) x = u(g);
  return v;
}

// Largest gap over rows of `width`, relative to each row's largest reference magnitude.
inline double row_gap(const float* got, const double* want, std::int64_t n, std::int64_t width) {
  double worst = 0;
  for (std::int64_t r0 = 0; r0 < n; r0 += width) {
    double mag = 1e-30, gap = 0;
    for (std::int64_t j = 0; j < width; ++j) {
      mag = std::max(mag, std::fabs(want[r0 + j]));
      gap = std::max(gap, std::fabs(double(got[r0 + j]) - want[r0 + j]));
    }
    worst = std::max(worst, gap / mag);
  }
  return worst;
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

}  // namespace mamba_test
