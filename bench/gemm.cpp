// Throughput of the engine's product orders, all cores unless DERUZO_CPU_THREADS says
// otherwise: gemm_host_rows (the oracle's leaves and tree), the decomposition GEMM's order
// (chains of 4096 added in order) and the executor's order (one chain over all k).
// Usage: gemm [--avx2] [op] [shape ...] where a shape is a size s (m = n = k = s) or MxNxK
// (defaults: op 0, sizes 1024 4096); --avx2 forces the 8-lane kernels through the test
// hook, for a before/after figure. Prints first the kernel path that runs, then
// one line per order and shape: "<order> op=<op> shape=<m>x<n>x<k> gflops=<best of runs>".
// bench/gemm.py runs this and puts OpenBLAS (numpy float32 matmul) beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "avx2_flag.hpp"
#include "core/isa.hpp"
#include "gemm/host/gemm_engine.hpp"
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
  const int first = take_avx2_flag(argc, argv);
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
    namespace gh = deruzo::gemm::host;
    const gh::Operand a = s.m > 0 && op == 2 ? gh::Operand{A.data(), 1, s.m} : gh::Operand{A.data(), s.k, 1};
    const gh::Operand b = op == 1 ? gh::Operand{B.data(), 1, s.k} : gh::Operand{B.data(), s.n, 1};
    gh::EngineOptions opt;
    opt.max_tasks = gh::engine_default_tasks();
    const struct {
      const char* name;
      gh::ChainPolicy policy;
    } orders[] = {{"gemm_host_rows", {}},
                  {"blocks4096_in_order", {4096, gh::ChainFold::InOrder, false}},
                  {"one_chain", {0, gh::ChainFold::InOrder, false}}};
    for (const auto& o : orders) {
      auto run = [&] {
        if (&o == &orders[0]) {
          deruzo::gemm::host::gemm_host_rows_into(A.data(), B.data(), C.data(), op, s.m, s.n, s.k, false, -1);
        } else {
          gh::engine_gemm(o.policy, s.m, s.n, s.k, a, b, gh::Output{C.data(), s.n, 1}, opt);
        }
      };
      run();
      double best = 1e30;
      for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
      }
      std::printf("%s op=%ld shape=%ldx%ldx%ld gflops=%.1f\n", o.name, op, s.m, s.n, s.k, flops / best / 1e9);
      std::fflush(stdout);
    }
  }
  return 0;
}
