/*
 * Runs a Mamba block forward from a zero state, then walks its stages in reverse to obtain
 * gradients for the weights, the input and the per-position B and C values. The forward fills the
 * stage buffers in s, which the backward stages read as their linearisation points, so it must
 * finish first. From there data flows from the output projection through gate, scan, delta
 * projection, x projection, convolution and input projection to the norm. Each projection yields a
 * gradient for its input and, through a GEMM over the M rows, one for its weight.
 */
#include "mamba/host/gen/modeling_mamba_prefill_backward.hpp"

#include "common/refusal.hpp"
#include "mamba/host/gen/identity_trace.hpp"
#include "mamba/host/gen/mamba3_refusal.hpp"
#include "mamba/host/gen/mamba_backward_checks.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba/host/gen/modeling_mamba_backward.hpp"
#include "mamba/host/gen/selective_scan_backward.hpp"

namespace deruzo::mamba::host::gen::modeling_mamba_prefill_backward {

namespace mm = modeling_mamba;
namespace mb = modeling_mamba_backward;
namespace sb = selective_scan_backward;
using device_shim::DeviceBuffer;
using device_shim::identical_gemm_into;
using mm::mamba_download;
using mm::mamba_upload;
using mm::zeros;

MambaGradients mamba1_prefill_backward(const mamba::checks::MambaWeights& weights, std::span<const float> x,
                                       std::span<const float> grad_output, std::int64_t B, std::int64_t L,
                                       std::optional<device_shim::DeviceContext> given) {
  if (B < 1 || L < 1) throw Refusal("mamba1 backward: B and L must be positive");
  const mamba::checks::MambaDims dims = weights.dims;
  const std::int64_t dm = dims.d_model, di = dims.d_inner, r = dims.dt_rank;
  // The product is formed in 128 bits so that huge B and L cannot wrap to a matching length; M is
  // computed in 64 bits only after this check has passed.
  const __int128 want = static_cast<__int128>(B) * L * dm;
  if (x.size() != grad_output.size() || static_cast<__int128>(x.size()) != want)
    throw Refusal("mamba1 backward: input and grad_output lengths must equal B*L*d_model");
  const device_shim::DeviceContext ctx = given.value_or(device_shim::DeviceContext{});
  const std::int64_t M = B * L;

  mm::MambaDeviceWeights w;
  // finite_checked stays false because nothing here has examined the weights.
  w.d_model = dm, w.d_inner = di, w.dt_rank = r, w.finite_checked = false;
  w.norm_weight = mamba_upload(ctx, weights.norm_weight);
  w.in_proj_weight = mamba_upload(ctx, weights.in_proj_weight);
  w.conv1d_weight = mamba_upload(ctx, weights.conv1d_weight);
  w.conv1d_bias = mamba_upload(ctx, weights.conv1d_bias);
  w.x_proj_weight = mamba_upload(ctx, weights.x_proj_weight);
  w.dt_proj_weight = mamba_upload(ctx, weights.dt_proj_weight);
  w.dt_proj_bias = mamba_upload(ctx, weights.dt_proj_bias);
  w.A_log = mamba_upload(ctx, weights.A_log);
  w.D = mamba_upload(ctx, weights.D);
  w.out_proj_weight = mamba_upload(ctx, weights.out_proj_weight);

  // The starting window and state live in buffers of their own, apart from the ones handed to the
  // forward in state. The checkpoint and tap stages below therefore read the zero start whatever
  // the forward leaves in state.
  const DeviceBuffer start_conv_win = zeros(B * di * 4), start_h = zeros(B * di * 16);
  mm::MambaDeviceState state;
  state.B = B, state.d_inner = di, state.conv_win = zeros(B * di * 4), state.h = zeros(B * di * 16);
  mm::MambaDeviceStages s(B, L, dm, di, r);
  const DeviceBuffer xd = mamba_upload(ctx, x);
  const auto trace = identity_trace::IdentityTrace::disabled();
  // Fills s, including the activations, delta, A, B, C and the norm's sums of squares used below.
  mm::mamba_block_forward(ctx, s, state, w, xd, B, L, trace, "m1.backward.tail");

  // dres is used twice: here as the gradient entering the output projection, and at the end in the
  // norm stage as the residual path to dx.
  const DeviceBuffer dres = mamba_upload(ctx, grad_output);
  mamba3_refusal::_refuse_grad_output_host("mamba1", grad_output);

  namespace pc = mamba_backward_checks;
  const DeviceBuffer dg = zeros(M * di), d_out = zeros(dm * di);
  pc::mamba_backward_proj_a_into(ctx, dg, dres, w.out_proj_weight, 3, dims, M);
  // Sums the products of dres and gate_out over the M rows into a [dm, di] weight gradient. The
  // other weight GEMMs follow the same pattern: output gradient, forward input, inner length M.
  identical_gemm_into(ctx, d_out, dres, s.gate_out, dm, di, M, 2);

  const DeviceBuffer dsk = zeros(M * di), dz = zeros(M * di), du_D = zeros(M * di), pD = zeros(M * di);
  mb::mamba_bwd_gate_into(ctx, dsk, dz, du_D, pD, dg, s.skip_out, s.u, s.xz, w.D, M, di);

  // Holds L + 1 states of di * 16 floats per sequence, one more than there are positions. With L =
  // 3 that is four states.
  const DeviceBuffer h_ckpt = zeros(B * (L + 1) * di * 16);
  sb::selective_scan_checkpoint_fn(ctx, h_ckpt, start_h, s.u, s.delta, s.A, s.ssm_B, B, L, di, 64);
  const DeviceBuffer dh = zeros(M * di * 16), du_s = zeros(M * di), ddelta = zeros(M * di), wu = zeros(M * di);
  // Must precede the next two stages: dh is read by both and wu by the first of them.
  sb::selective_scan_bwd_scan_into(ctx, dh, du_s, ddelta, wu, dsk, s.ssm_C, s.ssm_B, s.delta, s.A, s.u, h_ckpt, B,
                                   L, di, 64);
  const DeviceBuffer dCm = zeros(M * 16), dBm = zeros(M * 16);
  sb::mamba_bwd_dbc_into(ctx, dCm, dBm, dsk, h_ckpt, wu, dh, B, L, di, 128);
  const DeviceBuffer dA = zeros(di * 16), dA_partial = zeros(B * di * 16), dA_log = zeros(di * 16);
  sb::mamba_bwd_da_into(ctx, dA, dA_partial, dh, s.delta, s.A, s.u, s.ssm_B, h_ckpt, B, L, di, 64);
  // The forward works with A while the stored parameter is A_log, so dA needs this further step,
  // which takes A itself.
  sb::mamba_bwd_da_log_into(ctx, dA_log, dA, s.A, di);

  const DeviceBuffer ddtp = zeros(M * di);
  // Turns the gradient of delta into one for the softplus input. ddtp then serves the projection's
  // input, its weight and its bias.
  mb::mamba_bwd_ddtp_into(ctx, ddtp, ddelta, s.dt_raw, w.dt_proj_bias, M, di);
  const DeviceBuffer ddtl = zeros(M * r), d_dtw = zeros(di * r), d_dtb = zeros(di);
  pc::mamba_backward_proj_a_into(ctx, ddtl, ddtp, w.dt_proj_weight, 2, dims, M);
  identical_gemm_into(ctx, d_dtw, ddtp, s.dt_in, di, r, M, 2);
  // A row of M ones times an [M, di] matrix gives its column sums, so sums over rows use the same
  // GEMM as the weights. With M = 3, a column 1, 2, 4 gives 7. The fill must come before the first
  // such product.
  const DeviceBuffer ones = zeros(M);
  device_shim::create_sub_buffer(ones, 0, M).fill(1.0f);
  identical_gemm_into(ctx, d_dtb, ones, ddtp, 1, di, M, 0);

  const DeviceBuffer dXP = zeros(M * (r + 32)), du_x = zeros(M * di), d_xp = zeros((r + 32) * di);
  // Needs ddtl from the delta projection and dBm and dCm from the scan, because the x projection
  // produced all three as one row.
  mb::mamba_bwd_concat_xp_into(ctx, dXP, ddtl, dBm, dCm, M, dims);
  pc::mamba_backward_proj_a_into(ctx, du_x, dXP, w.x_proj_weight, 1, dims, M);
  identical_gemm_into(ctx, d_xp, dXP, s.u, r + 32, di, M, 2);

  const DeviceBuffer du = zeros(M * di), dconv = zeros(M * di), dhin = zeros(M * di), d_cb = zeros(di);
  // Runs only now because du_x, the last of the three contributions to u, has just been computed.
  mb::mamba_bwd_du_join_into(ctx, du, dconv, du_D, du_s, du_x, s.conv_out, M, di);
  mb::mamba_bwd_dhin_into(ctx, dhin, dconv, w.conv1d_weight, B, L, di);
  // The bias is added at every position, so its gradient is the plain column sum of dconv.
  identical_gemm_into(ctx, d_cb, ones, dconv, 1, di, M, 0);
  std::vector<DeviceBuffer> p_out, tap_sum;
  for (int k = 0; k < 4; ++k) p_out.push_back(zeros(M * di));
  for (int k = 0; k < 4; ++k) tap_sum.push_back(zeros(di));
  // For tap k the elementwise products are formed first, then summed over all rows into di values.
  // Each tap has its own buffers, as all four sums are needed together below.
  for (int k = 0; k < 4; ++k) {
    mb::mamba_bwd_conv_tap_product_into(ctx, p_out[k], dconv, s.xz, start_conv_win, B, L, di, k);
    identical_gemm_into(ctx, tap_sum[k], ones, p_out[k], 1, di, M, 0);
  }

  const DeviceBuffer dP = zeros(2 * M * di), dnrm = zeros(M * dm), d_in = zeros(2 * di * dm);
  // dz has waited since the gate stage; dhin and dz together are the gradient of the full in_proj
  // output.
  mb::mamba_bwd_concat_p_into(ctx, dP, dhin, dz, M, di);
  pc::mamba_backward_proj_a_into(ctx, dnrm, dP, w.in_proj_weight, 0, dims, M);
  identical_gemm_into(ctx, d_in, dP, s.norm_out, 2 * di, dm, M, 2);

  const DeviceBuffer dx = zeros(M * dm), drstd = zeros(M), pW = zeros(M * dm), d_nw = zeros(dm), d_D = zeros(di);
  // Takes the raw input xd, not the normalised one, since the derivative is with respect to x. dx
  // is final here, while pW still needs its row sum.
  mb::mamba_bwd_norm_into(ctx, dx, drstd, pW, dres, dnrm, xd, s.norm_out, w.norm_weight, s.norm_sumsq, M, dm);
  identical_gemm_into(ctx, d_nw, ones, pW, 1, dm, M, 0);
  identical_gemm_into(ctx, d_D, ones, pD, 1, di, M, 0);

  // Interleaves the four tap sums into the [di, 4] weight layout: channel g = 2 fills slots 8 to
  // 11 with taps 0 to 3.
  const DeviceBuffer d_cw = zeros(4 * di);
  {
    float* out = d_cw.data();
    const float* t0 = tap_sum[0].data();
    const float* t1 = tap_sum[1].data();
    const float* t2 = tap_sum[2].data();
    const float* t3 = tap_sum[3].data();
    device_shim::host_launch(
        [&](std::int64_t g) {
          if (g >= di) return;
          out[g * 4 + 0] = t0[g];
          out[g * 4 + 1] = t1[g];
          out[g * 4 + 2] = t2[g];
          out[g * 4 + 3] = t3[g];
        },
        device_shim::grid_of(di));
  }

  // The results leave the device buffers here, after the last stage, so a refusal in any stage
  // yields no partial gradients.
  MambaGradients g;
  g.d_conv1d_weight = mamba_download(ctx, d_cw, 4 * di);
  g.d_out_proj_weight = mamba_download(ctx, d_out, dm * di);
  g.d_D = mamba_download(ctx, d_D, di);
  g.dA_log = mamba_download(ctx, dA_log, di * 16);
  g.d_dt_proj_weight = mamba_download(ctx, d_dtw, di * r);
  g.d_dt_proj_bias = mamba_download(ctx, d_dtb, di);
  g.d_x_proj_weight = mamba_download(ctx, d_xp, (r + 32) * di);
  g.d_conv1d_bias = mamba_download(ctx, d_cb, di);
  g.d_in_proj_weight = mamba_download(ctx, d_in, 2 * di * dm);
  g.d_norm_weight = mamba_download(ctx, d_nw, dm);
  g.dx = mamba_download(ctx, dx, M * dm);
  g.dBm = mamba_download(ctx, dBm, M * 16);
  g.dCm = mamba_download(ctx, dCm, M * 16);
  return g;
}

}  // namespace deruzo::mamba::host::gen::modeling_mamba_prefill_backward
