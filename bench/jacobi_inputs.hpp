#pragma once
// What the Jacobi drivers share: a clock, their seeded symmetric input and a hash of result bits.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

namespace jacobi_bench {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A symmetric n x n matrix of standard normal values, the upper triangle drawn row by row.
inline std::vector<float> symmetric(std::int64_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> a(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = nd(g);
  return a;
}

// FNV-1a over the 32-bit words of the arrays in turn, to compare builds and worker counts.
inline std::uint64_t digest(std::initializer_list<const std::vector<float>*> parts) {
  std::uint64_t h = 1469598103934665603u;
  for (const auto* part : parts)
    for (float x : *part) {
      std::uint32_t b;
      std::memcpy(&b, &x, sizeof b);
      h = (h ^ b) * 1099511628211u;
    }
  return h;
}

}  // namespace jacobi_bench
