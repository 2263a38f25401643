// The host Cholesky (chol_host_factor_lower) and its solve on an RBF kernel matrix of random
// rows plus a unit ridge, all cores unless DERUZO_CPU_THREADS says otherwise.
// Usage: cholesky [--avx2] [n ...] (default 4096); prints per n the factor's (on its own
// copy of the matrix, made before the clock starts) and the one-column solve's best time of
// three and the factor's GFLOP/s (n^3 / 3 flops).
// bench/kernels_fit.py puts LAPACK spotrf (SciPy cho_factor) beside it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "avx2_flag.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "core/isa.hpp"

int main(int argc, char** argv) {
  const int first = take_avx2_flag(argc, argv);
  std::vector<long> sizes;
  for (int i = first; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {4096};
  std::printf("path %s\n", deruzo::core::wide_kernels() ? "avx512" : "avx2");
  for (long n : sizes) {
    const long d = 16;
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    std::vector<float> x(static_cast<std::size_t>(n * d));
    for (float& v : x) v = g(rng);
    std::vector<float> a(static_cast<std::size_t>(n * n));
    for (long i = 0; i < n; ++i)
      for (long j = 0; j <= i; ++j) {
        float s = 0;
        for (long k = 0; k < d; ++k) s += (x[i * d + k] - x[j * d + k]) * (x[i * d + k] - x[j * d + k]);
        a[i * n + j] = a[j * n + i] = std::exp(-s / (2.0f * d)) + (i == j ? 1.0f : 0.0f);
      }
    std::vector<float> b(static_cast<std::size_t>(n), 1.0f);
    double best_f = 1e30, best_s = 1e30;
    for (int r = 0; r < 3; ++r) {
      // The factor takes a copy made beforehand, as the kernel ridge fit hands it its kernel.
      std::vector<float> copy(a);
      const auto t0 = std::chrono::steady_clock::now();
      const deruzo::cholesky::host::CholHostFactor f =
          deruzo::cholesky::host::chol_host_factor_lower(std::move(copy), n, 0.0f);
      const auto t1 = std::chrono::steady_clock::now();
      if (f.info != 0) std::printf("info %ld\n", static_cast<long>(f.info));
      const std::vector<float> z = deruzo::cholesky::host::chol_host_solve(f, b, 1);
      const auto t2 = std::chrono::steady_clock::now();
      best_f = std::min(best_f, std::chrono::duration<double>(t1 - t0).count());
      best_s = std::min(best_s, std::chrono::duration<double>(t2 - t1).count());
    }
    std::printf("n=%ld factor_s=%.4f solve_s=%.4f gflops=%.1f\n", n, best_f, best_s,
                static_cast<double>(n) * n * n / 3.0 / best_f / 1e9);
    std::fflush(stdout);
  }
  return 0;
}
