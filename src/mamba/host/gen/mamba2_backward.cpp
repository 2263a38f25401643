/*
 * Carries the gradient of a Mamba-2 block back from its gated norm to the block input, and
 * collects the weight gradients on the way. The stages share one Mamba2BackwardTail and must run
 * in order, as each reads what earlier ones wrote: dgnorm_out gives dgnorm_gate, that gives
 * dskip_out and dz, and dskip_out gives dy and dx_skip. dz then joins the caller's dxbc_in and
 * ddt_raw in d_in_proj, which leads to dnorm_out and at last dx. Norm and D gradients are first
 * kept per row, so cells never add into a shared element, and a GEMM then sums the rows.
 */
#include "mamba/host/gen/mamba2_backward.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"

namespace deruzo::mamba::host::gen::mamba2_backward {

namespace {
// A workspace buffer: its count raised to 1, zero-filled.
DeviceBuffer ws(std::int64_t n) { return modeling_mamba::zeros(n < 1 ? 1 : n); }
}  // namespace


Mamba2BackwardTail::Mamba2BackwardTail(const DeviceContext&, const mamba::checks::Mamba2Dims& d, std::int64_t M)
    : dgnorm_out(ws(M * d.d_inner)), d_out_proj_w(ws(d.d_model * d.d_inner)), dgnorm_gate(ws(M * d.d_inner)),
      d_norm_gated_w(ws(d.d_inner)), dskip_out(ws(M * d.d_inner)), dz(ws(M * d.d_inner)),
      dy(ws(M * d.d_inner)), dx_skip(ws(M * d.d_inner)), dD_part(ws(M * d.nheads)), d_D(ws(d.nheads)),
      d_in_proj(ws(M * d.d_proj())), dnorm_out(ws(M * d.d_model)), d_in_proj_w(ws(d.d_proj() * d.d_model)),
      dx(ws(M * d.d_model)), d_norm_w(ws(d.d_model)), dnorm_w_part(ws(M * d.d_model)),
      dgnorm_w_part(ws(M * d.d_inner)), ones(ws(M)), spare_1(ws(1)), spare_2(ws(1)) {
  // The left factor of the column-sum GEMMs: a 1×M row of ones times an [M, n] buffer adds up its
  // rows. Left at the zero fill, those weight gradients would all come out 0.
  ones.fill(1.0f);
}

namespace {

using deruzo::flush;
using I = std::int64_t;

// The reciprocal root of a row: NaN passes, a negative mean the default NaN, a zero root
// +inf, an infinite root +0, else flush(1 / sqrt(v)) with the portable root.
float rstd_of(float sumsq, float nf) {
  const float v = flush(flush(flush(sumsq) / nf) + mamba::checks::kRmsEps);
  // NaN fails every comparison below, so it has to leave here or it would fall through to the
  // root.
  if (std::isnan(v)) return v;
  if (v < 0.0f) return std::bit_cast<float>(0x7fc00000u);
  if (v == 0.0f) return INFINITY;
  // Only +inf can reach this test, since −inf already left with the negatives.
  if (std::isinf(v)) return 0.0f;
  return flush(1.0f / deruzo::checks::numerics::portable_sqrtf(v));
}

}  // namespace

// Two passes over the row, because every dx element needs the finished dot. Ignoring the epsilon,
// x = (2, 2), w = (1, 1), dy = (1, 0) and sumsq = 8 give a mean of 4, rstd = 0.5, dot = 2 and c =
// 0.125 / 2 = 0.0625, so dx = (0.5 − 0.25, 0 − 0.25) = (0.25, −0.25) and dw_part = (1, 0).
void mamba2_gnorm_backward_kernel(std::int64_t gid, float* dx, float* dw_part, const float* dy, const float* x,
                                  const float* sumsq, const float* weight, std::int32_t rows, std::int32_t width) {
  // The width test also keeps nf, a divisor below, from being zero.
  if (gid >= rows || width <= 0) return;
  const I W = width, o = gid * W;
  const float nf = flush(static_cast<float>(W));
  const float rstd = flush(rstd_of(sumsq[gid], nf));
  float dot = 0.0f;
  for (I j = 0; j < W; ++j) {
    const float a = flush(flush(dy[o + j]) * flush(weight[j]));
    // The running sum is flushed at each step in ascending j; another order could round
    // differently and change the result bits.
    dot = flush(std::fma(flush(x[o + j]), a, dot));
  }
  const float c = flush(flush(rstd * flush(rstd * rstd)) / nf);
  for (I j = 0; j < W; ++j) {
    const float xv = flush(x[o + j]);
    const float a = flush(flush(dy[o + j]) * flush(weight[j]));
    dx[o + j] = flush(flush(a * rstd) - flush(flush(xv * c) * dot));
    dw_part[o + j] = flush(flush(xv * rstd) * flush(dy[o + j]));
  }
}

void mamba2_silu_gate_backward_kernel(std::int64_t gid, float* grad_skip, float* dz, const float* g, const float* skip,
                                      const float* in_proj_out, std::int32_t n, std::int32_t d_inner,
                                      std::int32_t row_stride) {
  if (gid >= n) return;
  const I row = gid / d_inner, col = gid - row * d_inner;
  // g and skip are packed d_inner wide, but z sits in the wider projection rows, so it needs its
  // own index.
  const float gv = flush(g[gid]), sk = flush(skip[gid]), z = flush(in_proj_out[row * row_stride + col]);
  grad_skip[gid] = flush(gv * mamba::checks::silu(z));
  // s is the sigmoid of z, and a NaN z is kept as it is instead of going through the exponential.
  // The derivative is s·(1 + z·(1 − s)): at z = 0, s = 0.5 and t = 1, so g = 2 and skip = 3 give
  // dz = 6 · 0.5 = 3.
  float s = z;
  if (!std::isnan(z)) s = flush(1.0f / flush(1.0f + deruzo::checks::numerics::portable_expf(-z)));
  const float u = flush(1.0f - s);
  const float t = flush(std::fma(z, u, 1.0f));
  dz[gid] = flush(flush(gv * sk) * flush(s * t));
}

void mamba2_d_skip_backward_kernel(std::int64_t gid, float* d_scan, float* dx_skip, float* dD_part, const float* g,
                                   const float* x_src, const float* D, std::int32_t n, std::int32_t d_inner,
                                   std::int32_t conv_dim, std::int32_t head_dim) {
  if (gid >= n) return;
  const I heads = head_dim == 0 ? 0 : d_inner / head_dim;
  // With d_inner = 128 and head_dim = 64 there are 2 heads, so gid 3 is row 1, head 1, and its
  // outputs start at 128 + 64 = 192. x_src steps by conv_dim instead, so with conv_dim = 384 its
  // reads start at 448.
  const I row = heads == 0 ? 0 : gid / heads, h = gid - row * heads;
  float acc = 0.0f;
  const float dh = flush(D[h]);
  for (I p = 0; p < head_dim; ++p) {
    const I k = row * d_inner + h * head_dim + p;
    const float gv = flush(g[k]), xv = flush(x_src[row * conv_dim + h * head_dim + p]);
    d_scan[k] = gv;
    dx_skip[k] = flush(gv * dh);
    acc = flush(std::fma(gv, xv, acc));
  }
  dD_part[gid] = acc;
}

// Adds in place, so it must run exactly once per element, after dx holds the norm's gradient.
void m2_residual_join_cell(std::int64_t gid, float* dx, const float* grad_output, std::int32_t n) {
  if (gid < n) dx[gid] = flush(flush(dx[gid]) + flush(grad_output[gid]));
}

void m2_in_proj_grad_rows_cell(std::int64_t gid, float* d_in_proj, const float* dz, const float* d_xbc,
                               const float* d_dt_raw, std::int32_t M, std::int32_t d_inner, std::int32_t conv_dim,
                               std::int32_t row_stride, std::int32_t nheads) {
  if (gid >= static_cast<I>(M) * row_stride) return;
  // With d_inner = 128, conv_dim = 384 and nheads = 2 a row has 514 columns: column 130 takes
  // d_xbc column 2, and column 513 takes d_dt_raw column 1.
  const I row = gid / row_stride, col = gid - row * row_stride;
  if (col < d_inner) d_in_proj[gid] = dz[row * d_inner + col];
  else if (col < d_inner + conv_dim) d_in_proj[gid] = d_xbc[row * conv_dim + col - d_inner];
  else d_in_proj[gid] = d_dt_raw[row * nheads + col - d_inner - conv_dim];
}

namespace {
using device_shim::grid_of;
using device_shim::host_launch;
using device_shim::identical_gemm_into;
// The cast does not check its range, so products such as M·d_inner must fit in 32 signed bits.
std::int32_t i32(I v) { return static_cast<std::int32_t>(v); }
}  // namespace

void mamba2_backward_gnorm_into(const DeviceContext& ctx, Mamba2BackwardTail& t, const DeviceBuffer& gnorm_gate,
                                const DeviceBuffer& gnorm_sumsq, const DeviceBuffer& w,
                                const mamba::checks::Mamba2Dims& d, std::int64_t M) {
  host_launch(
      [&](I g) {
        mamba2_gnorm_backward_kernel(g, t.dgnorm_gate.data(), t.dgnorm_w_part.data(), t.dgnorm_out.data(),
                                     gnorm_gate.data(), gnorm_sumsq.data(), w.data(), i32(M), i32(d.d_inner));
      },
      grid_of(M));
  // Has to follow the launch, which fills the per-row parts summed here.
  identical_gemm_into(ctx, t.d_norm_gated_w, t.ones, t.dgnorm_w_part, 1, d.d_inner, M, 0);
}

void mamba2_backward_silu_gate_into(const DeviceContext&, Mamba2BackwardTail& t, const DeviceBuffer& skip_out,
                                    const DeviceBuffer& in_proj_out, const mamba::checks::Mamba2Dims& d,
                                    std::int64_t M) {
  host_launch(
      [&](I g) {
        mamba2_silu_gate_backward_kernel(g, t.dskip_out.data(), t.dz.data(), t.dgnorm_gate.data(), skip_out.data(),
                                         in_proj_out.data(), i32(M * d.d_inner), i32(d.d_inner), i32(d.d_proj()));
      },
      grid_of(M * d.d_inner));
}

void mamba2_backward_d_skip_into(const DeviceContext& ctx, Mamba2BackwardTail& t, const DeviceBuffer& silu_out,
                                 const DeviceBuffer& D, const mamba::checks::Mamba2Dims& d, std::int64_t M) {
  // One cell per (row, head). The kernel recovers the head count from d_inner and the head width
  // passed here, which matches nheads when nheads divides d_inner.
  host_launch(
      [&](I g) {
        mamba2_d_skip_backward_kernel(g, t.dy.data(), t.dx_skip.data(), t.dD_part.data(), t.dskip_out.data(),
                                      silu_out.data(), D.data(), i32(M * d.nheads), i32(d.d_inner),
                                      i32(d.conv_dim()), i32(d.d_inner / d.nheads));
      },
      grid_of(M * d.nheads));
  identical_gemm_into(ctx, t.d_D, t.ones, t.dD_part, 1, d.nheads, M, 0);
}

void mamba2_backward_input_projection_into(const DeviceContext& ctx, Mamba2BackwardTail& t,
                                           const DeviceBuffer& dxbc_in, const DeviceBuffer& ddt_raw,
                                           const DeviceBuffer& norm_out, const DeviceBuffer& in_proj_weight,
                                           const mamba::checks::Mamba2Dims& d, std::int64_t M) {
  const I rs = d.d_proj();
  host_launch(
      [&](I g) {
        m2_in_proj_grad_rows_cell(g, t.d_in_proj.data(), t.dz.data(), dxbc_in.data(), ddt_raw.data(), i32(M),
                                  i32(d.d_inner), i32(d.conv_dim()), i32(rs), i32(d.nheads));
      },
      grid_of(M * rs));
  // Both products read the d_in_proj rows just assembled. This one contracts over the rs
  // projection columns, leaving [M, d_model]; the next contracts over the M rows, leaving the
  // weight's own shape [rs, d_model].
  identical_gemm_into(ctx, t.dnorm_out, t.d_in_proj, in_proj_weight, M, d.d_model, rs, 0);
  identical_gemm_into(ctx, t.d_in_proj_w, t.d_in_proj, norm_out, rs, d.d_model, M, 2);
}

void mamba2_backward_block_norm_into(const DeviceContext& ctx, Mamba2BackwardTail& t, const DeviceBuffer& grad_output,
                                     const DeviceBuffer& x, const DeviceBuffer& norm_sumsq,
                                     const DeviceBuffer& norm_weight, const mamba::checks::Mamba2Dims& d,
                                     std::int64_t M) {
  host_launch(
      [&](I g) {
        mamba2_gnorm_backward_kernel(g, t.dx.data(), t.dnorm_w_part.data(), t.dnorm_out.data(), x.data(),
                                     norm_sumsq.data(), norm_weight.data(), i32(M), i32(d.d_model));
      },
      grid_of(M));
  identical_gemm_into(ctx, t.d_norm_w, t.ones, t.dnorm_w_part, 1, d.d_model, M, 0);
  // The residual path passes grad_output on unchanged. It is added last because the norm kernel
  // overwrites dx and would erase an earlier sum.
  host_launch([&](I g) { m2_residual_join_cell(g, t.dx.data(), grad_output.data(), i32(M * d.d_model)); },
              grid_of(M * d.d_model));
}

}  // namespace deruzo::mamba::host::gen::mamba2_backward
