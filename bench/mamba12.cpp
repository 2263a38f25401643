// Mamba-1 and Mamba-2 reference block driver: one prefill of B sequences of L rows, then
// `steps` decode steps (L = 1) on the carried state. Prints the prefill time and the time per
// decode token.  Usage: mamba12 mamba1|mamba2 B L d_model steps
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba_test_support.hpp"

using namespace deruzo::mamba::checks;
using mamba_test::rnd;

namespace {
// The steady clock never steps back, so the difference of two readings is a valid duration even if
// the system time is changed meanwhile.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
void run_mamba1(std::int64_t B, std::int64_t L, std::int64_t dm, std::int64_t steps) {
  // The rank r is dm / 16 rounded up: 1024 gives 64, 100 gives 7.
  const std::int64_t di = 2 * dm, r = (dm + 15) / 16;
  std::mt19937 g(1);
  // Shrinking the range as dm grows keeps a sum of dm products at about the same size for any
  // width; dm = 1024 gives s = 0.03125.
  const float s = 1.0f / std::sqrt(static_cast<float>(dm));
  MambaWeights w;
  w.dims = {dm, di, r};
  w.norm_weight = rnd(g, dm, 0.5f, 1.5f);
  w.in_proj_weight = rnd(g, 2 * di * dm, -s, s);
  w.conv1d_weight = rnd(g, di * 4, -0.5f, 0.5f);
  w.conv1d_bias = rnd(g, di, -0.1f, 0.1f);
  // The 32 is twice the 16 columns that A_log holds per inner channel, so these sizes have to
  // change together.
  w.x_proj_weight = rnd(g, (r + 32) * di, -0.05f, 0.05f);
  w.dt_proj_weight = rnd(g, di * r, -0.5f, 0.5f);
  w.dt_proj_bias = rnd(g, di, -4.0f, -2.0f);
  w.A_log = rnd(g, di * 16, 0.0f, 2.5f);
  w.D = rnd(g, di, 0.5f, 1.5f);
  w.out_proj_weight = rnd(g, dm * di, -s, s);
  const auto x = rnd(g, B * L * dm, -1.0f, 1.0f);
  // Drawn before the clock starts and fed to every decode step, so only the state differs from
  // step to step.
  const auto xt = rnd(g, B * dm, -1.0f, 1.0f);
  MambaState st(B, w.dims);
  double t0 = now();
  mamba_block_oracle(w, x, B, L, st);
  const double prefill = now() - t0;
  t0 = now();
  for (std::int64_t i = 0; i < steps; ++i) mamba_block_oracle(w, xt, B, 1, st);
  // One step advances all B sequences by a row, so this is the time per batch step, not per
  // sequence; steps must be at least 1.
  const double decode = (now() - t0) / static_cast<double>(steps);
  std::printf("mamba1 B=%lld L=%lld d_model=%lld prefill_s=%.4f decode_ms=%.4f\n", static_cast<long long>(B),
              static_cast<long long>(L), static_cast<long long>(dm), prefill, decode * 1e3);
}

void run_mamba2(std::int64_t B, std::int64_t L, std::int64_t dm, std::int64_t steps) {
  const Mamba2Weights w = mamba_test::mamba2_weights(dm, 2);
  std::mt19937 g(5);
  const auto x = rnd(g, B * L * dm, -1.0f, 1.0f);
  const auto xt = rnd(g, B * dm, -1.0f, 1.0f);
  // The prefill leaves its result in st and each decode step continues from it, so the calls must
  // stay in this order.
  Mamba2State st(B, w.dims);
  double t0 = now();
  mamba2_block_oracle(w, x, B, L, 1e-3f, 0.1f, st);
  const double prefill = now() - t0;
  t0 = now();
  for (std::int64_t i = 0; i < steps; ++i) mamba2_block_oracle(w, xt, B, 1, 1e-3f, 0.1f, st);
  const double decode = (now() - t0) / static_cast<double>(steps);
  std::printf("mamba2 B=%lld L=%lld d_model=%lld prefill_s=%.4f decode_ms=%.4f\n", static_cast<long long>(B),
              static_cast<long long>(L), static_cast<long long>(dm), prefill, decode * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "mamba1";
  const std::int64_t B = argc > 2 ? std::atol(argv[2]) : 8;
  // With the defaults, x holds 8 * 2048 * 1024 floats, or 64 MiB.
  const std::int64_t L = argc > 3 ? std::atol(argv[3]) : 2048;
  const std::int64_t dm = argc > 4 ? std::atol(argv[4]) : 1024;
  const std::int64_t steps = argc > 5 ? std::atol(argv[5]) : 256;
  // Any name other than mamba2 runs Mamba-1.
  if (which == "mamba2") run_mamba2(B, L, dm, steps);
  else run_mamba1(B, L, dm, steps);
  return 0;
}
