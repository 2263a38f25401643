#pragma once
// Helpers of the Mamba-3 backward stage tests: buffers from lists and back, the worker
// count switch, and the float64 central-difference check of one gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mamba/host/device_shim.hpp"

namespace mamba3_stage_test {

using I = std::int64_t;
using deruzo::mamba::host::device_shim::DeviceBuffer;

inline std::uint32_t bitsof(float v) { return std::bit_cast<std::uint32_t>(v); }
inline std::vector<float> host(const DeviceBuffer& b, I n) { return std::vector<float>(b.data(), b.data() + n); }
inline DeviceBuffer buf(const std::vector<float>& v, I extra = 0, float fill = 0.0f) {
  DeviceBuffer b(static_cast<I>(v.size()) + extra);
  b.fill(fill);
  std::copy(v.begin(), v.end(), b.data());
  return b;
}

inline void set_threads(const char* w) {
  if (w) setenv("DERUZO_CPU_THREADS", w, 1);
  else unsetenv("DERUZO_CPU_THREADS");
}

// Checks a gradient against float64 central differences of F over `var`: along a random
// direction (1e-3 relative to Σ|dir·grad|) and at three elements and `more` (1e-3 of the largest entry).
template <class Fn>
void expect_gradient(std::vector<double>& var, const std::vector<float>& grad, Fn&& F, const std::string& what,
                     const std::vector<std::size_t>& more = {}) {
  const std::vector<double> base = var;
  std::mt19937 gen(3);
  std::normal_distribution<double> nd;
  std::vector<double> dir(var.size());
  double want = 0, scale = 0, big = 0;
  for (std::size_t i = 0; i < var.size(); ++i) {
    dir[i] = nd(gen);
    want += dir[i] * grad[i];
    scale += std::fabs(dir[i] * grad[i]);
    big = std::max(big, std::fabs(double(grad[i])));
  }
  const double hs = 1e-4;
  for (std::size_t i = 0; i < var.size(); ++i) var[i] = base[i] + hs * dir[i];
  const double fp = F();
  for (std::size_t i = 0; i < var.size(); ++i) var[i] = base[i] - hs * dir[i];
  const double fm = F();
  var = base;
  EXPECT_NEAR((fp - fm) / (2 * hs), want, 1e-3 * scale) << what;
  std::vector<std::size_t> at{0, var.size() / 3, var.size() - 1};
  at.insert(at.end(), more.begin(), more.end());
  for (std::size_t i : at) {
    var[i] = base[i] + hs;
    const double ep = F();
    var[i] = base[i] - hs;
    const double em = F();
    var[i] = base[i];
    EXPECT_NEAR((ep - em) / (2 * hs), grad[i], 1e-3 * big) << what << " element " << i;
  }
}

}  // namespace mamba3_stage_test
