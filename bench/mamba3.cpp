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

using namespace deruzo::mamba::checks;

namespace {
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
std::vector<float> rnd(std::mt19937& g, std::size_t n, float lo, float hi) {
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(g);
  return v;
}
}  // namespace

int main(int argc, char** argv) {
  const std::int64_t B = argc > 1 ? std::atol(argv[1]) : 4;
  const std::int64_t L = argc > 2 ? std::atol(argv[2]) : 4096;
  const std::int64_t dm = argc > 3 ? std::atol(argv[3]) : 1024;
  const std::int64_t steps = argc > 4 ? std::atol(argv[4]) : 64;
  std::mt19937 g(3);
  Mamba3Weights w;
  w.dims = {dm, 2 * dm, 2 * dm / 64};
  const std::int64_t di = w.dims.d_inner, nh = w.dims.nheads, W = w.dims.in_proj_width();
  const float s = 1.0f / std::sqrt(static_cast<float>(dm));
  w.norm_weight = rnd(g, dm, 0.5f, 1.5f);
  w.in_proj_weight = rnd(g, W * dm, -s, s);
  w.dt_bias = rnd(g, nh, -4.0f, -2.0f);
  w.B_norm_weight = rnd(g, 128, 0.5f, 1.5f);
  w.C_norm_weight = rnd(g, 128, 0.5f, 1.5f);
  w.B_bias = rnd(g, nh * 128, -0.1f, 0.1f);
  w.C_bias = rnd(g, nh * 128, -0.1f, 0.1f);
  w.D = rnd(g, nh, 0.5f, 1.5f);
  w.out_proj_weight = rnd(g, dm * di, -0.2f * s, 0.2f * s);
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
