#pragma once
// Small helpers shared by the C++ tests: bit views, the flush written out, seeded data and an
// independent long double Jacobi eigen-solver for checking spectra.
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/refusal.hpp"

namespace test_support {

// The message of the refusal that call() throws; empty when it returns.
inline std::string refusal_of(auto&& call) {
  try {
    call();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}

inline float fl(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  return (b & 0x7f800000u) == 0 ? std::bit_cast<float>(b & 0x80000000u) : x;
}
inline std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

inline std::vector<float> random_values(std::int64_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = u(g);
  return v;
}

// Cyclic Jacobi in long double on a symmetric n × n matrix `a` (row-major), run until the
// off-diagonal mass is negligible. On return the diagonal of `a` holds the eigenvalues and,
// when `v` is given, its column c (n × n, started as the identity) the eigenvector of a[c][c].
inline void ld_jacobi(std::vector<long double>& a, std::int64_t n, std::vector<long double>* v = nullptr) {
  if (v) {
    v->assign(static_cast<std::size_t>(n * n), 0.0L);
    for (std::int64_t i = 0; i < n; ++i) (*v)[i * n + i] = 1;
  }
  for (int sweep = 0; sweep < 100; ++sweep) {
    long double off = 0, all = 0;
    for (std::int64_t i = 0; i < n * n; ++i) all += a[i] * a[i];
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j)
        if (i != j) off += a[i * n + j] * a[i * n + j];
    if (off <= all * 1e-34L) break;
    for (std::int64_t p = 0; p < n; ++p)
      for (std::int64_t q = p + 1; q < n; ++q) {
        const long double apq = a[p * n + q];
        if (apq == 0) continue;
        const long double th = (a[q * n + q] - a[p * n + p]) / (2 * apq);
        const long double t = (th < 0 ? -1 : 1) / (std::fabs(th) + std::sqrt(th * th + 1));
        const long double c = 1 / std::sqrt(t * t + 1), s = t * c;
        auto rotate = [&](long double& x, long double& y) {
          const long double x0 = x, y0 = y;
          x = c * x0 - s * y0;
          y = s * x0 + c * y0;
        };
        for (std::int64_t k = 0; k < n; ++k) rotate(a[k * n + p], a[k * n + q]);
        for (std::int64_t k = 0; k < n; ++k) rotate(a[p * n + k], a[q * n + k]);
        if (v) {
          for (std::int64_t k = 0; k < n; ++k) rotate((*v)[k * n + p], (*v)[k * n + q]);
        }
      }
  }
}

}  // namespace test_support
