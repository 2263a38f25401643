/*
 * Runs one Mamba-2 block over B sequences of L new rows and carries the state on to the next call.
 * The forward pass first refuses bad shapes and inputs, then launches the small cell functions
 * stage after stage, each reading arrays that earlier stages filled. Rows of an unfinished 256-row
 * chunk stay in the state and are put in front of the new rows, so the scan sees buf_len + L rows
 * while the convolution, gate and projections see L. The carried window and row buffers are
 * overwritten only once the stages that read them are done.
 */
#include "mamba/host/gen/mamba2.hpp"

#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "common/refusal.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba/host/gen/ssd_minimal.hpp"

namespace deruzo::mamba::host::gen::mamba2 {

namespace {
using deruzo::flush;
using I = std::int64_t;
}  // namespace

// Each scan checks a length as well: create_sub_buffer refuses a buffer shorter than n, which
// matters because the cells below index raw pointers. With skip_weight_scan set, the weights get
// neither check here.
void mamba2_refuse_bad_inputs(const DeviceContext&, const Mamba2DeviceWeights& w, const DeviceBuffer& x,
                              const Mamba2DeviceState& st, std::int64_t B, std::int64_t L) {
  // A view scans in place: same index and text as a downloaded copy, without the copy.
  auto scan = [](const char* name, const DeviceBuffer& buf, std::int64_t n) {
    // Zero values need no view; a negative n goes on and is refused by create_sub_buffer.
    if (n == 0) return;
    const DeviceBuffer view = device_shim::create_sub_buffer(buf, 0, n);
    mamba::checks::refuse_nonfinite(name, std::span<const float>(view.data(), static_cast<std::size_t>(n)));
  };
  const I dm = w.d_model, di = w.d_inner, nh = w.nheads, cd = di + 256;
  scan("x", x, B * L * dm);
  if (!w.skip_weight_scan) {
    scan("norm.weight", w.norm_weight, dm);
    scan("in_proj.weight", w.in_proj_weight, (2 * di + 256 + nh) * dm);
    scan("conv1d.weight", w.conv1d_weight, 4 * cd);
    scan("conv1d.bias", w.conv1d_bias, cd);
    scan("dt_bias", w.dt_bias, nh);
    scan("A_log", w.A_log, nh);
    scan("D", w.D, nh);
    scan("norm_gated.weight", w.norm_gated_weight, di);
    scan("out_proj.weight", w.out_proj_weight, dm * di);
  }
  scan("state.conv_win", st.conv_win, 4 * cd * B);
  scan("state.h", st.h, B * nh * 8192);
  // The full capacity of 256 rows per sequence is scanned, so rows past buf_len have to hold
  // finite values too.
  scan("state.buf_xbc", st.buf_xbc, B * 256 * cd);
  scan("state.buf_dtraw", st.buf_dtraw, B * 256 * nh);
}

// Forms A = -exp(A_log) for each head. The launch grid is rounded up to blocks of 128, so 24 heads
// launch 128 cells and the last 104 must return before touching memory; the other cells carry the
// same kind of guard.
void m2_a_cell(std::int64_t gid, float* out, const float* a_log, std::int32_t n) {
  if (gid >= n) return;
  out[gid] = -flush(deruzo::checks::numerics::portable_expf(flush(a_log[gid])));
}

// Causal convolution, four taps per channel: one cell does a whole channel of one sequence, so
// cells write disjoint columns and need no order among them.
void m2_conv_kernel(std::int64_t gid, float* conv_out, float* silu_out, const float* in_proj_out, const float* weight,
                    const float* bias, const float* conv_win, std::int32_t B, std::int32_t L, std::int32_t x_col,
                    std::int32_t conv_dim, std::int32_t row_stride) {
  // Widened to 64 bits before any product, since B·cd or a row index times the stride could
  // overflow in 32.
  const I cd = conv_dim, rs = row_stride, l = L;
  if (gid >= static_cast<I>(B) * cd) return;
  const I b = cd == 0 ? 0 : gid / cd, ch = gid - b * cd;
  for (I t = 0; t < l; ++t) {
    // The sum starts from the bias and runs from the oldest tap to the newest. Each fused step is
    // rounded and flushed, so another order could change the bits.
    float acc = flush(bias[ch]);
    for (I k = 0; k < 4; ++k) {
      const I u = t + k - 3;
      // Taps before the call's first row come from the carried window, whose slot 3 is the newest
      // old row, hence slot u + 4 = 1 + t + k. At t = 0, taps 0 to 2 read slots 1 to 3 and tap 3
      // reads new row 0.
      const float v = u >= 0 ? in_proj_out[(b * l + u) * rs + x_col + ch] : conv_win[(b * cd + ch) * 4 + 1 + t + k];
      acc = flush(std::fma(flush(v), flush(weight[ch * 4 + k]), acc));
    }
    conv_out[(b * l + t) * cd + ch] = acc;
    silu_out[(b * l + t) * cd + ch] = flush(mamba::checks::silu(acc));
  }
}

// Forms the next window, the last four inputs of each channel, in a separate array: shifting in
// place would overwrite slots that cells running in parallel still read.
void m2_window_cell(std::int64_t gid, float* conv_window, const float* in_proj_out, const float* conv_win,
                    std::int32_t B, std::int32_t L, std::int32_t x_col, std::int32_t conv_dim,
                    std::int32_t row_stride) {
  const I cd = conv_dim;
  if (gid >= 4 * static_cast<I>(B) * cd) return;
  const I j = gid % 4, pair = gid / 4, b = pair / cd, ch = pair - b * cd;
  const I u = static_cast<I>(L) - 4 + j;
  // With L = 1, slots 0 to 2 take old slots 1 to 3 and slot 3 takes new row 0. From L = 4 on the
  // old window is not read.
  conv_window[gid] = u < 0 ? conv_win[(b * cd + ch) * 4 + j + L]
                           : in_proj_out[(b * static_cast<I>(L) + u) * row_stride + x_col + ch];
}

// Joins buffered and new rows into q0 + L rows per sequence. The strides differ: the buffer has
// cap rows per sequence whatever q0 is, silu_out has L. With q0 = 3, joined row 5 is new row 2.
void m2_xbc_rows_cell(std::int64_t gid, float* xbc, const float* buf_xbc, const float* silu_out, std::int32_t B,
                      std::int32_t L, std::int32_t q0, std::int32_t conv_dim, std::int32_t cap) {
  const I cd = conv_dim, S = static_cast<I>(q0) + L;
  if (gid >= static_cast<I>(B) * S * cd) return;
  const I row = gid / cd, ch = gid - row * cd, b = row / S, t = row - b * S;
  xbc[gid] = t < q0 ? buf_xbc[(b * cap + t) * cd + ch] : silu_out[(b * L + t - q0) * cd + ch];
}

// The same join for the step inputs. They are buffered raw, not as finished step sizes, so
// m2_dt_kernel treats old and new rows alike.
void m2_dt_raw_rows_cell(std::int64_t gid, float* dt_raw, const float* buf_dtraw, const float* in_proj_out,
                         std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t nheads, std::int32_t d_inner,
                         std::int32_t conv_dim, std::int32_t row_stride, std::int32_t cap) {
  const I nh = nheads, S = static_cast<I>(q0) + L;
  if (gid >= static_cast<I>(B) * S * nh) return;
  const I row = gid / nh, h = gid - row * nh, b = row / S, t = row - b * S;
  // The step columns come last in an in_proj row, after d_inner gate columns and conv_dim
  // convolution columns.
  dt_raw[gid] = t < q0 ? buf_dtraw[(b * cap + t) * nh + h]
                       : in_proj_out[(b * L + t - q0) * static_cast<I>(row_stride) + d_inner + conv_dim + h];
}

void m2_dt_kernel(std::int64_t gid, float* dt, const float* dt_raw, const float* dt_bias, std::int32_t n,
                  std::int32_t nheads, float dt_lo, float dt_hi) {
  if (gid >= n) return;
  // Heads vary fastest in dt_raw, so the remainder picks the head's bias for any sequence and row.
  dt[gid] = mamba::checks::mamba2_step_size(dt_raw[gid], dt_bias[gid % nheads], flush(dt_lo), flush(dt_hi));
}

// Keeps the last q0n rows of each sequence for the next call, placed from buffer row 0. With S =
// 260 and q0n = 4, rows 256 to 259 become buffer rows 0 to 3.
void m2_open_chunk_cell(std::int64_t gid, float* buf_xbc, float* buf_dtraw, const float* xbc, const float* dt_raw,
                        std::int32_t B, std::int32_t S, std::int32_t q0n, std::int32_t conv_dim, std::int32_t nheads,
                        std::int32_t cap) {
  const I w = static_cast<I>(conv_dim) + nheads;
  if (gid >= static_cast<I>(B) * q0n * w) return;
  const I row = gid / w, c = gid - row * w, b = row / q0n, t = row - b * q0n;
  const I r = b * S + S - q0n + t;
  // One launch fills both buffers: a row counts as conv_dim + nheads columns, and the column
  // decides which array gets the value.
  if (c < conv_dim) buf_xbc[(b * cap + t) * conv_dim + c] = xbc[r * conv_dim + c];
  else buf_dtraw[(b * cap + t) * nheads + (c - conv_dim)] = dt_raw[r * nheads + (c - conv_dim)];
}

// Adds D times the convolved input to the scan's output. y begins each sequence with the q0
// buffered rows, which are stepped over; silu_out holds the new rows alone and is indexed by row
// directly.
void m2_skip_kernel(std::int64_t gid, float* skip_out, const float* y, const float* silu_out, const float* D,
                    std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t nheads, std::int32_t conv_dim) {
  // Each head owns 64 columns, so column 130 is position 2 of head 2. The launch covers d_inner
  // columns a row, which therefore has to equal 64·nheads.
  const I width = 64 * static_cast<I>(nheads);
  if (gid >= static_cast<I>(B) * L * width) return;
  const I row = gid / width, c = gid - row * width, b = row / L, t = row - b * L, h = c / 64, p = c % 64;
  const I S = static_cast<I>(q0) + L;
  const float x = silu_out[row * conv_dim + c];
  const float v = y[((b * S + q0 + t) * nheads + h) * 64 + p];
  skip_out[gid] = flush(flush(v) + flush(flush(x) * flush(D[h])));
}

// The gate input is the first d_inner columns of the same in_proj row, passed through silu here
// because the convolution stage leaves those columns alone.
void m2_gate_kernel(std::int64_t gid, float* gnorm_gate, const float* skip_out, const float* in_proj_out,
                    std::int32_t n, std::int32_t d_inner, std::int32_t row_stride) {
  if (gid >= n) return;
  const I row = gid / d_inner, col = gid - row * d_inner;
  const float z = flush(in_proj_out[row * row_stride + col]);
  gnorm_gate[gid] = flush(flush(skip_out[gid]) * flush(mamba::checks::silu(z)));
}

// The x added here is the block's input before normalisation.
void m2_residual_cell(std::int64_t gid, float* out, const float* x, const float* out_proj_out, std::int32_t n) {
  if (gid >= n) return;
  out[gid] = flush(flush(x[gid]) + flush(out_proj_out[gid]));
}

// Sizes every stage buffer for one B, L and q0. nc is T / 256 rounded up and at least 1: T = 256
// gives 1 chunk, T = 260 gives 2, and the per-chunk buffers then have room for 512 rows. Later
// initialisers use T and nc, so the class must declare these two before the buffers.
Mamba2DeviceStages::Mamba2DeviceStages(std::int64_t B_, std::int64_t L_, std::int64_t q0_, std::int64_t dm,
                                       std::int64_t di, std::int64_t nh)
    : B(B_), L(L_), q0(q0_), T(q0_ + L_), nc(q0_ + L_ + 255 < 256 ? 1 : (q0_ + L_ + 255) / 256), d_model(dm),
      d_inner(di), nheads(nh),
      norm_sumsq(modeling_mamba::zeros(B_ * L_)), norm_out(modeling_mamba::zeros(B_ * L_ * dm)),
      in_proj_out(modeling_mamba::zeros(B_ * L_ * (2 * di + 256 + nh))), A(modeling_mamba::zeros(nh)),
      conv_out(modeling_mamba::zeros(B_ * L_ * (di + 256))), silu_out(modeling_mamba::zeros(B_ * L_ * (di + 256))),
      conv_window(modeling_mamba::zeros(B_ * (di + 256) * 4)), dt_raw(modeling_mamba::zeros(B_ * T * nh)),
      dt(modeling_mamba::zeros(B_ * T * nh)), xbc(modeling_mamba::zeros(B_ * T * (di + 256))),
      xd(modeling_mamba::zeros(B_ * T * di)), adt(modeling_mamba::zeros(B_ * T * nh)),
      dacs(modeling_mamba::zeros(B_ * nh * nc * 256)), seg_L(modeling_mamba::zeros(B_ * nc * nh * 65536)),
      cb_G(modeling_mamba::zeros(B_ * nc * 65536)), ydiag(modeling_mamba::zeros(B_ * T * di)),
      decay_states(modeling_mamba::zeros(B_ * nh * nc * 256)), cstate(modeling_mamba::zeros(B_ * nc * nh * 8192)),
      pass_states(modeling_mamba::zeros(B_ * nc * nh * 8192)), yoff(modeling_mamba::zeros(B_ * T * di)),
      y(modeling_mamba::zeros(B_ * T * di)), h_last(modeling_mamba::zeros(B_ * nh * 8192)),
      skip_out(modeling_mamba::zeros(B_ * L_ * di)), gnorm_gate(modeling_mamba::zeros(B_ * L_ * di)),
      gnorm_sumsq(modeling_mamba::zeros(B_ * L_)), gnorm_out(modeling_mamba::zeros(B_ * L_ * di)),
      out_proj_out(modeling_mamba::zeros(B_ * L_ * dm)), residual_out(modeling_mamba::zeros(B_ * L_ * dm)) {}

void _record_work_slice(const DeviceContext&, const identity_trace::IdentityTrace&, const std::string&,
                        const DeviceBuffer&, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
  // Every trace of this build is switched off: nothing is read or emitted.
}

// Advances st by L rows and leaves the block's output in s.residual_out. The stage order is fixed
// by the data: each launch reads what earlier ones wrote.
void mamba2_block_forward(const DeviceContext& ctx, Mamba2DeviceStages& s, Mamba2DeviceState& st,
                          const Mamba2DeviceWeights& w, const DeviceBuffer& x, std::int64_t B, std::int64_t L,
                          float dt_lo, float dt_hi, const identity_trace::IdentityTrace& trace,
                          const std::string& prefix) {
  auto num = [](I v) { return std::to_string(v); };
  if (B < 1 || L < 1)
    throw Refusal("mamba2_block_forward: B and L must be positive, got B=" + num(B) + " L=" + num(L));
  // The buffers were sized with q0, so a record fits only while buf_len equals it. After a call
  // with L = 1 buf_len has moved, and the next call needs stages built for the new value.
  if (s.B != B || s.L != L || s.q0 != st.buf_len)
    throw Refusal("mamba2_block_forward: stages were built for B=" + num(s.B) + " L=" + num(s.L) + " q0=" +
                  num(s.q0) + " but the call is B=" + num(B) + " L=" + num(L) + " q0=" + num(st.buf_len));
  if (st.B != B || st.d_model != s.d_model) throw Refusal("mamba2_block_forward: the state's shape is not the call's");
  if (w.d_model != st.d_model) throw Refusal("mamba2_block_forward: the weights' d_model is not the stages'");
  // Comes after the shape checks and before the first launch, so a call refused up to here leaves
  // the state as it was.
  mamba2_refuse_bad_inputs(ctx, w, x, st, B, L);
  using device_shim::grid_of;
  using device_shim::host_launch;
  // rs is the width of an in_proj row: di gate, cd convolution and H step columns. With di = 1536
  // and H = 24 that is 1536 + 1792 + 24 = 3352.
  const I dm = s.d_model, di = s.d_inner, H = s.nheads, cd = di + 256, rs = 2 * di + 256 + H, BL = B * L;
  const I q0 = st.buf_len, T = q0 + L;
  trace.record_device(ctx, prefix + ".input.x", x, BL * dm);
  modeling_mamba::mamba_rms_norm(ctx, s.norm_sumsq, s.norm_out, x, w.norm_weight, BL, dm);
  // Op 1 reads the weight as rs stored rows of dm values, one row per output column.
  device_shim::identical_gemm_into(ctx, s.in_proj_out, s.norm_out, w.in_proj_weight, BL, rs, dm, 1);
  host_launch([&](I g) { m2_a_cell(g, s.A.data(), w.A_log.data(), static_cast<std::int32_t>(H)); }, grid_of(H));
  host_launch(
      [&](I g) {
        m2_conv_kernel(g, s.conv_out.data(), s.silu_out.data(), s.in_proj_out.data(), w.conv1d_weight.data(),
                       w.conv1d_bias.data(), st.conv_win.data(), static_cast<std::int32_t>(B),
                       static_cast<std::int32_t>(L), static_cast<std::int32_t>(di), static_cast<std::int32_t>(cd),
                       static_cast<std::int32_t>(rs));
      },
      grid_of(B * cd));
  host_launch(
      [&](I g) {
        m2_window_cell(g, s.conv_window.data(), s.in_proj_out.data(), st.conv_win.data(), static_cast<std::int32_t>(B),
                       static_cast<std::int32_t>(L), static_cast<std::int32_t>(di), static_cast<std::int32_t>(cd),
                       static_cast<std::int32_t>(rs));
      },
      grid_of(B * cd * 4));
  // Must follow both launches above, which still read the old window.
  ctx.enqueue_copy(st.conv_win, device_shim::create_sub_buffer(s.conv_window, 0, B * cd * 4));
  host_launch(
      [&](I g) {
        m2_xbc_rows_cell(g, s.xbc.data(), st.buf_xbc.data(), s.silu_out.data(), static_cast<std::int32_t>(B),
                         static_cast<std::int32_t>(L), static_cast<std::int32_t>(q0), static_cast<std::int32_t>(cd), 256);
      },
      grid_of(B * T * cd));
  host_launch(
      [&](I g) {
        m2_dt_raw_rows_cell(g, s.dt_raw.data(), st.buf_dtraw.data(), s.in_proj_out.data(), static_cast<std::int32_t>(B),
                            static_cast<std::int32_t>(L), static_cast<std::int32_t>(q0), static_cast<std::int32_t>(H),
                            static_cast<std::int32_t>(di), static_cast<std::int32_t>(cd), static_cast<std::int32_t>(rs),
                            256);
      },
      grid_of(B * T * H));
  host_launch(
      [&](I g) {
        m2_dt_kernel(g, s.dt.data(), s.dt_raw.data(), w.dt_bias.data(), static_cast<std::int32_t>(B * T * H),
                     static_cast<std::int32_t>(H), dt_lo, dt_hi);
      },
      grid_of(B * T * H));
  // The scan runs over all T rows, the buffered ones again, so st.h has to stand for the state
  // before the first buffered row, not after it.
  ssd_minimal::ssd_forward(ctx, s.xd, s.adt, s.dacs, s.seg_L, s.cb_G, s.ydiag, s.decay_states, s.cstate,
                           s.pass_states, s.yoff, s.y, s.h_last, s.xbc, s.dt, s.A, st.h, B, T, di, cd, H);
  const I rem = T % 256;
  // Overwrites the buffers that the two joining launches read, so it has to come after them. When
  // T is a multiple of 256 nothing is kept: the old rows stay in place, but buf_len 0 means the
  // next call does not join them.
  if (rem > 0) {
    host_launch(
        [&](I g) {
          m2_open_chunk_cell(g, st.buf_xbc.data(), st.buf_dtraw.data(), s.xbc.data(), s.dt_raw.data(),
                             static_cast<std::int32_t>(B), static_cast<std::int32_t>(T), static_cast<std::int32_t>(rem),
                             static_cast<std::int32_t>(cd), static_cast<std::int32_t>(H), 256);
        },
        grid_of(B * rem * (cd + H)));
  }
  // From here on the work covers just the L new rows; outputs for buffered rows are dropped.
  host_launch(
      [&](I g) {
        m2_skip_kernel(g, s.skip_out.data(), s.y.data(), s.silu_out.data(), w.D.data(), static_cast<std::int32_t>(B),
                       static_cast<std::int32_t>(L), static_cast<std::int32_t>(q0), static_cast<std::int32_t>(H),
                       static_cast<std::int32_t>(cd));
      },
      grid_of(BL * di));
  host_launch(
      [&](I g) {
        m2_gate_kernel(g, s.gnorm_gate.data(), s.skip_out.data(), s.in_proj_out.data(),
                       static_cast<std::int32_t>(BL * di), static_cast<std::int32_t>(di), static_cast<std::int32_t>(rs));
      },
      grid_of(BL * di));
  modeling_mamba::mamba_rms_norm(ctx, s.gnorm_sumsq, s.gnorm_out, s.gnorm_gate, w.norm_gated_weight, BL, di);
  device_shim::identical_gemm_into(ctx, s.out_proj_out, s.gnorm_out, w.out_proj_weight, BL, dm, di, 1);
  host_launch(
      [&](I g) {
        m2_residual_cell(g, s.residual_out.data(), x.data(), s.out_proj_out.data(), static_cast<std::int32_t>(BL * dm));
      },
      grid_of(BL * dm));
  // Sets how many rows the next call joins in front: q0 = 250 with L = 10 gives T = 260 and leaves
  // 4.
  st.buf_len = rem;
}

}  // namespace deruzo::mamba::host::gen::mamba2
