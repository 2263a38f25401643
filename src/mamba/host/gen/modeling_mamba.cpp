/*
 * Runs one block: the input is RMS-normalised, widened into two halves, convolved, scanned, gated,
 * projected back and added to the original input. mamba_block_forward checks shapes and values
 * first, then calls mamba_rms_norm and mamba_mixer_forward, which hands the middle of the work to
 * mamba_selective_scan. The steps pass their activations through the buffers of MambaDeviceStages,
 * so each needs the earlier ones to have filled its inputs. MambaDeviceState is read and then
 * advanced in the same call, which lets a long sequence be fed in consecutive pieces.
 */
#include "mamba/host/gen/modeling_mamba.hpp"

#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/host_lanes.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/checks/mamba_rms_fold.hpp"
#include "mamba/host/gen/selective_scan_interface.hpp"

namespace deruzo::mamba::host::gen::modeling_mamba {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
using device_shim::grid_of;
using device_shim::host_launch;
using device_shim::identical_gemm_into;

std::string num(std::int64_t v) { return std::to_string(v); }

}  // namespace

DeviceBuffer zeros(std::int64_t n) {
  DeviceBuffer b(n);
  // The spare element of an empty buffer is zeroed too, so no read sees garbage.
  if (n < 1) b.data()[0] = 0.0f;
  b.fill(0.0f);
  return b;
}

// A is sized by the channel count alone, conv_window and h_last by B and channels, the rest by B·L
// rows. With B=2, L=3 and di=8, xz holds 2·3·16 = 96 floats and conv_window 2·8·4 = 64.
MambaDeviceStages::MambaDeviceStages(std::int64_t B_, std::int64_t L_, std::int64_t dm, std::int64_t di,
                                     std::int64_t r)
    : B(B_), L(L_), d_model(dm), d_inner(di), dt_rank(r),
      norm_sumsq(zeros(B_ * L_)), norm_out(zeros(B_ * L_ * dm)), xz(zeros(B_ * L_ * 2 * di)), A(zeros(di * 16)),
      conv_out(zeros(B_ * L_ * di)), u(zeros(B_ * L_ * di)), conv_window(zeros(B_ * di * 4)),
      x_proj_out(zeros(B_ * L_ * (r + 32))), dt_raw(zeros(B_ * L_ * di)), delta(zeros(B_ * L_ * di)),
      scan_y(zeros(B_ * L_ * di)), h_last(zeros(B_ * di * 16)), skip_out(zeros(B_ * L_ * di)),
      gate_out(zeros(B_ * L_ * di)), out_proj_out(zeros(B_ * L_ * dm)), residual_out(zeros(B_ * L_ * dm)),
      dt_in(zeros(B_ * L_ * r)), ssm_B(zeros(B_ * L_ * 16)), ssm_C(zeros(B_ * L_ * 16)) {}

DeviceBuffer mamba_upload(const DeviceContext&, std::span<const float> values) {
  DeviceBuffer b(static_cast<std::int64_t>(values.size()));
  // Split over the workers when large, so that the fresh buffer's pages fault in parallel.
  core::host_lanes::host_f32_copy(b.data(), values.data(), static_cast<std::int64_t>(values.size()));
  return b;
}

std::vector<float> mamba_download(const DeviceContext&, const DeviceBuffer& buffer, std::int64_t n) {
  if (n == 0) return {};
  if (n == buffer.length()) return std::vector<float>(buffer.data(), buffer.data() + n);
  const DeviceBuffer view = device_shim::create_sub_buffer(buffer, 0, n);
  return std::vector<float>(view.data(), view.data() + n);
}

void _refuse_nonfinite_named_host(std::string_view name, std::span<const float> values) {
  mamba::checks::refuse_nonfinite(name, values);
}

void mamba_refuse_bad_inputs(const DeviceContext& /*ctx*/, MambaDeviceWeights& w, const DeviceBuffer& x,
                             const MambaDeviceState& state, std::int64_t B, std::int64_t L) {
  // A view scans in place: same index and text as a downloaded copy, without the copy.
  auto scan = [&](const char* name, const DeviceBuffer& buf, std::int64_t n) {
    // A zero count returns before a view is made, so an empty tensor passes without its buffer
    // being touched.
    if (n == 0) return;
    const DeviceBuffer view = device_shim::create_sub_buffer(buf, 0, n);
    _refuse_nonfinite_named_host(name, std::span<const float>(view.data(), static_cast<std::size_t>(n)));
  };
  const std::int64_t dm = w.d_model, di = w.d_inner, r = w.dt_rank;
  scan("x", x, B * L * dm);
  // The flag is set after the last of the ten scans, so a refusal part way leaves it false and the
  // next call starts over. Once it is true, later calls skip these scans whatever the weight
  // buffers hold by then, while x and the state are scanned on each call.
  if (!w.finite_checked) {
    scan("norm.weight", w.norm_weight, dm);
    scan("in_proj.weight", w.in_proj_weight, 2 * di * dm);
    scan("conv1d.weight", w.conv1d_weight, di * 4);
    scan("conv1d.bias", w.conv1d_bias, di);
    scan("x_proj.weight", w.x_proj_weight, (r + 32) * di);
    scan("dt_proj.weight", w.dt_proj_weight, di * r);
    scan("dt_proj.bias", w.dt_proj_bias, di);
    scan("A_log", w.A_log, di * 16);
    scan("D", w.D, di);
    scan("out_proj.weight", w.out_proj_weight, dm * di);
    w.finite_checked = true;
  }
  scan("state.conv_win", state.conv_win, B * di * 4);
  scan("state.h", state.h, B * di * 16);
}

void mamba_rms_norm(const DeviceContext&, const DeviceBuffer& sumsq, const DeviceBuffer& out, const DeviceBuffer& x,
                    const DeviceBuffer& weight, std::int64_t M, std::int64_t dm) {
  const float* px = x.data();
  const float* pw = weight.data();
  float* ps = sumsq.data();
  float* po = out.data();
  // A negative product cast to size_t would become a huge length, so the span is cut to zero
  // instead.
  const std::span<const float> xs(px, static_cast<std::size_t>(M * dm > 0 ? M * dm : 0));
  // The row sum is the reference's 32-lane strided fold; one cell per row.
  host_launch(
      [&](std::int64_t m) {
        if (m < M) ps[m] = mamba::checks::mamba_rms_row_sumsq_list(xs, m * dm, dm);
      },
      grid_of(M));
  // Rows over the workers, the row's inverse root formed once for all its columns.
  core::parallel_work(M, dm, [&](std::int64_t m0, std::int64_t m1) {
    for (std::int64_t m = m0; m < m1; ++m) {
      // Reads the sums left by the launch above, so that pass must be complete before this one
      // starts.
      const float r = flush(mamba::checks::inv_rms(ps[m], dm, mamba::checks::kRmsEps));
      const float* xr = px + m * dm;
      float* o = po + m * dm;
      // x is scaled before the weight is applied; grouping the products differently would round
      // differently and change the output bits.
      for (std::int64_t c = 0; c < dm; ++c) o[c] = flush(flush(pw[c]) * flush(flush(xr[c]) * r));
    }
  });
}

void mamba_selective_scan(const DeviceContext& ctx, MambaDeviceStages& s, MambaDeviceState& state,
                          const MambaDeviceWeights& w, std::int64_t B, std::int64_t L, const IdentityTrace& trace,
                          const std::string& prefix) {
  const std::int64_t dim = s.d_inner, M = B * L;
  {
    const float *raw = s.dt_raw.data(), *bias = w.dt_proj_bias.data();
    float* delta = s.delta.data();
    host_launch(
        [&](std::int64_t gid) {
          if (gid >= M * dim) return;
          const std::int64_t d = gid % dim;
          // The bias is per channel and shared by all rows: with dim=8, gid 19 is row 2, channel
          // 3, and adds bias[3].
          delta[gid] = flush(mamba::checks::softplus(flush(flush(raw[gid]) + flush(bias[d]))));
        },
        grid_of(M * dim));
  }
  trace.record_device(ctx, prefix + ".softplus.out", s.delta, M * dim);
  // Needs u, A, ssm_B and ssm_C already filled by the mixer, and delta from the launch above.
  // state.h is advanced in place here, so running this twice on one state would advance it twice.
  selective_scan_interface::selective_scan_fn(ctx, s.skip_out, s.scan_y, state.h, s.u, s.delta, s.A, s.ssm_B,
                                              s.ssm_C, w.D, B, L, dim);
  trace.record_device(ctx, prefix + ".scan.y", s.scan_y, M * dim);
  trace.record_device(ctx, prefix + ".scan.h", state.h, B * dim * 16);
  trace.record_device(ctx, prefix + ".skip.output", s.skip_out, M * dim);
  {
    const float *skip = s.skip_out.data(), *xz = s.xz.data();
    float* gate = s.gate_out.data();
    host_launch(
        [&](std::int64_t gid) {
          if (gid >= M * dim) return;
          // A row of xz is 2·dim wide with the gate half second. With dim=8, gid 19 gives m=2, c=3
          // and reads xz[2·16 + 8 + 3] = xz[43].
          const std::int64_t m = gid / dim, c = gid - m * dim;
          const float sig = mamba::checks::silu(flush(xz[m * 2 * dim + dim + c]));
          gate[gid] = flush(sig * flush(skip[gid]));
        },
        grid_of(M * dim));
  }
  trace.record_device(ctx, prefix + ".gate.out", s.gate_out, M * dim);
}

void mamba_mixer_forward(const DeviceContext& ctx, MambaDeviceStages& s, MambaDeviceState& state,
                         MambaDeviceWeights& w, std::int64_t B, std::int64_t L, const IdentityTrace& trace,
                         const std::string& prefix) {
  const std::int64_t dm = s.d_model, di = s.d_inner, r = s.dt_rank, M = B * L;
  // The weight is stored as [2·di, dm], so the trailing 1 asks for its transpose: [M × dm] · [dm ×
  // 2·di].
  identical_gemm_into(ctx, s.xz, s.norm_out, w.in_proj_weight, M, 2 * di, dm, 1);
  trace.record_device(ctx, prefix + ".in_proj.out", s.xz, M * 2 * di);
  {
    const float* alog = w.A_log.data();
    float* A = s.A.data();
    host_launch(
        [&](std::int64_t i) {
          // The minus sign keeps each entry at or below zero, which makes the state decay rather
          // than grow.
          if (i < 16 * di) A[i] = -flush(portable_expf(flush(alog[i])));
        },
        grid_of(16 * di));
  }
  trace.record_device(ctx, prefix + ".A.out", s.A, 16 * di);
  {
    const float *xz = s.xz.data(), *cw = w.conv1d_weight.data(), *cb = w.conv1d_bias.data(),
                *win = state.conv_win.data();
    float *pre = s.conv_out.data(), *post = s.u.data(), *nwin = s.conv_window.data();
    const std::int64_t pairs = B * di;
    // One cell owns a whole sequence and channel pair and walks its positions in time, so cells
    // never write the same element.
    host_launch(
        [&](std::int64_t g) {
          if (g >= pairs) return;
          const std::int64_t b = g / di, c = g - b * di;
          for (std::int64_t t = 0; t < L; ++t) {
            float acc = flush(cb[c]);
            for (std::int64_t k = 0; k < 4; ++k) {
              // Taps cover positions t−3 to t, so no output depends on a later input. Negative
              // positions come from the carried window: at t=1 they are −2, −1, 0 and 1, and the
              // first two read slots 2 and 3. The earliest reach, −3 at t=0, reads slot 1.
              const std::int64_t sp = t - 3 + k;
              const float in = sp >= 0 ? xz[(b * L + sp) * 2 * di + c] : win[g * 4 + sp + 4];
              // The sum starts from the bias and adds taps oldest first, each with a single
              // rounding; reordering them would change the bits.
              acc = flush(std::fma(flush(in), flush(cw[c * 4 + k]), acc));
            }
            pre[(b * L + t) * di + c] = acc;
            post[(b * L + t) * di + c] = mamba::checks::silu(acc);
          }
        },
        grid_of(pairs));
    host_launch(
        [&](std::int64_t g) {
          if (g >= pairs) return;
          const std::int64_t b = g / di, c = g - b * di;
          for (std::int64_t k = 0; k < 4; ++k) {
            // The new window is the last four inputs of old window plus new rows. With L=1, slots
            // 0 to 2 take old slots 1 to 3 and slot 3 takes the new input; from L=4 on, the old
            // window is not used.
            const std::int64_t sp = L - 4 + k;
            nwin[g * 4 + k] = sp >= 0 ? xz[(b * L + sp) * 2 * di + c] : win[g * 4 + L + k];
          }
        },
        grid_of(pairs));
  }
  trace.record_device(ctx, prefix + ".conv.out", s.conv_out, M * di);
  trace.record_device(ctx, prefix + ".silu.out", s.u, M * di);
  trace.record_device(ctx, prefix + ".conv.window", s.conv_window, B * di * 4);
  // The window is built in a separate stage buffer and copied over only now, because both launches
  // above still read the old one.
  ctx.enqueue_copy(state.conv_win, device_shim::create_sub_buffer(s.conv_window, 0, B * di * 4));
  identical_gemm_into(ctx, s.x_proj_out, s.u, w.x_proj_weight, M, r + 32, di, 1);
  trace.record_device(ctx, prefix + ".x_proj.out", s.x_proj_out, M * (r + 32));
  {
    const float* xp = s.x_proj_out.data();
    float *dt = s.dt_in.data(), *bm = s.ssm_B.data(), *cm = s.ssm_C.data();
    host_launch(
        [&](std::int64_t m) {
          if (m >= M) return;
          // A row is laid out as r step-size inputs, then 16 values for ssm_B and 16 for ssm_C.
          // With r=2 these are columns 0–1, 2–17 and 18–33.
          const float* row = xp + m * (r + 32);
          for (std::int64_t j = 0; j < r; ++j) dt[m * r + j] = row[j];
          for (std::int64_t j = 0; j < 16; ++j) {
            bm[m * 16 + j] = row[r + j];
            cm[m * 16 + j] = row[r + 16 + j];
          }
        },
        grid_of(M));
  }
  // This product leaves the bias out; mamba_selective_scan adds it just before the softplus.
  identical_gemm_into(ctx, s.dt_raw, s.dt_in, w.dt_proj_weight, M, di, r, 1);
  trace.record_device(ctx, prefix + ".dt_proj.out", s.dt_raw, M * di);
  mamba_selective_scan(ctx, s, state, w, B, L, trace, prefix);
  // The stage keeps its own copy, so a later call that advances state.h does not alter this
  // forward's record.
  ctx.enqueue_copy(s.h_last, device_shim::create_sub_buffer(state.h, 0, B * di * 16));
  identical_gemm_into(ctx, s.out_proj_out, s.gate_out, w.out_proj_weight, M, dm, di, 1);
  trace.record_device(ctx, prefix + ".out_proj.out", s.out_proj_out, M * dm);
}

void mamba_block_forward(const DeviceContext& ctx, MambaDeviceStages& s, MambaDeviceState& state,
                         MambaDeviceWeights& w, const DeviceBuffer& x, std::int64_t B, std::int64_t L,
                         const IdentityTrace& trace, const std::string& prefix) {
  if (B <= 0 || L <= 0)
    throw Refusal("mamba_block_forward: B and L must be positive, got B=" + num(B) + " L=" + num(L));
  // B and L are compared separately because equal products are not enough: stages for B=2, L=6
  // have the same 12 rows as a call with B=3, L=4, but their conv_window has room for two
  // sequences only. The cells write through raw pointers, so this check keeps them in range.
  if (s.B != B || s.L != L)
    throw Refusal("mamba_block_forward: stages were built for B=" + num(s.B) + " L=" + num(s.L) +
                  " but the call is B=" + num(B) + " L=" + num(L));
  if (state.B != B || state.d_inner != s.d_inner)
    throw Refusal("mamba_block_forward: the state's shape is not the call's (state B=" + num(state.B) +
                  " d_inner=" + num(state.d_inner) + ")");
  if (w.d_model != s.d_model) throw Refusal("mamba_block_forward: the weights' d_model is not the stages'");
  mamba_refuse_bad_inputs(ctx, w, x, state, B, L);
  const std::int64_t M = B * L, dm = s.d_model;
  trace.record_device(ctx, prefix + ".input.x", x, M * dm);
  mamba_rms_norm(ctx, s.norm_sumsq, s.norm_out, x, w.norm_weight, M, dm);
  trace.record_device(ctx, prefix + ".norm.sumsq", s.norm_sumsq, M);
  trace.record_device(ctx, prefix + ".norm.out", s.norm_out, M * dm);
  mamba_mixer_forward(ctx, s, state, w, B, L, trace, prefix);
  {
    const float *px = x.data(), *po = s.out_proj_out.data();
    float* res = s.residual_out.data();
    host_launch(
        [&](std::int64_t i) {
          // Adds the block's original input, not the normalised one that went through the mixer.
          if (i < M * dm) res[i] = flush(flush(px[i]) + flush(po[i]));
        },
        grid_of(M * dm));
  }
  trace.record_device(ctx, prefix + ".residual.out", s.residual_out, M * dm);
}

}  // namespace deruzo::mamba::host::gen::modeling_mamba
