// Time of the eigen-solver's row-pair update alone: one round over every slot of an n x n
// matrix, repeated, for the AVX2 and (where it runs) the AVX-512 kernels, beside the rate at
// which this core runs independent fused multiply-adds of the same width in the same run.
// `share`: the kernel's multiply and FMA instructions per second (a 2 x 2 block of 16 slots
// takes 16 of 16 lanes, 32 of 8) over that rate. Near 1 the kernel runs at the core's FMA
// rate and only fewer operations can make it faster. The second figure repeats one row pair,
// whose rows then stay in L1: the gap between the two is what the rows' trips through the
// caches cost. On a shared host both move with the load; pin the process (taskset) and
// compare the figures of one run.
//   build/bench/jacobi_round_kernel [n ...]   (default 256 512 1000 2000)
#include <algorithm>
#include <immintrin.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "jacobi_inputs.hpp"
#include "x_decomp/rr_kernels.hpp"

namespace {

using jacobi_bench::fma_rate16;
using jacobi_bench::fma_rate8;
using jacobi_bench::now;

void time_rounds(const deruzo::x_decomp::rr_kernels::Kernels& k, const char* name, int lanes, double rate,
                 std::int64_t n) {
  const std::int64_t half = (n + 1) / 2, m = 2 * half;
  std::mt19937 g(7);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> a(static_cast<std::size_t>(n * n)), c(half), s(half);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = nd(g);
  for (std::int64_t i = 0; i < half; ++i) {
    const float t = 0.01f * nd(g);
    c[i] = 1.0f / std::sqrt(1.0f + t * t);
    s[i] = t * c[i];
  }
  const double blocks = static_cast<double>(half) * static_cast<double>(half) / 16.0;
  const auto share = [&](double seconds, double count) { return count / seconds * 16.0 * (16.0 / lanes) / rate; };
  // Whole rounds: each row pair's rows come from wherever the matrix fits.
  const std::int64_t reps = std::max<std::int64_t>(4, 4'000'000'000 / (n * n * n));
  double best = 1e30;
  for (int trial = 0; trial < 3; ++trial) {
    const double t0 = now();
    deruzo::core::with_denormals_as_zero_if(true, [&] {
      for (std::int64_t rep = 0; rep < reps; ++rep) {
        const deruzo::x_decomp::rr_kernels::RoundView rv{a.data(), n, half, rep % (m - 1), c.data(), s.data(), false};
        for (std::int64_t R = 0; R < half; ++R) k.row_pair(rv, R);
      }
    });
    best = std::min(best, (now() - t0) / static_cast<double>(reps));
  }
  // One row pair again and again: its two rows and the rotations stay in L1 (n up to about
  // 2000), so this is the loop's own rate.
  const std::int64_t again = 2000;
  double hot = 1e30;
  for (int trial = 0; trial < 3; ++trial) {
    const double t0 = now();
    deruzo::core::with_denormals_as_zero_if(true, [&] {
      const deruzo::x_decomp::rr_kernels::RoundView rv{a.data(), n, half, 3 % (m - 1), c.data(), s.data(), false};
      for (std::int64_t rep = 0; rep < again; ++rep) k.row_pair(rv, half / 3);
    });
    hot = std::min(hot, (now() - t0) / static_cast<double>(again));
  }
  const double row_blocks = static_cast<double>(half) / 16.0;
  std::printf("%s n=%lld: %.1f us per round, %.2f ns per 16-lane block, share of the FMA rate %.2f; "
              "one row pair in L1: %.2f ns per block, share %.2f\n",
              name, static_cast<long long>(n), best * 1e6, best * 1e9 / blocks, share(best, blocks),
              hot * 1e9 / row_blocks, share(hot, row_blocks));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {256, 512, 1000, 2000};
  const bool wide = deruzo::core::wide_kernels();
  const double rate8 = fma_rate8(), rate16 = wide ? fma_rate16() : 0.0;
  std::printf("vector FMAs per second: 8 lanes %.2fG, 16 lanes %.2fG\n", rate8 * 1e-9, rate16 * 1e-9);
  for (const std::int64_t n : sizes) {
    time_rounds(deruzo::x_decomp::rr_kernels::kLanes8, "avx2", 8, rate8, n);
    if (wide) time_rounds(deruzo::x_decomp::rr_kernels::kLanes16, "avx512", 16, rate16, n);
  }
  return 0;
}
