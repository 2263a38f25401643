// The Mamba-2 backward stage functions: each stage's outputs against a float64 form of the
// gradient it computes, at B = 2, L = 300 (a short last chunk), H = 2, and the stage refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mamba/checks/mamba2_fixture.hpp"
#include "mamba/host/gen/mamba2_backward.hpp"
#include "mamba/host/gen/mamba2_ssd_backward.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba_test_support.hpp"

namespace ds = deruzo::mamba::host::device_shim;
namespace tb = deruzo::mamba::host::gen::mamba2_backward;
namespace sb = deruzo::mamba::host::gen::mamba2_ssd_backward;
using ds::DeviceBuffer;
using ds::DeviceContext;
using mamba_test::refusal_of;

namespace {

using I = std::int64_t;
DeviceBuffer up(const std::vector<float>& v) { return deruzo::mamba::host::gen::modeling_mamba::mamba_upload(DeviceContext{}, v); }
// Draws exactly as many values as the buffer holds and writes them in place, so a workspace field
// can be given a gradient directly.
void fill(DeviceBuffer& b, std::mt19937& g, float lo, float hi) {
  const auto v = mamba_test::rnd(g, b.length(), lo, hi);
  for (I i = 0; i < b.length(); ++i) b.data()[i] = v[i];
}
double silu(double z) { return z / (1 + std::exp(-z)); }
// With s the sigmoid, the derivative of z·s is s + z·s·(1 - s), factored here. At z = 0 it gives
// 0.5.
double silu_prime(double z) {
  const double s = 1 / (1 + std::exp(-z));
  return s * (1 + z * (1 - s));
}

}  // namespace

TEST(Mamba2BackwardStages, TailStagesAgainstFloat64) {
  const DeviceContext ctx;
  // This gives M = 600 rows, di = 128, dm = 64 and cd = 384. An in_proj row has rs = 514 columns:
  // di gate values, then cd convolution inputs, then H dt values (128 + 384 + 2).
  const I B = 2, L = 300, M = B * L, H = 2, di = 64 * H, dm = di / 2, cd = di + 256, rs = 2 * di + 256 + H;
  const deruzo::mamba::checks::Mamba2Dims dims{dm, di, H};
  std::mt19937 g(21);
  tb::Mamba2BackwardTail t(ctx, dims, M);
  // The gradient that the gated norm stage starts from, so it has to be in the workspace before
  // the first call.
  fill(t.dgnorm_out, g, -1, 1);
  const DeviceBuffer skip = up(mamba_test::rnd(g, M * di, -1, 1)), in_proj = up(mamba_test::rnd(g, M * rs, -3, 3)),
                     silu_out = up(mamba_test::rnd(g, M * cd, -1, 1)), D = up({0.5f, -1.5f}),
                     gate = up(mamba_test::rnd(g, M * di, -1, 1)), gw = up(mamba_test::rnd(g, di, 0.5f, 1.5f));
  // Each row's sum is taken in double and rounded once to float. The expected values read the
  // rounded ss too, so the stage and the check start from the same number.
  std::vector<float> ss(M);
  for (I r = 0; r < M; ++r) {
    double s = 0;
    for (I j = 0; j < di; ++j) s += double(gate.data()[r * di + j]) * gate.data()[r * di + j];
    ss[r] = static_cast<float>(s);
  }
  const DeviceBuffer gss = up(ss);
  // The stages hand gradients on through t. The checks read dgnorm_gate and dskip_out as the
  // stages left them, so an error in one stage is not counted again against the next.
  tb::mamba2_backward_gnorm_into(ctx, t, gate, gss, gw, dims, M);
  tb::mamba2_backward_silu_gate_into(ctx, t, skip, in_proj, dims, M);
  tb::mamba2_backward_d_skip_into(ctx, t, silu_out, D, dims, M);
  // Gated norm: the weight gradient is the column sum of dy·x·rstd over all rows.
  std::vector<double> dw(di, 0.0), dD(H, 0.0);
  for (I r = 0; r < M; ++r) {
    // The norm divides by the root of the mean square over di columns plus 1e-5, so the row sum
    // has to be divided by di first.
    const double rstd = 1 / std::sqrt(ss[r] / double(di) + 1e-5);
    for (I j = 0; j < di; ++j) dw[j] += double(t.dgnorm_out.data()[r * di + j]) * gate.data()[r * di + j] * rstd;
  }
  for (I j = 0; j < di; ++j) EXPECT_NEAR(t.d_norm_gated_w.data()[j], dw[j], 1e-4 * (1 + std::fabs(dw[j]))) << j;
  // SiLU gate and D skip, element by element and as the column sum of g·x per head.
  for (I r = 0; r < M; r += 37) {
    for (I j = 0; j < di; ++j) {
      // The gate input z is the first di columns of an in_proj row, which is why the row stride is
      // rs while the gradients use di.
      const double z = in_proj.data()[r * rs + j], gv = t.dgnorm_gate.data()[r * di + j];
      EXPECT_NEAR(t.dskip_out.data()[r * di + j], gv * silu(z), 1e-5 * (1 + std::fabs(gv * z)));
      // Product rule for skip · silu(z): the gradient to skip carries silu(z), the gradient to z
      // carries skip times the derivative.
      EXPECT_NEAR(t.dz.data()[r * di + j], gv * skip.data()[r * di + j] * silu_prime(z), 1e-5 * (1 + std::fabs(gv)));
    }
  }
  // A head owns 64 neighbouring columns, so j / 64 sends columns 0 to 63 to D[0] and 64 to 127 to
  // D[1]. Rows of silu_out are cd wide and only their first di columns are used.
  for (I r = 0; r < M; ++r)
    for (I j = 0; j < di; ++j) dD[j / 64] += double(t.dskip_out.data()[r * di + j]) * silu_out.data()[r * cd + j];
  for (I h = 0; h < H; ++h) EXPECT_NEAR(t.d_D.data()[h], dD[h], 1e-4 * (1 + std::fabs(dD[h])));

  // Input projection: the rows of d_in_proj, then d_in_proj·W and d_in_projᵀ·norm_out.
  const DeviceBuffer dxbc = up(mamba_test::rnd(g, M * cd, -1, 1)), ddt_raw = up(mamba_test::rnd(g, M * H, -1, 1)),
                     norm_out = up(mamba_test::rnd(g, M * dm, -1, 1)), W = up(mamba_test::rnd(g, rs * dm, -0.1f, 0.1f));
  tb::mamba2_backward_input_projection_into(ctx, t, dxbc, ddt_raw, norm_out, W, dims, M);
  // The first row, the last row of sequence 0 and the last row of sequence 1. The joined row is a
  // plain copy of its three parts, hence exact equality; the last index, 128 + 384 + 1 = 513, is
  // the row's final column.
  for (I r : {I{0}, I{299}, I{599}}) {
    EXPECT_EQ(t.d_in_proj.data()[r * rs + 5], t.dz.data()[r * di + 5]);
    EXPECT_EQ(t.d_in_proj.data()[r * rs + di + 7], dxbc.data()[r * cd + 7]);
    EXPECT_EQ(t.d_in_proj.data()[r * rs + di + cd + 1], ddt_raw.data()[r * H + 1]);
    for (I c : {I{0}, dm - 1}) {
      double s = 0;
      // W is stored with rs rows of dm columns, so column c of the product steps through W by dm.
      for (I k = 0; k < rs; ++k) s += double(t.d_in_proj.data()[r * rs + k]) * W.data()[k * dm + c];
      EXPECT_NEAR(t.dnorm_out.data()[r * dm + c], s, 1e-4 * (1 + std::fabs(s)));
    }
  }
  {
    double s = 0;
    for (I r = 0; r < M; ++r) s += double(t.d_in_proj.data()[r * rs + 3]) * norm_out.data()[r * dm + 2];
    EXPECT_NEAR(t.d_in_proj_w.data()[3 * dm + 2], s, 1e-3 * (1 + std::fabs(s)));
  }
  // Block norm: the residual join adds grad_output after the weight gradient is formed.
  const DeviceBuffer go = up(mamba_test::rnd(g, M * dm, -1, 1)), x = up(mamba_test::rnd(g, M * dm, -1, 1)),
                     nw = up(mamba_test::rnd(g, dm, 0.5f, 1.5f));
  std::vector<float> xs(M);
  for (I r = 0; r < M; ++r) {
    double s = 0;
    for (I j = 0; j < dm; ++j) s += double(x.data()[r * dm + j]) * x.data()[r * dm + j];
    xs[r] = static_cast<float>(s);
  }
  const DeviceBuffer nss = up(xs);
  // Takes its incoming gradient from t.dnorm_out, which the input projection stage filled. The
  // checks read that field again after the call, so the stage has to leave it unchanged.
  tb::mamba2_backward_block_norm_into(ctx, t, go, x, nss, nw, dims, M);
  for (I r : {I{0}, I{450}}) {
    const double rstd = 1 / std::sqrt(xs[r] / double(dm) + 1e-5);
    double dot = 0;
    for (I j = 0; j < dm; ++j) dot += double(t.dnorm_out.data()[r * dm + j]) * nw.data()[j] * x.data()[r * dm + j];
    for (I j = 0; j < dm; ++j) {
      const double a = double(t.dnorm_out.data()[r * dm + j]) * nw.data()[j];
      // From y = w·x·rstd with rstd = (ss / dm + 1e-5)^(-1/2): the direct term is a·rstd, and
      // since every x[j] also moves rstd, each column gets -x[j]·rstd³ / dm times the row's dot.
      // The residual path adds go unchanged.
      const double want = go.data()[r * dm + j] + a * rstd - x.data()[r * dm + j] * rstd * rstd * rstd / dm * dot;
      EXPECT_NEAR(t.dx.data()[r * dm + j], want, 1e-4 * (1 + std::fabs(want)));
    }
  }
  double wsum = 0;
  for (I r = 0; r < M; ++r) {
    const double rstd = 1 / std::sqrt(xs[r] / double(dm) + 1e-5);
    wsum += double(t.dnorm_out.data()[r * dm]) * x.data()[r * dm] * rstd;
  }
  EXPECT_NEAR(t.d_norm_w.data()[0], wsum, 1e-3 * (1 + std::fabs(wsum)));  // no grad_output term
}

TEST(Mamba2BackwardStages, ConvStageRefusesACarriedWindow) {
  const DeviceContext ctx;
  const I B = 1, L = 5, H = 1, di = 64, cd = di + 256, rs = 2 * di + 256 + H;
  sb::Mamba2SSDDiscretizeBackward z(ctx, B, L, H);
  sb::Mamba2ConvBackward c(ctx, B, L, cd);
  // A marker value: if the refused call wrote to the record, it would no longer be 9.
  c.d_conv_b.data()[0] = 9.0f;
  const DeviceBuffer conv_out = up(std::vector<float>(B * L * cd, 0.5f)), in_proj = up(std::vector<float>(B * L * rs, 1.0f)),
                     w = up(std::vector<float>(4 * cd, 0.25f));
  EXPECT_EQ(refusal_of([&] { sb::mamba2_conv_backward_prefill_into(ctx, c, z, conv_out, in_proj, w, B, L, di, cd, rs, 1); }),
            "mamba2 conv backward supports prefill q0=0 only");
  EXPECT_EQ(c.d_conv_b.data()[0], 9.0f);  // the record is left as built
  for (I i = 0; i < c.dconv_pre.length(); ++i) ASSERT_EQ(c.dconv_pre.data()[i], 0.0f);
  // q0 = 0 runs, and with zero incoming gradients every output is zero.
  sb::mamba2_conv_backward_prefill_into(ctx, c, z, conv_out, in_proj, w, B, L, di, cd, rs, 0);
  // The marker is replaced by 0, so the stage overwrites d_conv_b and does not add to what was
  // there.
  EXPECT_EQ(c.d_conv_b.data()[0], 0.0f);
}
