#pragma once
// Helpers of the Mamba block tests and benchmarks: seeded uniform lists and weights, the row-relative gap to a binary64
// reference, and bit equality of whole lists.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/refusal.hpp"

#include "mamba/checks/mamba2_fixture.hpp"
#include "mamba/checks/mamba3_fixture.hpp"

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

// The refusal text a call raises, or "(no refusal)".
template <class F>
std::string refusal_of(F&& f) {
  try {
    f();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "(no refusal)";
}

inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

// Seeded Mamba-2 weights at d_model = dm (d_inner 2·dm, 64-wide heads) with the value
// ranges the tests and benchmarks use.
inline deruzo::mamba::checks::Mamba2Weights mamba2_weights(std::int64_t dm, unsigned seed) {
  std::mt19937 g(seed);
  deruzo::mamba::checks::Mamba2Weights w;
  w.dims = {dm, 2 * dm, 2 * dm / 64};
  const std::int64_t di = w.dims.d_inner, nh = w.dims.nheads, cd = w.dims.conv_dim(), dp = w.dims.d_proj();
  const float s = 1.0f / std::sqrt(static_cast<float>(dm));
  w.norm_weight = rnd(g, dm, 0.5f, 1.5f);
  w.in_proj_weight = rnd(g, dp * dm, -s, s);
  w.conv1d_weight = rnd(g, cd * 4, -0.5f, 0.5f);
  w.conv1d_bias = rnd(g, cd, -0.1f, 0.1f);
  w.dt_bias = rnd(g, nh, -4.0f, -2.0f);
  w.A_log = rnd(g, nh, 0.0f, 1.5f);
  w.D = rnd(g, nh, 0.5f, 1.5f);
  w.norm_gated_weight = rnd(g, di, 0.5f, 1.5f);
  w.out_proj_weight = rnd(g, dm * di, -0.5f * s, 0.5f * s);
  return w;
}

// Seeded Mamba-3 weights at d_model = dm, as mamba2_weights.
inline deruzo::mamba::checks::Mamba3Weights mamba3_weights(std::int64_t dm, unsigned seed) {
  std::mt19937 g(seed);
  deruzo::mamba::checks::Mamba3Weights w;
  w.dims = {dm, 2 * dm, 2 * dm / 64};
  const std::int64_t di = w.dims.d_inner, nh = w.dims.nheads, W = w.dims.in_proj_width();
  const float s = 1.0f / std::sqrt(static_cast<float>(dm));
  w.norm_weight = rnd(g, dm, 0.5f, 1.5f);
  w.in_proj_weight = rnd(g, W * dm, -s, s);
  w.dt_bias = rnd(g, nh, -4.0f, -2.0f);
  w.B_norm_weight = rnd(g, 128, 0.5f, 1.5f);
  w.C_norm_weight = rnd(g, 128, 0.5f, 1.5f);
  w.B_bias = rnd(g, nh * 128, -0.1f, 0.1f);
  w.C_bias = rnd(g, nh * 128, -0.1f, 0.1f);
  w.D = rnd(g, nh, 0.5f, 1.5f);
  w.out_proj_weight = rnd(g, dm * di, -0.2f * s, 0.2f * s);
  return w;
}

}  // namespace mamba_test
