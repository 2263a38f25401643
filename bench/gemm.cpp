// Throughput of gemm_host_rows, all cores unless DERUZO_CPU_THREADS says otherwise.
// Usage: gemm [--avx2] [op] [shape ...] where a shape is a size s (m = n = k = s) or MxNxK
// (defaults: op 0, sizes 1024 4096); --avx2 forces the 8-lane kernels through the test
// hook, for a before/after figure. Prints first the kernel path that runs, then
// one line per shape: "gemm_host_rows op=<op> shape=<m>x<n>x<k> gflops=<best of runs>".
// bench/gemm.py runs this and puts OpenBLAS (numpy float32 matmul) beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/isa.hpp"
#include "gemm/host/gemm_host_rows.hpp"

namespace {

struct Shape {
  long m, n, k;
};

Shape parse(const std::string& s) {
  const auto x1 = s.find('x');
  if (x1 == std::string::npos) {
    const long v = std::atol(s.c_str());
    return {v, v, v};
  }
  const auto x2 = s.find('x', x1 + 1);
  return {std::atol(s.substr(0, x1).c_str()), std::atol(s.substr(x1 + 1, x2 - x1 - 1).c_str()),
          std::atol(s.substr(x2 + 1).c_str())};
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--avx2") {
    deruzo::core::_force_avx2_kernels(true);
    first = 2;
  }
  long op = argc > first ? std::atol(argv[first]) : 0;
  std::vector<Shape> shapes;
  for (int i = first + 1; i < argc; ++i) shapes.push_back(parse(argv[i]));
  if (shapes.empty()) shapes = {{1024, 1024, 1024}, {4096, 4096, 4096}};
  std::printf("path %s\n", deruzo::core::wide_kernels() ? "avx512" : "avx2");
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const Shape& s : shapes) {
    std::vector<float> A(static_cast<std::size_t>(s.m * s.k)), B(static_cast<std::size_t>(s.k * s.n)),
        C(static_cast<std::size_t>(s.m * s.n));
    for (float& x : A) x = dist(rng);
    for (float& x : B) x = dist(rng);
    const double flops = 2.0 * static_cast<double>(s.m) * static_cast<double>(s.n) * static_cast<double>(s.k);
    // Enough repetitions for about a second of work, at least three.
    int reps = static_cast<int>(1e12 / flops);
    if (reps < 3) reps = 3;
    if (reps > 50) reps = 50;
    double best = 1e30;
    deruzo::gemm::host::gemm_host_rows_into(A.data(), B.data(), C.data(), op, s.m, s.n, s.k, false, -1);
    for (int r = 0; r < reps; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      deruzo::gemm::host::gemm_host_rows_into(A.data(), B.data(), C.data(), op, s.m, s.n, s.k, false, -1);
      const auto t1 = std::chrono::steady_clock::now();
      const double dt = std::chrono::duration<double>(t1 - t0).count();
      if (dt < best) best = dt;
    }
    std::printf("gemm_host_rows op=%ld shape=%ldx%ldx%ld gflops=%.1f\n", op, s.m, s.n, s.k, flops / best / 1e9);
    std::fflush(stdout);
  }
  return 0;
}
