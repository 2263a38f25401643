// One-sweep timings of the round-robin Jacobi eigen-solver and the one-sided Jacobi SVD.
// Build with -DDERUZO_BENCH=ON, then:
//   build/bench/jacobi_sweep [full] [svd] [svdonly] [rbf] [quiet] [sweeps] [ftz] [n ...]   (default 500 1000 2000 4000)
// First the cost of a pool fork/join and of a phase barrier with empty bodies. Then for each
// n the time of the first sweep of host_eigh_rr on a random symmetric matrix (max_sweeps =
// 1, so the convergence folds around it are included); with `full` also the sweep count and
// time of a whole solve (`digest`: and a hash of its eigenvalues' and eigenvectors' bits, to
// compare builds and worker counts), with `svd` the time of HostExec::svd on a random n x n matrix
// (best of three; `digest`: and a hash of its values' and vectors' bits), `svdonly` that alone.
// `rbf` solves a double-centred RBF kernel matrix (as kernel PCA does); `quiet` skips the hand-off timings.
// `sweeps`: the sweeps of a whole solve one by one, each a one-sweep solve of the matrix the
// last one left (so each is timed alone), with the share of off-diagonal elements that are
// zero or below 2^-100 after it: the late sweeps, where the sines' products fall below 2^-126,
// cost more for the subnormal results the cores make slowly. `ftz`: the same with
// flush-to-zero set in the caller's mode, which the kernels keep; the bits then differ, so
// this only shows what the subnormal results cost. Worker count: DERUZO_CPU_THREADS, else the
// physical cores.
#include <chrono>
#include <cmath>
#include <immintrin.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/rr.hpp"
#include "jacobi_inputs.hpp"

namespace {

using jacobi_bench::now;
using jacobi_bench::symmetric;

// The double-centred RBF kernel matrix of n normal points in 16 dimensions (gamma 1/16): the
// matrix kernel PCA hands the solver.
std::vector<float> centred_rbf(std::int64_t n, unsigned seed) {
  constexpr int d = 16;
  std::mt19937 g(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(n * d));
  for (auto& e : x) e = nd(g);
  std::vector<double> k(static_cast<std::size_t>(n * n)), mean(static_cast<std::size_t>(n), 0.0);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (int c = 0; c < d; ++c) s += (x[i * d + c] - x[j * d + c]) * double(x[i * d + c] - x[j * d + c]);
      k[i * n + j] = std::exp(-s / d);
      mean[j] += k[i * n + j] / double(n);
    }
  double all = 0.0;
  for (double m : mean) all += m / double(n);
  std::vector<float> a(k.size());
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) a[i * n + j] = static_cast<float>(k[i * n + j] - mean[i] - mean[j] + all);
  return a;
}

// One sweep at a time from a, as `sweeps` describes; returns the sweeps run.
std::int64_t sweep_by_sweep(std::vector<float> a, std::int64_t n, bool ftz) {
  const std::vector<float> v(static_cast<std::size_t>(n * n));
  double total = 0.0;
  std::int64_t s = 0;
  for (; s < 60; ++s) {
    const unsigned csr = _mm_getcsr();
    if (ftz) _mm_setcsr(csr | 0x8000u);
    const double t0 = now();
    auto r = deruzo::x_decomp::host_eigh_rr(a, v, n, 1, 1e-7f);
    const double t = now() - t0;
    _mm_setcsr(csr);
    if (r.sweeps == 0) break;
    total += t;
    std::int64_t zero = 0, tiny = 0;
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        const float x = std::fabs(r.a[i * n + j]);
        if (i == j) continue;
        zero += x == 0.0f;
        tiny += x != 0.0f && x < 0x1p-100f;
      }
    const double off = static_cast<double>(n * n - n);
    std::printf("  sweep %2lld: %.4f s, off-diagonal zero %5.1f %%, below 2^-100 %5.1f %%\n",
                static_cast<long long>(s + 1), t, 100.0 * zero / off, 100.0 * tiny / off);
    a = std::move(r.a);
  }
  std::printf("  %lld sweeps, %.4f s%s\n", static_cast<long long>(s), total, ftz ? " (flush-to-zero: other bits)" : "");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::int64_t> sizes;
  bool full = false, svd = false, svd_only = false, handoffs = true, rbf = false, by_sweep = false, ftz = false, digest = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "full")
      full = true;
    else if (arg == "svd")
      svd = true;
    else if (arg == "svdonly")
      svd = svd_only = true;
    else if (arg == "rbf")  // the kernel PCA matrix instead of a random one
      rbf = true;
    else if (arg == "quiet")  // sweeps only, e.g. under perf
      handoffs = false;
    else if (arg == "sweeps")
      by_sweep = true;
    else if (arg == "ftz")
      ftz = true;
    else if (arg == "digest")
      digest = true;
    else
      sizes.push_back(std::atoll(argv[i]));
  }
  if (sizes.empty()) sizes = {500, 1000, 2000, 4000};
  deruzo::runtime::ensure_runtime();
  std::printf("physical cores %lld\n", static_cast<long long>(deruzo::runtime::physical_core_count()));
  if (handoffs) {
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
    const std::vector<float> a = rbf ? centred_rbf(n, 7) : symmetric(n, 7);
    if (by_sweep) {
      std::printf("eigh n=%lld, %s matrix, sweep by sweep:\n", static_cast<long long>(n), rbf ? "RBF kernel" : "random");
      sweep_by_sweep(a, n, ftz);
      continue;
    }
    const std::vector<float> v(static_cast<std::size_t>(n * n));
    double best = 1e30;
    for (int rep = 0; rep < (svd_only ? 0 : 3); ++rep) {
      const double t0 = now();
      auto r = deruzo::x_decomp::host_eigh_rr(a, v, n, 1, 1e-7f);
      best = std::min(best, now() - t0);
      (void)r;
    }
    if (!svd_only)
      std::printf("eigh n=%lld: one sweep %.4f s (%.1f us per round)\n", static_cast<long long>(n), best,
                  best / static_cast<double>(n - 1 + n % 2) * 1e6);
    if (full) {
      const double t0 = now();
      auto r = deruzo::x_decomp::host_eigh_rr(a, v, n, 60, 1e-7f);
      std::printf("eigh n=%lld: full solve %.4f s, %lld sweeps, ok %d\n", static_cast<long long>(n), now() - t0,
                  static_cast<long long>(r.sweeps), r.ok ? 1 : 0);
      if (digest) {
        const std::uint64_t h = jacobi_bench::digest({&r.a, &r.v});
        std::printf("eigh n=%lld: digest %016llx\n", static_cast<long long>(n), static_cast<unsigned long long>(h));
      }
    }
    if (svd) {
      std::mt19937 g(3);
      std::normal_distribution<float> nd(0.0f, 1.0f);
      std::vector<float> m(static_cast<std::size_t>(n * n)), s(static_cast<std::size_t>(n)), vv(m.size());
      for (auto& x : m) x = nd(g);
      double t_svd = 1e30;
      for (int rep = 0; rep < 3; ++rep) {
        const double t1 = now();
        deruzo::x_decomp::host::HostExec::svd(m.data(), n, n, s.data(), vv.data());
        t_svd = std::min(t_svd, now() - t1);
      }
      std::printf("svd  n=%lld: %.4f s\n", static_cast<long long>(n), t_svd);
      if (digest) {
        const std::uint64_t h = jacobi_bench::digest({&s, &vv});
        std::printf("svd  n=%lld: digest %016llx\n", static_cast<long long>(n), static_cast<unsigned long long>(h));
      }
    }
  }
  return 0;
}
