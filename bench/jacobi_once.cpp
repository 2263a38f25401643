// The eigen-solver's rounds with each 2 x 2 block computed once (rr_kernels::RoundView::once)
// against the rounds that compute it twice, once by each of its row pairs.
//   build/bench/jacobi_once [n ...]   (default 500 1000 2000)
// Per round on the calling thread: the row-pair kernel over all slots in either form (the
// AVX2 and, where it runs, the AVX-512 kernels). Then one sweep of host_eigh_rr at the pool's
// worker count (DERUZO_CPU_THREADS) in either form, best of three, beside a call that runs no
// sweep (the folds, the set-up and the final copies), and the hashes of a and v after three
// sweeps in either form, which must agree. Pin the process (taskset) and compare the figures
// of one run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "jacobi_inputs.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/rr.hpp"
#include "x_decomp/rr_kernels.hpp"

namespace {

namespace rk = deruzo::x_decomp::rr_kernels;
using jacobi_bench::now;

// Microseconds per round of the kernels over every slot, in the twice and the once form.
void time_rounds(const rk::Kernels& k, const char* name, std::int64_t n) {
  const std::int64_t half = (n + 1) / 2, m = 2 * half;
  auto a = jacobi_bench::symmetric(n, 7);
  std::mt19937 g(9);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> c(half), s(half);
  for (std::int64_t i = 0; i < half; ++i) {
    const float t = 0.01f * nd(g);
    c[i] = 1.0f / std::sqrt(1.0f + t * t);
    s[i] = t * c[i];
  }
  const std::int64_t reps = std::max<std::int64_t>(8, 4'000'000'000 / (n * n * n));
  double best[2] = {1e30, 1e30};
  for (int trial = 0; trial < 3; ++trial)
    for (int once = 0; once < 2; ++once) {
      const double t0 = now();
      deruzo::core::with_denormals_as_zero([&] {
        for (std::int64_t rep = 0; rep < reps; ++rep) {
          const rk::RoundView rv{a.data(), n, half, rep % (m - 1), c.data(), s.data(), false, false, once == 1};
          for (std::int64_t R = 0; R < half; ++R) k.row_pair(rv, R);
        }
      });
      best[once] = std::min(best[once], (now() - t0) / static_cast<double>(reps));
    }
  std::printf("%s n=%lld: %.1f us per round twice, %.1f once (%.2f)\n", name, static_cast<long long>(n),
              best[0] * 1e6, best[1] * 1e6, best[1] / best[0]);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {500, 1000, 2000};
  deruzo::runtime::ensure_runtime();
  namespace xd = deruzo::x_decomp;
  for (const std::int64_t n : sizes) {
    if (n < 2) continue;
    time_rounds(rk::kLanes8, "avx2", n);
    if (deruzo::core::wide_kernels()) time_rounds(rk::kLanes16, "avx512", n);
    const auto a = jacobi_bench::symmetric(n, 7);
    const std::vector<float> v(static_cast<std::size_t>(n * n));
    double none = 1e30, sweep[2] = {1e30, 1e30};
    for (int rep = 0; rep < 3; ++rep) {
      double t0 = now();
      (void)xd::host_eigh_rr(a, v, n, 0, 1e-7f);
      none = std::min(none, now() - t0);
      for (int once = 0; once < 2; ++once) {
        xd::_rr_once_form(once == 1);
        t0 = now();
        (void)xd::host_eigh_rr(a, v, n, 1, 1e-7f);
        sweep[once] = std::min(sweep[once], now() - t0);
      }
    }
    std::uint64_t digest[2];
    for (int once = 0; once < 2; ++once) {
      xd::_rr_once_form(once == 1);
      const auto r = xd::host_eigh_rr(a, v, n, 3, 0.0f);
      digest[once] = jacobi_bench::digest({&r.a, &r.v});
    }
    xd::_rr_once_form(true);
    std::printf("eigh n=%lld: one sweep twice %.4f s, once %.4f s, no sweep %.4f s: sweep once/twice %.2f; "
                "three sweeps %016llx %016llx %s\n",
                static_cast<long long>(n), sweep[0], sweep[1], none, (sweep[1] - none) / (sweep[0] - none),
                static_cast<unsigned long long>(digest[0]), static_cast<unsigned long long>(digest[1]),
                digest[0] == digest[1] ? "same" : "DIFFER");
  }
  return 0;
}
