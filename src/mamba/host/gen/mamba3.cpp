/*
 * Runs one block over B sequences of L new rows and carries an open chunk of up to 64 rows from
 * call to call. The input is checked, normalised and projected; per-cell kernels then split the
 * projection row into its parts, and the carried rows are copied in front of the new ones to form
 * a working sequence of T = q0 + L rows. m3_siso_forward works on that sequence, after which the
 * rows of its last chunk go back into the state and the gated output is projected and added to the
 * input. The stage record must be built for the state's current buf_len, and the steps share its
 * buffers, so their order matters.
 */
#include "mamba/host/gen/mamba3.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "runtime/runtime.hpp"
#include "mamba/host/gen/mamba3_siso.hpp"
#include "mamba/host/gen/mamba3_transfer.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"

namespace deruzo::mamba::host::gen::mamba3 {

namespace {

using deruzo::flush;
using I = std::int64_t;
using mamba3_transfer::m3_upload;

// The floor of one element means a zero count still gives a real buffer, which matches the minimum
// length that the forward's record check demands.
DeviceBuffer zeroed(I count) {
  DeviceBuffer b(std::max<I>(count, 1));
  b.fill(0.0f);
  return b;
}

// Rounds up to whole 64-row chunks with a floor of one: T = 64 gives 1, T = 65 gives 2 and T = 0
// gives 1.
I chunks_of(I T) { return std::max<I>(1, (T + 63) / 64); }

// Keys of the float32 total order (−0 below +0), compared as unsigned integers.
std::uint32_t order_key(float v) {
  // Setting the sign bit lifts non-negative values above all negative ones, and inverting a
  // negative reverses its order, since a larger magnitude must sort lower. So −0 (0x80000000)
  // becomes 0x7fffffff, just below +0 at 0x80000000, and −1 (0xbf800000) becomes 0x407fffff.
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

}  // namespace

Mamba3DeviceWeights::Mamba3DeviceWeights(const DeviceContext& ctx, const checks::Mamba3Weights& w)
    : dims(w.dims), norm_weight(m3_upload(ctx, w.norm_weight)), in_proj_weight(m3_upload(ctx, w.in_proj_weight)),
      dt_bias(m3_upload(ctx, w.dt_bias)), B_norm_weight(m3_upload(ctx, w.B_norm_weight)),
      C_norm_weight(m3_upload(ctx, w.C_norm_weight)), B_bias(m3_upload(ctx, w.B_bias)),
      C_bias(m3_upload(ctx, w.C_bias)), D(m3_upload(ctx, w.D)), out_proj_weight(m3_upload(ctx, w.out_proj_weight)) {}

// Row buffers are sized for the full 64-row chunk whatever buf_len is, so the state never has to
// be resized between calls: 8192 is 64 rows of 128 values and 4096 is 64 rows of 64.
Mamba3DeviceState::Mamba3DeviceState(std::int64_t B_, const Mamba3Dims& d)
    : B(B_), dims(d), theta(zeroed(B_ * d.nheads * 32)), h(zeroed(B_ * d.nheads * 8192)),
      buf_qrot(zeroed(B_ * d.nheads * 8192)), buf_krot(zeroed(B_ * d.nheads * 8192)),
      buf_v(zeroed(B_ * d.nheads * 4096)), buf_dt(zeroed(B_ * d.nheads * 64)), buf_sig(zeroed(B_ * d.nheads * 64)),
      buf_adt(zeroed(B_ * d.nheads * 64)), input_k(zeroed(B_ * d.nheads * 128)), input_v(zeroed(B_ * d.nheads * 64)) {}

// T and nchunks are read by the buffer initialisers below. This works because the struct declares
// them ahead of the buffers, and members are initialised in declaration order; moving them after
// the buffers would size those from indeterminate values.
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
    // Taking the view comes before the zero check, so the sub-buffer's own length check also
    // covers an empty count.
    const DeviceBuffer view = device_shim::create_sub_buffer(buf, 0, n);
    if (n == 0) return;
    checks::refuse_nonfinite(name, std::span<const float>(view.data(), static_cast<std::size_t>(n)));
  };
  const I dm = w.dims.d_model, di = w.dims.d_inner, H = w.dims.nheads;
  scan("x", x, dm * B * L);
  scan("norm.weight", w.norm_weight, dm);
  // The row width is the sum of the column blocks that the forward reads: 2·di, then 128 for B,
  // 128 for C, H for dt, H for A, H more and a final 32. With H = 2 and di = 128 that is 550.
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
  // The row buffers are scanned over all 64 rows, not just the first buf_len. Rows past buf_len
  // hold zeros or values left by an earlier call, and a NaN or infinity there refuses the call
  // too.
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
    // Skips the blocks before this one and then its own leading rows. With rows = 3, skip = 1 and
    // width = 2, block 1 starts at (1·4 + 1)·2 = 10 and contributes 6 values. The input must hold
    // nb·(skip + rows)·width values.
    const auto first = values.begin() + (i * (skip + rows) + skip) * width;
    out.insert(out.end(), first, first + rows * width);
  }
  return out;
}

// Downloads the whole working sequence, carried rows included, because the wanted rows of
// different sequences are not adjacent; _work_slice_rows then drops the first skip rows of each
// block.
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
  // Cells run row by row with the heads innermost, so gid is also the output index: with nheads =
  // 4, gid 9 is row 2, head 1.
  const I r = gid / nheads, h = gid - r * nheads;
  const float* row = in_proj_out + r * row_stride;

  const float a = flush(row[a_col + h]);
  // Both branches give 1 at a = 0 and keep m from going negative, so A is never positive: a = 3
  // gives m = 4 and A = −4, while a = −1 gives m = 1/2 and A = −0.5. A NaN fails the comparison
  // and stays NaN through the second branch.
  const float m = a >= 0.0f ? flush(a + 1.0f) : flush(1.0f / flush(1.0f - a));
  const float v = -m;
  // The clamp compares keys rather than floats, so −0 and +0 are distinct. With the forward's
  // bounds, minus infinity and about −1e-4, only the upper one can change a finite value: a =
  // −99999 gives v near −1e-5, which is pulled down to −1e-4.
  const float u = order_key(a_lo) > order_key(v) ? a_lo : v;
  float w = order_key(a_hi) < order_key(u) ? a_hi : u;
  // Keys also give NaNs a place in the order, so the clamp could replace one with a bound: a NaN
  // with its sign bit set sorts below minus infinity. This line overrides that and yields one
  // fixed NaN pattern.
  if (std::isnan(a_lo) || std::isnan(v) || std::isnan(a_hi)) w = std::bit_cast<float>(0x7fc00000u);
  A[gid] = flush(w);

  const float x = flush(flush(row[dt_col + h]) + flush(dt_bias[h]));
  dt[gid] = deruzo::checks::numerics::softplus(x);
}

namespace {

// Value k of a 323-value row record: its sequence, entry width and offset within the entry.
struct RecordSlot {
  int which;  // 0 q, 1 k, 2 v, 3 dt, 4 sigma, 5 A·dt
  I width, offset;
};
inline RecordSlot record_slot(I k) {
  if (k < 128) return {0, 128, k};
  if (k < 256) return {1, 128, k - 128};
  if (k < 320) return {2, 64, k - 256};
  // The three single values follow the vectors: k = 320, 321 and 322 map to sequences 3, 4 and 5.
  // The numbering must match the order of the dst and src arrays in both copy kernels.
  return {static_cast<int>(k - 317), 1, 0};
}

}  // namespace

void m3_bcnorm_kernel(std::int64_t gid, float* bn, float* cn, const float* in_proj_out, const float* B_weight,
                      const float* C_weight, std::int32_t rows, std::int32_t row_stride, std::int32_t b_col,
                      std::int32_t c_col, float eps) {
  if (gid >= rows) return;
  const float* X = in_proj_out + gid * row_stride;
  auto norm = [&](float* out, const float* weight, I col) {
    float s = 0.0f;
    // The sum runs strictly from left to right inside one cell, with a fused multiply-add and a
    // flush at each step. Splitting or reordering it could change the rounding and so the output
    // bits.
    for (I j = 0; j < 128; ++j) {
      const float x = flush(X[col + j]);
      s = flush(std::fma(x, x, s));
    }
    // The factor is exactly 1/128, turning the sum into a mean: 128 inputs of 2 give s = 512 and m
    // = 4, so rinv is close to 0.5. Adding eps afterwards keeps an all-zero block from dividing by
    // zero.
    const float m = flush(s * 0.0078125f);
    const float v = flush(eps + m);
    const float rinv = flush(1.0f / deruzo::checks::numerics::portable_sqrtf(v));
    for (I j = 0; j < 128; ++j) out[gid * 128 + j] = flush(flush(weight[j]) * flush(rinv * flush(X[col + j])));
  };
  norm(bn, B_weight, b_col);
  norm(cn, C_weight, c_col);
}

void m3_assemble_buf_kernel(std::int64_t gid, float* qrot_ext, float* krot_ext, float* v_ext, float* dt_ext,
                            float* sigma_ext, float* adt_ext, const float* buf_qrot, const float* buf_krot,
                            const float* buf_v, const float* buf_dt, const float* buf_sig, const float* buf_adt,
                            std::int32_t B, std::int32_t L, std::int32_t q0, std::int32_t nheads, std::int32_t cap) {
  const I R = I{nheads} * 323, N = I{q0} * R;
  // This guard also protects the division below: with q0 = 0, N is 0 and every cell returns here.
  if (gid >= I{B} * N) return;
  // Peels gid into sequence, row, head and value. With nheads = 2 and q0 = 3, R is 646 and N is
  // 1938, so gid 2500 is sequence 1, row 0, head 1, k = 239, which is entry 111 of the k vector.
  // Each gid has its own destination, so cells can run in any order.
  const I b = gid / N, e0 = gid - b * N, r = e0 / R, e1 = e0 - r * R, h = e1 / 323, k = e1 - h * 323;
  float* dst[] = {qrot_ext, krot_ext, v_ext, dt_ext, sigma_ext, adt_ext};
  const float* src[] = {buf_qrot, buf_krot, buf_v, buf_dt, buf_sig, buf_adt};
  const RecordSlot s = record_slot(k);
  // The two sides have different strides per sequence: the state always spaces sequences cap rows
  // apart, the working buffers q0 + L. In the example above with cap = 64 and L = 5, from is 64·2
  // + 1 = 129 and to is 8·2 + 1 = 17.
  const I from = (b * cap + r) * nheads + h, to = (b * (I{q0} + L) + r) * nheads + h;
  dst[s.which][to * s.width + s.offset] = src[s.which][from * s.width + s.offset];
}

void m3_buffer_update_kernel(std::int64_t gid, float* buf_qrot, float* buf_krot, float* buf_v, float* buf_dt,
                             float* buf_sig, float* buf_adt, const float* qrot_ext, const float* krot_ext,
                             const float* v_ext, const float* dt_ext, const float* sigma_ext, const float* adt_ext,
                             std::int32_t B, std::int32_t T, std::int32_t keep, std::int32_t nheads, std::int32_t cap) {
  const I R = I{nheads} * 323, N = I{keep} * R;
  if (gid >= I{B} * N) return;
  const I b = gid / N, e0 = gid - b * N, r = e0 / R, e1 = e0 - r * R, h = e1 / 323, k = e1 - h * 323;
  float* dst[] = {buf_qrot, buf_krot, buf_v, buf_dt, buf_sig, buf_adt};
  const float* src[] = {qrot_ext, krot_ext, v_ext, dt_ext, sigma_ext, adt_ext};
  const RecordSlot s = record_slot(k);
  // Reads the tail of each working sequence and writes it from buffer row 0: T = 130 and keep = 2
  // move rows 128 and 129 to rows 0 and 1. Buffer rows from keep onward are left as they were, so
  // buf_len alone tells which rows count.
  const I from = (b * T + (T - keep) + r) * nheads + h, to = (b * cap + r) * nheads + h;
  dst[s.which][to * s.width + s.offset] = src[s.which][from * s.width + s.offset];
}

void mamba3_block_forward(const DeviceContext& ctx, Mamba3DeviceStages& s, Mamba3DeviceState& st,
                          const Mamba3DeviceWeights& w, const DeviceBuffer& x, std::int64_t B, std::int64_t L,
                          const identity_trace::IdentityTrace& trace, const std::string& tag) {
  auto num = [](I v) { return std::to_string(v); };
  if (B < 1 || L < 1)
    throw Refusal("mamba3_block_forward: B and L must be positive, got B=" + num(B) + " L=" + num(L));
  // Each forward changes buf_len, so a stage record fits a later call only if q0 agrees again. A
  // fresh state run with L = 10 ends at buf_len 10, and the next call needs stages built with q0 =
  // 10.
  if (s.B != B || s.L != L || s.q0 != st.buf_len)
    throw Refusal("mamba3_block_forward: stages were built for B=" + num(s.B) + " L=" + num(s.L) + " q0=" +
                  num(s.q0) + " but the call is B=" + num(B) + " L=" + num(L) + " q0=" + num(st.buf_len));
  if (st.B != B || st.dims.d_model != s.dims.d_model)
    throw Refusal("mamba3_block_forward: the state's shape is not the call's");
  if (w.dims.d_model != s.dims.d_model) throw Refusal("mamba3_block_forward: the weights' d_model is not the stages'");
  // Runs after the shape checks, whose values set the scan counts, and before any kernel, so a
  // refusal leaves the state and stages unwritten.
  mamba3_refuse_bad_inputs(ctx, w, x, st, B, L);

  const I dm = s.dims.d_model, di = s.dims.d_inner, H = s.dims.nheads, W = s.dims.in_proj_width(), BL = B * L;
  const I q0 = st.buf_len, T = q0 + L, nc = s.nchunks;
  // The one caller builds exact records; a short one is a broken invariant, not a refusal.
  auto need = [](const DeviceBuffer& b, I n, const char* what) {
    if (b.length() < std::max<I>(n, 1)) DERUZO_ABORT(std::string("mamba3_block_forward: record too short: ") + what);
  };
  need(s.in_proj_out, BL * W, "in_proj_out");
  need(s.qrot_ext, B * T * H * 128, "qrot_ext");
  need(s.chunk_states, B * nc * H * 8192, "chunk_states");
  need(s.scores, B * nc * H * 4096, "scores");
  need(s.residual_out, BL * dm, "residual_out");
  need(st.h, B * H * 8192, "state.h");
  need(st.buf_qrot, B * H * 8192, "state.buf_qrot");
  // The number of rows kept for the next call is computed from nc, so a wrong count would push
  // keep outside 1 to 64 and past the row buffers.
  if (nc != std::max<I>(1, (T + 63) / 64)) DERUZO_ABORT("mamba3_block_forward: stage chunk count");

  using device_shim::grid_of;
  using device_shim::host_launch;
  using I32 = std::int32_t;
  auto launch = [](I n, auto&& cell) { host_launch(cell, grid_of(n)); };
  const I32 b32 = static_cast<I32>(B), l32 = static_cast<I32>(L), q32 = static_cast<I32>(q0),
            h32 = static_cast<I32>(H), w32 = static_cast<I32>(W);

  modeling_mamba::mamba_rms_norm(ctx, s.norm_sumsq, s.norm_out, x, w.norm_weight, BL, dm);
  device_shim::identical_gemm_into(ctx, s.in_proj_out, s.norm_out, w.in_proj_weight, BL, W, dm, 1);
  // Reads the dt block at column 2·di + 256 and the A block H columns later, so the input
  // projection must be finished. Results go to per-new-row buffers without the q0 offset.
  launch(BL * H, [&](I g) {
    m3_a_dt_kernel(g, s.A_out.data(), s.dt_out.data(), s.in_proj_out.data(), w.dt_bias.data(),
                   static_cast<I32>(BL * H), h32, w32, static_cast<I32>(2 * di + 256),
                   static_cast<I32>(2 * di + 256 + H), std::bit_cast<float>(0xff800000u),
                   std::bit_cast<float>(0xb8d1b717u));
  });
  launch(BL, [&](I g) {
    m3_bcnorm_kernel(g, s.bn.data(), s.cn.data(), s.in_proj_out.data(), w.B_norm_weight.data(),
                     w.C_norm_weight.data(), static_cast<I32>(BL), w32, static_cast<I32>(2 * di),
                     static_cast<I32>(2 * di + 128), std::bit_cast<float>(0x3727c5acu));
  });
  // With no carried rows there is nothing to copy. Otherwise this must come before
  // m3_siso_forward, which takes the same working buffers.
  if (q0 >= 1)
    launch(B * q0 * H * 323, [&](I g) {
      m3_assemble_buf_kernel(g, s.qrot_ext.data(), s.krot_ext.data(), s.v_ext.data(), s.dt_ext.data(),
                             s.sigma_ext.data(), s.adt_ext.data(), st.buf_qrot.data(), st.buf_krot.data(),
                             st.buf_v.data(), st.buf_dt.data(), st.buf_sig.data(), st.buf_adt.data(), b32, l32, q32,
                             h32, 64);
    });
  {
    const I P = H * 64, N = L * P, n = B * N;
    float* v = s.v_ext.data();
    const float* proj = s.in_proj_out.data();
    launch(n, [&](I g) {
      if (g >= n) return;
      const I b = g / N, l = (g - b * N) / P, c = g - b * N - l * P;
      // Copies the second di-wide block of the projection, bit for bit, to the working rows after
      // the carried ones. With H = 2, L = 2 and q0 = 3, sequence 1, new row 0, value 4 goes from
      // projection row 2, column di + 4, to v index (5 + 3)·128 + 4 = 1028.
      v[(b * T + q0 + l) * P + c] = proj[(b * L + l) * W + di + c];
    });
  }
  // The buffers are matched by position and share a type, so a swapped pair would still compile.
  // Nothing else in this function fills the new rows of the A·dt, sigma, dt, q and k working
  // buffers or the gated output, so the steps below depend on this call.
  mamba3_siso::m3_siso_forward(
      ctx,
      {s.adt_ext, s.sigma_ext, s.dt_ext, s.alpha, s.beta, s.gamma, s.angles, s.theta_last, s.qrot_ext, s.krot_ext,
       s.qkdot, s.kscaled, s.v_ext, s.dacs, s.seg_l, s.scores, s.chunk_states, s.yintra, s.ystate, s.y, s.gated,
       s.h_last, s.k_last, s.v_last, s.A_out, s.dt_out, s.in_proj_out, s.bn, s.cn, w.B_bias, w.C_bias, w.D, st.theta,
       st.h, st.input_k, st.input_v},
      st.pending, B, L, q0, H, W, 0, 2 * di + 256 + 2 * H, 2 * di + 256 + 3 * H);
  // Cleared only after the flag has been passed on above; clearing it earlier would hide the
  // pending input_k and input_v from that call.
  st.pending = false;
  // Lies between 1 and 64, since T is at least 1. T = 130 has 3 chunks and keeps 2 rows; T = 128
  // has 2 and keeps 64. A full last chunk thus stays open, and the next call starts with q0 = 64
  // and puts its first new row in a second chunk.
  const I keep = T - 64 * (nc - 1);
  launch(B * keep * H * 323, [&](I g) {
    m3_buffer_update_kernel(g, st.buf_qrot.data(), st.buf_krot.data(), st.buf_v.data(), st.buf_dt.data(),
                            st.buf_sig.data(), st.buf_adt.data(), s.qrot_ext.data(), s.krot_ext.data(),
                            s.v_ext.data(), s.dt_ext.data(), s.sigma_ext.data(), s.adt_ext.data(), b32,
                            static_cast<I32>(T), static_cast<I32>(keep), h32, 64);
  });
  // Set after the copy, and from here st.buf_len no longer equals q0; later steps must use the
  // saved local.
  st.buf_len = keep;
  device_shim::identical_gemm_into(ctx, s.out_proj_out, s.gated, w.out_proj_weight, BL, dm, di, 1);
  {
    const I n = BL * dm;
    float* out = s.residual_out.data();
    const float* xi = x.data();
    const float* op = s.out_proj_out.data();
    launch(n, [&](I g) {
      // The residual adds the block's raw input x, not its normalised form, and flushes both
      // operands as well as the sum.
      if (g < n) out[g] = flush(flush(xi[g]) + flush(op[g]));
    });
  }
  // Passing q0 as the skip keeps carried rows, which belong to earlier calls, out of the trace, so
  // each tag gets exactly B·L rows. The last argument is the width of a row over all heads.
  _record_work_slice(ctx, trace, tag + ".adt.out", s.adt_ext, B, L, q0, H);
  _record_work_slice(ctx, trace, tag + ".trap.sigma", s.sigma_ext, B, L, q0, H);
  _record_work_slice(ctx, trace, tag + ".trap.scale", s.gamma, B, L, q0, H);
  _record_work_slice(ctx, trace, tag + ".rot.q", s.qrot_ext, B, L, q0, H * 128);
  _record_work_slice(ctx, trace, tag + ".rot.k", s.krot_ext, B, L, q0, H * 128);
  _record_work_slice(ctx, trace, tag + ".kscale.out", s.kscaled, B, L, q0, H * 128);
}

}  // namespace deruzo::mamba::host::gen::mamba3
