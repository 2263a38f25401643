// Throughput of gemm_host_rows on square products, all cores unless DERUZO_CPU_THREADS
// says otherwise. Usage: gemm [op] [size ...] (defaults: op 0, sizes 1024 4096).
// Prints one line per size: "gemm_host_rows op=<op> size=<s> gflops=<best of runs>".
// bench/gemm.py runs this and puts OpenBLAS (numpy float32 matmul) beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "gemm/host/gemm_host_rows.hpp"

int main(int argc, char** argv) {
  long op = argc > 1 ? std::atol(argv[1]) : 0;
  std::vector<long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1024, 4096};
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (long s : sizes) {
    const std::size_t count = static_cast<std::size_t>(s) * static_cast<std::size_t>(s);
    std::vector<float> A(count), B(count), C(count);
    for (float& x : A) x = dist(rng);
    for (float& x : B) x = dist(rng);
    const double flops =
        2.0 * static_cast<double>(s) * static_cast<double>(s) * static_cast<double>(s);
    // Enough repetitions for about a second of work, at least three.
    int reps = static_cast<int>(1e12 / flops);
    if (reps < 3) reps = 3;
    if (reps > 50) reps = 50;
    double best = 1e30;
    deruzo::gemm::host::gemm_host_rows_into(A.data(), B.data(), C.data(), op, s, s, s, false, -1);
    for (int r = 0; r < reps; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      deruzo::gemm::host::gemm_host_rows_into(A.data(), B.data(), C.data(), op, s, s, s, false, -1);
      const auto t1 = std::chrono::steady_clock::now();
      const double dt = std::chrono::duration<double>(t1 - t0).count();
      if (dt < best) best = dt;
    }
    std::printf("gemm_host_rows op=%ld size=%ld gflops=%.1f\n", op, s, flops / best / 1e9);
    std::fflush(stdout);
  }
  return 0;
}
