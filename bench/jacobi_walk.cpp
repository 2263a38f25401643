// Time of the eigen-solver's eigenvector pass alone: a batch of 64 held rounds of the
// tournament applied to blocks of v (n columns; one, two or four vectors of rows a block),
// on one core, for the AVX2 and (where it runs) the AVX-512 kernels, beside the rate at
// which this core runs independent fused multiply-adds of the same width in the same run.
// "rounds" walks the batch round by round (the kernel not told how many rounds it holds),
// "groups" in the wavefront groups that the solver's calls take. `share`: the pass's
// multiply and FMA instructions per second over that rate (each pair and vector takes two
// of each). "one block" walks a single block again and again, which then comes from this
// core's own caches; "all blocks" walks every block of an n x n matrix in turn, as a worker
// of the solver does with its share. On a shared host the figures move with the load: pin
// the process (taskset) and compare the figures of one run.
//   build/bench/jacobi_walk [n ...]   (default 500 1000 2000)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/float_buffer.hpp"
#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "jacobi_inputs.hpp"
#include "jacobi_test_support.hpp"
#include "x_decomp/rr_kernels.hpp"

namespace {

using jacobi_bench::now;

void time_walk(const deruzo::x_decomp::rr_kernels::Kernels& kernels, const char* name, int lanes, double rate,
               std::int64_t n, std::int64_t rows, bool groups) {
  namespace rk = deruzo::x_decomp::rr_kernels;
  const std::int64_t m = n % 2 ? n + 1 : n, half = m / 2, rounds = 64;
  std::mt19937 g(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // Small angles, as in the late sweeps.
  const jacobi_test::HeldTables t = jacobi_test::held_tables(n, jacobi_test::consecutive_rounds(0, rounds, m), [&] {
    const float tan = 0.01f * u(g), c = 1.0f / std::sqrt(1.0f + tan * tan);
    return std::pair{c, tan * c};
  });
  const std::int64_t blocks = (n + rows - 1) / rows;
  // On 64-byte lines, as the solver keeps v: off them every vector straddles two lines.
  deruzo::core::FloatBuffer v = deruzo::core::alloc_zeroed_floats(blocks * n * rows);
  for (std::int64_t i = 0; i < blocks * n * rows; ++i) v[i] = u(g);
  const rk::HeldRounds h{t.p.data(), t.q.data(), t.c.data(), t.s.data(), half, false, rows == lanes ? 0 : rows,
                         groups ? rounds : 0};
  const double pair_vectors = static_cast<double>(rounds * (n / 2)) * static_cast<double>(rows / lanes);
  const auto time = [&](std::int64_t b0, std::int64_t b1, int reps) {
    double best = 1e30;
    for (int trial = 0; trial < 3; ++trial) {
      const double t0 = now();
      deruzo::core::with_denormals_as_zero([&] {
        for (int rep = 0; rep < reps; ++rep)
          for (std::int64_t b = b0; b < b1; ++b) kernels.apply_walk(h, v.get(), n, b, 0, rounds * half);
      });
      best = std::min(best, (now() - t0) / static_cast<double>(reps * (b1 - b0)));
    }
    return best;
  };
  const double one = time(0, 1, 8), all = time(0, blocks, 1);
  const auto share = [&](double seconds) { return pair_vectors * 4.0 / seconds / rate; };
  std::printf("%s %s n=%lld rows %lld: one block %.1f us (%.2f ns per pair and vector, share %.2f); "
              "all blocks %.1f us a block (%.2f ns, share %.2f)\n",
              name, groups ? "groups" : "rounds", static_cast<long long>(n), static_cast<long long>(rows), one * 1e6,
              one * 1e9 / pair_vectors, share(one), all * 1e6, all * 1e9 / pair_vectors, share(all));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {500, 1000, 2000};
  const bool wide = deruzo::core::wide_kernels();
  const double rate8 = jacobi_bench::fma_rate8(), rate16 = wide ? jacobi_bench::fma_rate16() : 0.0;
  std::printf("vector FMAs per second: 8 lanes %.2fG, 16 lanes %.2fG\n", rate8 * 1e-9, rate16 * 1e-9);
  for (const std::int64_t n : sizes)
    for (const int vectors : {1, 2, 4})
      for (const bool groups : {false, true}) {
        time_walk(deruzo::x_decomp::rr_kernels::kLanes8, "avx2", 8, rate8, n, 8 * vectors, groups);
        if (wide) time_walk(deruzo::x_decomp::rr_kernels::kLanes16, "avx512", 16, rate16, n, 16 * vectors, groups);
      }
  return 0;
}
