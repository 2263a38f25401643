#pragma once
// What the Jacobi drivers share: a clock, the core's FMA rates, their seeded symmetric input
// and a hash of result bits.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <immintrin.h>
#include <initializer_list>
#include <random>
#include <vector>

namespace jacobi_bench {

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Vector FMAs per second over independent chains: more than two pipes of latency 4 need,
// few enough that they and the constants stay in registers (16 for the AVX2 form).
#define JACOBI_BENCH_FMA_RATE(NAME, TARGET, V, SET, FMA, CHAINS)                         \
  [[gnu::target(TARGET)]] inline double NAME() {                                          \
    V acc[CHAINS];                                                                        \
    for (int i = 0; i < CHAINS; ++i) acc[i] = SET(1.0f + static_cast<float>(i) * 1e-7f);  \
    const V b = SET(0.9999999f), c = SET(1e-8f);                                          \
    constexpr std::int64_t kTrips = 20'000'000;                                           \
    double best = 1e30;                                                                   \
    for (int trial = 0; trial < 3; ++trial) {                                             \
      const double t0 = now();                                                            \
      for (std::int64_t k = 0; k < kTrips; ++k) {                                         \
        _Pragma("GCC unroll 16") for (int i = 0; i < CHAINS; ++i) acc[i] = FMA(acc[i], b, c); \
      }                                                                                   \
      best = std::min(best, now() - t0);                                                  \
    }                                                                                     \
    float sink = 0.0f;                                                                    \
    for (int i = 0; i < CHAINS; ++i) sink += reinterpret_cast<const float*>(&acc[i])[0];  \
    if (sink == 42.0f) std::printf(" ");                                                  \
    return static_cast<double>(CHAINS) * kTrips / best;                                   \
  }
JACOBI_BENCH_FMA_RATE(fma_rate8, "avx2,fma", __m256, _mm256_set1_ps, _mm256_fmadd_ps, 10)
JACOBI_BENCH_FMA_RATE(fma_rate16, "avx512f", __m512, _mm512_set1_ps, _mm512_fmadd_ps, 16)
#undef JACOBI_BENCH_FMA_RATE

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
