#include "mamba/host/gen/mamba3.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/gen/mamba3_transfer.hpp"

namespace deruzo::mamba::host::gen::mamba3 {

namespace {

using deruzo::flush;
using I = std::int64_t;
using mamba3_transfer::m3_upload;

DeviceBuffer zeroed(I count) {
  DeviceBuffer b(std::max<I>(count, 1));
  b.fill(0.0f);
  return b;
}

I chunks_of(I T) { return std::max<I>(1, (T + 63) / 64); }

// Keys of the float32 total order (−0 below +0), compared as unsigned integers.
std::uint32_t order_key(float v) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

}  // namespace

Mamba3DeviceWeights::Mamba3DeviceWeights(const DeviceContext& ctx, const checks::Mamba3Weights& w)
    : dims(w.dims), norm_weight(m3_upload(ctx, w.norm_weight)), in_proj_weight(m3_upload(ctx, w.in_proj_weight)),
      dt_bias(m3_upload(ctx, w.dt_bias)), B_norm_weight(m3_upload(ctx, w.B_norm_weight)),
      C_norm_weight(m3_upload(ctx, w.C_norm_weight)), B_bias(m3_upload(ctx, w.B_bias)),
      C_bias(m3_upload(ctx, w.C_bias)), D(m3_upload(ctx, w.D)), out_proj_weight(m3_upload(ctx, w.out_proj_weight)) {}

Mamba3DeviceState::Mamba3DeviceState(std::int64_t B_, const Mamba3Dims& d)
    : B(B_), dims(d), theta(zeroed(B_ * d.nheads * 32)), h(zeroed(B_ * d.nheads * 8192)),
      buf_qrot(zeroed(B_ * d.nheads * 8192)), buf_krot(zeroed(B_ * d.nheads * 8192)),
      buf_v(zeroed(B_ * d.nheads * 4096)), buf_dt(zeroed(B_ * d.nheads * 64)), buf_sig(zeroed(B_ * d.nheads * 64)),
      buf_adt(zeroed(B_ * d.nheads * 64)), input_k(zeroed(B_ * d.nheads * 128)), input_v(zeroed(B_ * d.nheads * 64)) {}

Mamba3DeviceStages::Mamba3DeviceStages(std::int64_t B_, std::int64_t L_, std::int64_t q0_, const Mamba3Dims& d)
    : B(B_), L(L_), q0(q0_), T(q0_ + L_), nchunks(chunks_of(q0_ + L_)), dims(d),
      norm_sumsq(zeroed(B_ * L_)), norm_out(zeroed(B_ * L_ * d.d_model)),
      in_proj_out(zeroed(B_ * L_ * d.in_proj_width())), A_out(zeroed(B_ * L_ * d.nheads)),
      dt_out(zeroed(B_ * L_ * d.nheads)), adt_ext(zeroed(B_ * T * d.nheads)), sigma_ext(zeroed(B_ * T * d.nheads)),
      dt_ext(zeroed(B_ * T * d.nheads)), alpha(zeroed(B_ * T * d.nheads)), beta(zeroed(B_ * T * d.nheads)),
      gamma(zeroed(B_ * T * d.nheads)), bn(zeroed(B_ * L_ * 128)), cn(zeroed(B_ * L_ * 128)),
      angles(zeroed(B_ * L_ * d.nheads * 32)), qrot_ext(zeroed(B_ * T * d.nheads * 128)),
      krot_ext(zeroed(B_ * T * d.nheads * 128)), qkdot(zeroed(B_ * L_ * d.nheads)),
      kscaled(zeroed(B_ * T * d.nheads * 128)), v_ext(zeroed(B_ * T * d.nheads * 64)),
      dacs(zeroed(B_ * d.nheads * nchunks * 64)), seg_l(zeroed(B_ * nchunks * d.nheads * 4096)),
      scores(zeroed(B_ * nchunks * d.nheads * 4096)), chunk_states(zeroed(B_ * nchunks * d.nheads * 8192)),
      yintra(zeroed(B_ * L_ * d.nheads * 64)), ystate(zeroed(B_ * L_ * d.nheads * 64)),
      y(zeroed(B_ * L_ * d.nheads * 64)), gated(zeroed(B_ * L_ * d.nheads * 64)),
      out_proj_out(zeroed(B_ * L_ * d.d_model)), residual_out(zeroed(B_ * L_ * d.d_model)),
      h_last(zeroed(B_ * d.nheads * 8192)), k_last(zeroed(B_ * d.nheads * 128)), v_last(zeroed(B_ * d.nheads * 64)),
      theta_last(zeroed(B_ * d.nheads * 32)) {}

void mamba3_refuse_bad_inputs(const DeviceContext&, const Mamba3DeviceWeights& w, const DeviceBuffer& x,
                              const Mamba3DeviceState& st, std::int64_t B, std::int64_t L) {
  // A view scans in place: same index and text as a downloaded copy, without the copy.
  auto scan = [](const char* name, const DeviceBuffer& buf, I n) {
    const DeviceBuffer view = device_shim::create_sub_buffer(buf, 0, n);
    if (n == 0) return;
    checks::refuse_nonfinite(name, std::span<const float>(view.data(), static_cast<std::size_t>(n)));
  };
  const I dm = w.dims.d_model, di = w.dims.d_inner, H = w.dims.nheads;
  scan("x", x, dm * B * L);
  scan("norm.weight", w.norm_weight, dm);
  scan("in_proj.weight", w.in_proj_weight, (3 * H + 2 * di + 288) * dm);
  scan("dt_bias", w.dt_bias, H);
  scan("B_norm.weight", w.B_norm_weight, 128);
  scan("C_norm.weight", w.C_norm_weight, 128);
  scan("B_bias", w.B_bias, H * 128);
  scan("C_bias", w.C_bias, H * 128);
  scan("D", w.D, H);
  scan("out_proj.weight", w.out_proj_weight, dm * di);
  scan("state.theta", st.theta, B * H * 32);
  scan("state.h", st.h, B * H * 8192);
  scan("state.buf_qrot", st.buf_qrot, B * H * 8192);
  scan("state.buf_krot", st.buf_krot, B * H * 8192);
  scan("state.buf_v", st.buf_v, B * H * 4096);
  scan("state.buf_dt", st.buf_dt, B * H * 64);
  scan("state.buf_sig", st.buf_sig, B * H * 64);
  scan("state.buf_adt", st.buf_adt, B * H * 64);
  if (st.pending) {
    scan("input_states.k", st.input_k, B * H * 128);
    scan("input_states.v", st.input_v, B * H * 64);
  }
}

std::vector<float> _work_slice_rows(std::span<const float> values, std::int64_t nb, std::int64_t rows,
                                    std::int64_t skip, std::int64_t width) {
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(nb * rows * width));
  for (I i = 0; i < nb; ++i) {
    const auto first = values.begin() + (i * (skip + rows) + skip) * width;
    out.insert(out.end(), first, first + rows * width);
  }
  return out;
}

void _record_work_slice(const DeviceContext& ctx, const identity_trace::IdentityTrace& trace, const std::string& tag,
                        const DeviceBuffer& buf, std::int64_t nb, std::int64_t rows, std::int64_t skip,
                        std::int64_t width) {
  if (!trace.enabled) return;
  const std::vector<float> all = mamba3_transfer::m3_download(ctx, buf, nb * (skip + rows) * width);
  trace.record_list_f32(tag, _work_slice_rows(all, nb, rows, skip, width));
}

void m3_a_dt_kernel(std::int64_t gid, float* A, float* dt, const float* in_proj_out, const float* dt_bias,
                    std::int32_t n, std::int32_t nheads, std::int32_t row_stride, std::int32_t dt_col,
                    std::int32_t a_col, float a_lo, float a_hi) {
  if (gid >= n) return;
  const I r = gid / nheads, h = gid - r * nheads;
  const float* row = in_proj_out + r * row_stride;

  const float a = flush(row[a_col + h]);
  const float m = a >= 0.0f ? flush(a + 1.0f) : flush(1.0f / flush(1.0f - a));
  const float v = -m;
  const float u = order_key(a_lo) > order_key(v) ? a_lo : v;
  float w = order_key(a_hi) < order_key(u) ? a_hi : u;
  if (std::isnan(a_lo) || std::isnan(v) || std::isnan(a_hi)) w = std::bit_cast<float>(0x7fc00000u);
  A[gid] = flush(w);

  const float x = flush(flush(row[dt_col + h]) + flush(dt_bias[h]));
  dt[gid] = x <= 20.0f ? flush(deruzo::checks::numerics::portable_log1pf(deruzo::checks::numerics::portable_expf(x)))
                       : x;
}

}  // namespace deruzo::mamba::host::gen::mamba3
