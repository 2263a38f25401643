// One-sweep timings of the round-robin Jacobi eigen-solver and the one-sided Jacobi SVD.
// Build with -DDERUZO_BENCH=ON, then:
//   build/bench/jacobi_sweep [full] [svd] [n ...]        (default 500 1000 2000 4000)
// First the cost of a pool fork/join and of a phase barrier with empty bodies. Then for each
// n the time of the first sweep of host_eigh_rr on a random symmetric matrix (max_sweeps =
// 1, so the convergence folds around it are included); with `full` also the sweep count and
// time of a whole solve, with `svd` the time of HostExec::svd on a random n x n matrix.
// Worker count: DERUZO_CPU_THREADS, else the physical cores.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/rr.hpp"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::vector<float> symmetric(std::int64_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> a(static_cast<std::size_t>(n * n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = nd(g);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::int64_t> sizes;
  bool full = false, svd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "full")
      full = true;
    else if (arg == "svd")
      svd = true;
    else
      sizes.push_back(std::atoll(argv[i]));
  }
  if (sizes.empty()) sizes = {500, 1000, 2000, 4000};
  deruzo::runtime::ensure_runtime();
  std::printf("physical cores %lld\n", static_cast<long long>(deruzo::runtime::physical_core_count()));
  {
    // What a round's hand-offs cost with empty bodies: a pool fork/join against a phase barrier.
    const std::int64_t parts = deruzo::core::host_task_count(1 << 20);
    const deruzo::core::TaskFn nop = [](std::int64_t) {};
    const int reps = 20000;
    for (int warm = 0; warm < 2; ++warm) {
      double t0 = now();
      for (int i = 0; i < reps; ++i) deruzo::core::host_parallelize(nop, parts);
      const double fork = (now() - t0) / reps;
      t0 = now();
      deruzo::core::host_phases(parts, reps, [](std::int64_t, std::int64_t) {});
      const double phase = (now() - t0) / reps;
      if (warm) std::printf("%lld tasks: fork/join %.2f us, phase barrier %.2f us\n", static_cast<long long>(parts), fork * 1e6, phase * 1e6);
    }
  }
  for (std::int64_t n : sizes) {
    if (n < 2) continue;
    const std::vector<float> a = symmetric(n, 7);
    const std::vector<float> v(static_cast<std::size_t>(n * n));
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      const double t0 = now();
      auto r = deruzo::x_decomp::host_eigh_rr(a, v, n, 1, 1e-7f);
      best = std::min(best, now() - t0);
      (void)r;
    }
    std::printf("eigh n=%lld: one sweep %.4f s (%.1f us per round)\n", static_cast<long long>(n), best,
                best / static_cast<double>(n - 1 + n % 2) * 1e6);
    if (full) {
      const double t0 = now();
      auto r = deruzo::x_decomp::host_eigh_rr(a, v, n, 60, 1e-7f);
      std::printf("eigh n=%lld: full solve %.4f s, %lld sweeps, ok %d\n", static_cast<long long>(n), now() - t0,
                  static_cast<long long>(r.sweeps), r.ok ? 1 : 0);
    }
    if (svd) {
      std::mt19937 g(3);
      std::normal_distribution<float> nd(0.0f, 1.0f);
      std::vector<float> m(static_cast<std::size_t>(n * n)), s(static_cast<std::size_t>(n)), vv(m.size());
      for (auto& x : m) x = nd(g);
      const double t1 = now();
      deruzo::x_decomp::host::HostExec::svd(m.data(), n, n, s.data(), vv.data());
      std::printf("svd  n=%lld: %.4f s\n", static_cast<long long>(n), now() - t1);
    }
  }
  return 0;
}
