#include "mamba/host/gen/mamba2_prefill_backward.hpp"

#include "common/refusal.hpp"
#include "mamba/host/gen/identity_trace.hpp"
#include "mamba/host/gen/mamba2.hpp"
#include "mamba/host/gen/mamba2_backward.hpp"
#include "mamba/host/gen/mamba2_ssd_backward.hpp"
#include "mamba/host/gen/mamba3_refusal.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"

namespace deruzo::mamba::host::gen::mamba2_prefill_backward {

namespace sb = mamba2_ssd_backward;
using device_shim::DeviceBuffer;
using modeling_mamba::mamba_download;
using modeling_mamba::mamba_upload;

Mamba2Gradients mamba2_prefill_backward(const mamba::checks::Mamba2Weights& weights, std::span<const float> x,
                                        std::span<const float> grad_output, std::int64_t B, std::int64_t L,
                                        float dt_lo, float dt_hi, std::optional<device_shim::DeviceContext> given) {
  if (B <= 0 || L <= 0) throw Refusal("mamba2 backward: B and L must be positive");
  const mamba::checks::Mamba2Dims d = weights.dims;
  if (x.size() != grad_output.size() || static_cast<__int128>(x.size()) != static_cast<__int128>(B) * L * d.d_model)
    throw Refusal("mamba2 backward: input and grad_output lengths must equal B*L*d_model");
  const device_shim::DeviceContext ctx = given.value_or(device_shim::DeviceContext{});
  const std::int64_t dm = d.d_model, di = d.d_inner, H = d.nheads, cd = d.conv_dim(), rs = d.d_proj(), M = B * L;
  const std::int64_t nc = L + 255 < 256 ? 1 : (L + 255) / 256, T = 256;

  mamba2::Mamba2DeviceWeights w;
  w.d_model = dm, w.d_inner = di, w.nheads = H, w.skip_weight_scan = false;
  w.norm_weight = mamba_upload(ctx, weights.norm_weight);
  w.in_proj_weight = mamba_upload(ctx, weights.in_proj_weight);
  w.conv1d_weight = mamba_upload(ctx, weights.conv1d_weight);
  w.conv1d_bias = mamba_upload(ctx, weights.conv1d_bias);
  w.dt_bias = mamba_upload(ctx, weights.dt_bias);
  w.A_log = mamba_upload(ctx, weights.A_log);
  w.D = mamba_upload(ctx, weights.D);
  w.norm_gated_weight = mamba_upload(ctx, weights.norm_gated_weight);
  w.out_proj_weight = mamba_upload(ctx, weights.out_proj_weight);

  mamba2::Mamba2DeviceState st;
  st.B = B, st.d_model = dm, st.d_inner = di, st.nheads = H, st.buf_len = 0;
  st.conv_win = modeling_mamba::zeros(B * cd * 4);
  st.h = modeling_mamba::zeros(B * H * 8192);
  st.buf_xbc = modeling_mamba::zeros(B * 256 * cd);
  st.buf_dtraw = modeling_mamba::zeros(B * 256 * H);
  mamba2::Mamba2DeviceStages s(B, L, 0, dm, di, H);
  const DeviceBuffer xd = mamba_upload(ctx, x);
  mamba2::mamba2_block_forward(ctx, s, st, w, xd, B, L, dt_lo, dt_hi, identity_trace::IdentityTrace::disabled(),
                               "m2.backward.tail");

  const DeviceBuffer g = mamba_upload(ctx, grad_output);
  mamba3_refusal::_refuse_grad_output_host("mamba2", grad_output);

  mamba2_backward::Mamba2BackwardTail t(ctx, d, M);
  device_shim::identical_gemm_into(ctx, t.dgnorm_out, g, w.out_proj_weight, M, di, dm, 0);
  device_shim::identical_gemm_into(ctx, t.d_out_proj_w, g, s.gnorm_out, dm, di, M, 2);
  mamba2_backward::mamba2_backward_gnorm_into(ctx, t, s.gnorm_gate, s.gnorm_sumsq, w.norm_gated_weight, d, M);
  mamba2_backward::mamba2_backward_silu_gate_into(ctx, t, s.skip_out, s.in_proj_out, d, M);
  mamba2_backward::mamba2_backward_d_skip_into(ctx, t, s.silu_out, w.D, d, M);

  sb::Mamba2SSDBackwardState ss(ctx, B, nc, H);
  sb::mamba2_s18_direct_dpass_into(ctx, ss, t.dy, s.xbc, s.pass_states, s.dacs, B, L, H, di, cd, nc, T);
  const DeviceBuffer dh_last = modeling_mamba::zeros(B * H * 8192);
  sb::mamba2_reverse_chunk_state_into(ctx, ss, dh_last, s.pass_states, s.dacs, B, H, nc, T);
  sb::mamba2_cstate_ddecay_into(ctx, ss, s.xd, s.xbc, B, L, H, di, cd, nc, T);
  sb::Mamba2SSDScaleReduction r(ctx, B, nc, H, T);
  sb::mamba2_reduce_scale_product_into(ctx, r, ss, s.dacs, s.decay_states, B, nc, H, T);
  sb::Mamba2SSDDiscretizeBackward z(ctx, B, L, H);
  sb::mamba2_reverse_cumsum_and_da_into(ctx, z, r.ddacs, s.dt, s.A, B, L, H, nc, T);
  sb::mamba2_ydiag_xd_and_partial_dt_into(ctx, z, t.dy, s.cb_G, s.seg_L, s.xd, s.xbc, s.dt, s.A, s.dt_raw, w.dt_bias,
                                          ss.dcstate, s.decay_states, B, L, H, di, cd, nc, T, dt_lo, dt_hi);
  sb::mamba2_postconv_merge_into(ctx, z, ss, t.dx_skip, B, L, H);
  sb::Mamba2ConvBackward c(ctx, B, L, cd);
  sb::mamba2_conv_backward_prefill_into(ctx, c, z, s.conv_out, s.in_proj_out, w.conv1d_weight, B, L, di, cd, rs, 0);
  mamba2_backward::mamba2_backward_input_projection_into(ctx, t, c.dxbc_in, z.ddt_raw, s.norm_out, w.in_proj_weight,
                                                         d, M);
  mamba2_backward::mamba2_backward_block_norm_into(ctx, t, g, xd, s.norm_sumsq, w.norm_weight, d, M);

  Mamba2Gradients out;
  out.dx = mamba_download(ctx, t.dx, M * dm);
  out.d_norm_weight = mamba_download(ctx, t.d_norm_w, dm);
  out.d_in_proj_weight = mamba_download(ctx, t.d_in_proj_w, rs * dm);
  out.d_conv1d_weight = mamba_download(ctx, c.d_conv_w, 4 * cd);
  out.d_conv1d_bias = mamba_download(ctx, c.d_conv_b, cd);
  out.d_dt_bias = mamba_download(ctx, z.d_dt_bias, H);
  out.d_A_log = mamba_download(ctx, z.d_A_log, H);
  out.d_D = mamba_download(ctx, t.d_D, H);
  out.d_norm_gated_weight = mamba_download(ctx, t.d_norm_gated_w, di);
  out.d_out_proj_weight = mamba_download(ctx, t.d_out_proj_w, dm * di);
  return out;
}

}  // namespace deruzo::mamba::host::gen::mamba2_prefill_backward
