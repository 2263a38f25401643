// One-row products against resident weights, as a decode step runs them: the in_proj and
// out_proj shapes of a Mamba-2 block at d_model 1024, call after call, alone and with a
// per-core working set touched between calls.
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/parallel.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"

int main(int argc, char** argv) {
  const std::int64_t dm = 1024, di = 2 * dm, dp = argc > 2 ? std::atoll(argv[2]) : 2 * di + 256 + dm / 32;
  const std::int64_t pollute_kib = argc > 1 ? std::atoll(argv[1]) : 0;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.03f, 0.03f);
  std::vector<float> w_in(dp * dm), w_out(dm * di), a(dm), g(di), c_in(dp), c_out(dm);
  for (float& v : w_in) v = u(rng);
  for (float& v : w_out) v = u(rng);
  for (float& v : a) v = u(rng);
  for (float& v : g) v = u(rng);
  const std::int64_t tasks = 32, per = pollute_kib * 256;
  std::vector<float> junk(static_cast<std::size_t>(tasks * per + 1));
  std::int64_t first[1];
  double t_in = 0, t_out = 0;
  const int reps = 2000;
  for (int r = 0; r < reps + 100; ++r) {
    if (per > 0)
      deruzo::core::host_parallelize(
          [&](std::int64_t t) {
            float* p = junk.data() + t * per;
            for (std::int64_t i = 0; i < per; i += 16) p[i] += 1.0f;
          },
          tasks);
    auto t0 = std::chrono::steady_clock::now();
    const deruzo::gemm::host::ScannedProduct pi[1] = {{a.data(), w_in.data(), c_in.data(), 1, dp, dm}};
    deruzo::gemm::host::scanned_weights_run(pi, {}, first);
    auto t1 = std::chrono::steady_clock::now();
    const deruzo::gemm::host::ScannedProduct po[1] = {{g.data(), w_out.data(), c_out.data(), 1, dm, di}};
    deruzo::gemm::host::scanned_weights_run(po, {}, first);
    auto t2 = std::chrono::steady_clock::now();
    if (r >= 100) {
      t_in += std::chrono::duration<double, std::micro>(t1 - t0).count();
      t_out += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
  }
  // The same bytes read by the same task split each call, with no arithmetic: the floor of
  // a weight pass whose slices stay where the last call left them.
  double t_read = 0;
  std::vector<float> sums(32 * 16);
  const std::int64_t slice = dp * dm / tasks;
  for (int r = 0; r < reps + 100; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    deruzo::core::host_parallelize(
        [&](std::int64_t t) {
          const float* p = w_in.data() + t * slice;
          __m256 s0 = _mm256_setzero_ps(), s1 = s0;
          for (std::int64_t i = 0; i + 16 <= slice; i += 16) {
            s0 = _mm256_add_ps(s0, _mm256_loadu_ps(p + i));
            s1 = _mm256_add_ps(s1, _mm256_loadu_ps(p + i + 8));
          }
          _mm256_storeu_ps(sums.data() + t * 16, _mm256_add_ps(s0, s1));
        },
        tasks);
    if (r >= 100) t_read += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  std::printf("plain read of the in_proj weights in 32 fixed slices: %.1f us per call\n", t_read / reps);
  std::printf("touching %lld KiB a core between calls: in_proj %.1f us, out_proj %.1f us per call (%.0f, %.0f GB/s)\n",
              static_cast<long long>(pollute_kib), t_in / reps, t_out / reps, dp * dm * 4e-3 / (t_in / reps),
              dm * di * 4e-3 / (t_out / reps));
}
