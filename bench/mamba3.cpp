// Mamba-3 reference block driver: one prefill of B sequences of L rows, then `steps` decode
// steps (L = 1) on the carried state. Prints the prefill time and the time per decode token.
//   Usage: mamba3 B L d_model steps
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba_test_support.hpp"

using namespace deruzo::mamba::checks;
using mamba_test::rnd;

namespace {
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
}  // namespace

int main(int argc, char** argv) {
  const std::int64_t B = argc > 1 ? std::atol(argv[1]) : 4;
  const std::int64_t L = argc > 2 ? std::atol(argv[2]) : 4096;
  const std::int64_t dm = argc > 3 ? std::atol(argv[3]) : 1024;
  const std::int64_t steps = argc > 4 ? std::atol(argv[4]) : 64;
  const Mamba3Weights w = mamba_test::mamba3_weights(dm, 3);
  std::mt19937 g(4);
  const auto x = rnd(g, B * L * dm, -1.0f, 1.0f);
  const auto xt = rnd(g, B * dm, -1.0f, 1.0f);
  Mamba3State st(B, w.dims);
  double t0 = now();
  mamba3_block_oracle(w, x, B, L, st);
  const double prefill = now() - t0;
  t0 = now();
  for (std::int64_t i = 0; i < steps; ++i) mamba3_block_oracle(w, xt, B, 1, st);
  const double decode = (now() - t0) / static_cast<double>(steps);
  std::printf("mamba3 B=%lld L=%lld d_model=%lld prefill_s=%.4f decode_ms=%.4f\n", static_cast<long long>(B),
              static_cast<long long>(L), static_cast<long long>(dm), prefill, decode * 1e3);
  return 0;
}
