/*
 * Computes on the host the gradients of one Mamba-3 block by undoing its forward steps in reverse.
 * Kernels take a flat index gid, decode it into row, head or column, and return early when it lies
 * past the work; the _into functions launch them over a grid, repeat their arithmetic eight lanes
 * wide, or hand the work to mamba3_s16_host. Nothing is kept between calls: results travel in the
 * caller's buffers, running from the gate and skip back through the state steps, key scaling,
 * rotary angles and step sizes to the norms and the packed projection. A call therefore needs the
 * buffers it reads to be filled by the calls before it. Values pass through flush at nearly each
 * operation and sums keep a fixed order, because changing either can change the result bits.
 */
#include "mamba/host/gen/mamba3_backward.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include <bit>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/host_lanes.hpp"
#include "core/kept_floats.hpp"
#include "core/parallel.hpp"
#include "core/transpose8.hpp"
#include "core/vec_lanes.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/gen/mamba3_siso.hpp"
#include "mamba/host/mamba3_fwd_host.hpp"
#include "mamba/host/mamba3_s16_host.hpp"

namespace deruzo::mamba::host::gen::mamba3_backward {

namespace {
using deruzo::flush;
using I = std::int64_t;
}  // namespace

namespace {
// 1 / sqrt(v) as the forward's norms take it.
float rms_rinv(float v) { return flush(1.0f / deruzo::checks::numerics::portable_sqrtf(v)); }
}  // namespace

// Backward of a 128-wide RMS norm whose one output row is read by all heads. With a as the
// head-summed gradient times the weight, the result is rinv * (a - c * x), where c carries the
// effect of x on its own norm. Leaving out the constant under the root, x and a all 1 give rinv 1,
// E 128, c 1 and a zero gradient, since rescaling x does not change its normalised value.
// d_norm_rows keeps the weight gradient per row, not yet summed over rows.
void mamba3_bcnorm_backward_kernel(std::int64_t gid, float* d_cols, float* d_norm_rows, const float* d_heads,
                                   const float* in_proj_out, const float* norm_weight, std::int32_t rows,
                                   std::int32_t nheads, std::int32_t row_stride, std::int32_t col) {
  // An index at or past rows returns before any pointer is formed, so a launch grid may be larger
  // than the row count.
  if (gid >= rows) return;
  const float* X = in_proj_out + gid * row_stride + col;
  const float* G = d_heads + gid * nheads * 128;
  // Heads are summed from 0 upwards with a flush after each addition. Both loops below call this
  // again for the same column, so d_norm_rows and d_cols must not overlap d_heads, or the second
  // loop would read changed gradients.
  auto gy = [&](I j) {
    float s = 0.0f;
    for (I h = 0; h < nheads; ++h) s = flush(s + flush(G[h * 128 + j]));
    return s;
  };
  // The squared sum is rebuilt from in_proj_out here, while the block norm kernel takes its sum
  // ready-made. The factor 0.0078125 is 1/128, the mean over the row, and the constant added to it
  // keeps the root away from zero when the row is all zeros.
  float ss = 0.0f;
  for (I j = 0; j < 128; ++j) {
    const float x = flush(X[j]);
    ss = flush(std::fma(x, x, ss));
  }
  const float rinv = rms_rinv(flush(std::bit_cast<float>(0x3727c5acu) + flush(ss * 0.0078125f)));
  // E needs all 128 columns before c can be formed, which is why the input gradient takes a second
  // loop while the weight gradient can be written in this one.
  float E = 0.0f;
  for (I j = 0; j < 128; ++j) {
    const float g = gy(j), x = flush(X[j]);
    E = flush(std::fma(x, flush(g * flush(norm_weight[j])), E));
    d_norm_rows[gid * 128 + j] = flush(g * flush(rinv * x));
  }
  const float c = flush(flush(rinv * rinv) * flush(E * 0.0078125f));
  for (I j = 0; j < 128; ++j) {
    const float a = flush(gy(j) * flush(norm_weight[j]));
    d_cols[gid * 128 + j] = flush(rinv * flush(a - flush(c * flush(X[j]))));
  }
}

// col is where the 128-wide slice starts inside a projection row, so one routine serves either of
// the two 128-wide slices that follow the 2 * d_inner columns. Each slice needs its own weight and
// output buffers.
void mamba3_backward_bcnorm_into(const DeviceContext&, const DeviceBuffer& d_cols, const DeviceBuffer& d_norm_rows,
                                 const DeviceBuffer& d_heads, const DeviceBuffer& in_proj_out,
                                 const DeviceBuffer& norm_weight, std::int64_t rows, const checks::Mamba3Dims& dims,
                                 std::int64_t col) {
  using I32 = std::int32_t;
  device_shim::host_launch(
      [&](I g) {
        mamba3_bcnorm_backward_kernel(g, d_cols.data(), d_norm_rows.data(), d_heads.data(), in_proj_out.data(),
                                      norm_weight.data(), static_cast<I32>(rows), static_cast<I32>(dims.nheads),
                                      static_cast<I32>(dims.in_proj_width()), static_cast<I32>(col));
      },
      device_shim::grid_of(rows));
}

// Writes one element of the projection gradient by finding which slice its column falls in; the
// slices lie in the order z, x, B, C, dt, A, trap, angles. With d_inner 128 and nheads 2, c0 is
// 512, so column 515 misses the dt slice (512 to 513), lands in the A slice (514 to 515) and reads
// dA[row * 2 + 1].
void mamba3_pack_in_proj_backward_kernel(std::int64_t gid, float* d_in_proj_out, const float* dz, const float* dx,
                                         const float* dB, const float* dC, const float* d_dt, const float* dA,
                                         const float* d_trap, const float* d_angles, std::int32_t n,
                                         std::int32_t d_inner, std::int32_t nheads, std::int32_t W) {
  if (gid >= n) return;
  // c0 is the first column after the two d_inner slices and the two 128-wide slices. The order
  // must agree with the column offsets that the other functions here build from dims, or gradients
  // would reach the wrong weights.
  const I row = gid / W, col = gid - row * W, di = d_inner, H = nheads, c0 = 2 * di + 256;
  float v;
  if (col < di) v = dz[row * di + col];
  else if (col < 2 * di) v = dx[row * di + col - di];
  else if (col < 2 * di + 128) v = dB[row * 128 + col - 2 * di];
  else if (col < c0) v = dC[row * 128 + col - 2 * di - 128];
  else if (col < c0 + H) v = d_dt[row * H + col - c0];
  else if (col < c0 + 2 * H) v = dA[row * H + col - c0 - H];
  else if (col < c0 + 3 * H) v = d_trap[row * H + col - c0 - 2 * H];
  else v = d_angles[row * 32 + col - c0 - 3 * H];
  d_in_proj_out[gid] = flush(v);
}

void mamba3_backward_pack_in_proj_into(const DeviceContext&, const DeviceBuffer& d_in_proj_out,
                                       const DeviceBuffer& d_z, const DeviceBuffer& d_xs, const DeviceBuffer& d_B_cols,
                                       const DeviceBuffer& d_C_cols, const DeviceBuffer& d_dt_pre,
                                       const DeviceBuffer& d_A, const DeviceBuffer& d_trap,
                                       const DeviceBuffer& d_angle_raw, std::int64_t rows,
                                       const checks::Mamba3Dims& dims) {
  using I32 = std::int32_t;
  // The element count is formed in 64 bits but handed to the kernel as 32 bits, so rows * W has to
  // fit in an int32.
  const I W = dims.in_proj_width(), n = rows * W;
  device_shim::host_launch(
      [&](I g) {
        mamba3_pack_in_proj_backward_kernel(g, d_in_proj_out.data(), d_z.data(), d_xs.data(), d_B_cols.data(),
                                            d_C_cols.data(), d_dt_pre.data(), d_A.data(), d_trap.data(),
                                            d_angle_raw.data(), static_cast<I32>(n), static_cast<I32>(dims.d_inner),
                                            static_cast<I32>(dims.nheads), static_cast<I32>(W));
      },
      device_shim::grid_of(n));
}

// Same derivative as the 128-column norm above, for a row of d_model values and a single gradient
// source. The sum of squares comes from norm_sumsq, so that buffer must belong to the same x. The
// mean is taken by dividing by nf rather than by multiplying with a reciprocal, which may round
// differently when d_model is not a power of two.
void mamba3_block_norm_backward_kernel(std::int64_t gid, float* dx, float* d_norm_rows, const float* d_norm_out,
                                       const float* x, const float* norm_sumsq, const float* norm_weight,
                                       std::int32_t rows, std::int32_t d_model) {
  if (gid >= rows) return;
  const I D = d_model, o = gid * D;
  const float nf = static_cast<float>(d_model);
  const float rinv =
      rms_rinv(flush(flush(flush(norm_sumsq[gid]) / nf) + std::bit_cast<float>(0x3727c5acu)));
  // The first pass only gathers the dot product of x with the weighted gradient. Its share c is
  // then subtracted from each column in the second pass, so the passes cannot be merged.
  float E = 0.0f;
  for (I j = 0; j < D; ++j)
    E = flush(std::fma(flush(x[o + j]), flush(flush(d_norm_out[o + j]) * flush(norm_weight[j])), E));
  const float c = flush(flush(rinv * rinv) * flush(flush(E) / nf));
  for (I j = 0; j < D; ++j) {
    const float g = flush(d_norm_out[o + j]), xv = flush(x[o + j]);
    dx[o + j] = flush(rinv * flush(flush(g * flush(norm_weight[j])) - flush(c * xv)));
    d_norm_rows[o + j] = flush(g * flush(rinv * xv));
  }
}

// Adds in place, so running it twice on the same dx would count dy twice.
void mamba3_residual_grad_kernel(std::int64_t gid, float* dx, const float* dy, std::int32_t n) {
  if (gid < n) dx[gid] = flush(flush(dx[gid]) + flush(dy[gid]));
}

void mamba3_backward_block_norm_into(const DeviceContext&, const DeviceBuffer& dx, const DeviceBuffer& d_norm_rows,
                                     const DeviceBuffer& d_norm_out, const DeviceBuffer& dy, const DeviceBuffer& x,
                                     const DeviceBuffer& norm_sumsq, const DeviceBuffer& norm_weight,
                                     std::int64_t rows, const checks::Mamba3Dims& dims) {
  using I32 = std::int32_t;
  const I n = rows * dims.d_model;
  device_shim::host_launch(
      [&](I g) {
        mamba3_block_norm_backward_kernel(g, dx.data(), d_norm_rows.data(), d_norm_out.data(), x.data(),
                                          norm_sumsq.data(), norm_weight.data(), static_cast<I32>(rows),
                                          static_cast<I32>(dims.d_model));
      },
      device_shim::grid_of(rows));
  // The residual path passes dy straight through to the input. It has to come after the launch
  // above, which assigns dx outright and would wipe out anything added earlier.
  device_shim::host_launch([&](I g) { mamba3_residual_grad_kernel(g, dx.data(), dy.data(), static_cast<I32>(n)); },
                           device_shim::grid_of(n));
}

// Backward of gated = silu(z) * y for the 64 values of one head, together with the skip term c * x
// that feeds y. The z gradient multiplies by y as stored, so y must hold the complete value that
// the gate multiplied.
void mamba3_gate_skip_backward_kernel(std::int64_t gid, float* d_y, float* d_z, float* d_v_skip, float* d_qkdot,
                                      float* d_D_rows, const float* d_gated, const float* y, const float* qkdot,
                                      const float* in_proj_out, const float* D, std::int32_t rows, std::int32_t heads,
                                      std::int32_t row_width, std::int32_t z_column, std::int32_t x_column) {
  // One operand is widened to 64 bits before the multiplication, so the product cannot overflow an
  // int32.
  if (gid >= I{rows} * heads) return;
  const I r = gid / heads, h = gid - r * heads;
  // The skip coefficient is the learned D of the head plus the q-k dot product of this row and
  // head; x is scaled by their sum.
  const float c = flush(flush(D[h]) + flush(qkdot[gid]));
  const float* row = in_proj_out + r * row_width;
  float acc = 0.0f;
  for (I p = 0; p < 64; ++p) {
    const I e = gid * 64 + p;
    const float z = flush(row[z_column + 64 * h + p]), x = flush(row[x_column + 64 * h + p]);
    const float g = flush(d_gated[e]), yv = flush(y[e]);
    // The forward's SiLU and sigmoid: the same exponential bits.
    const float dp = flush(g * mamba::checks::silu(z));
    d_y[e] = dp;
    const float sg = mamba3_siso::m3_sigmoid(z);
    // The slope of silu is sg * (1 + (1 - sg) * z), and t2 is the bracket. At z = 0, sg is 0.5 and
    // t2 is 1, so the slope is 0.5.
    const float t2 = flush(std::fma(flush(1.0f - sg), z, 1.0f));
    d_z[e] = flush(flush(g * yv) * flush(sg * t2));
    d_v_skip[e] = flush(dp * c);
    acc = flush(std::fma(x, dp, acc));
  }
  // D and qkdot enter the forward only through their sum, so both receive the same gradient.
  // d_D_rows still has one value per row and head and has to be summed over rows to match the
  // shape of D.
  d_qkdot[gid] = acc;
  d_D_rows[gid] = acc;
}

void mamba3_backward_gate_skip_into(const DeviceContext&, const DeviceBuffer& d_y, const DeviceBuffer& d_z,
                                    const DeviceBuffer& d_v_skip, const DeviceBuffer& d_qkdot,
                                    const DeviceBuffer& d_D_rows, const DeviceBuffer& d_gated, const DeviceBuffer& y,
                                    const DeviceBuffer& qkdot, const DeviceBuffer& in_proj_out, const DeviceBuffer& D,
                                    const checks::Mamba3Dims& dims, std::int64_t M) {
  // Whole (row, head) items per task, the cell's steps eight values at a time (SiLU and the
  // sigmoid by the eight-lane forms of the same exponential), the row sum one chain as in the cell.
  using V = core::Lanes8;
  // The z slice starts at column 0 and the x slice at d_inner, as in the packing kernel. M is cut
  // to 32 bits before it is multiplied by the head count, so the row count must fit there.
  const I H = dims.nheads, Wd = dims.in_proj_width(), xc = dims.d_inner, items = I{static_cast<std::int32_t>(M)} * H;
  float* py = d_y.data();
  float* pz = d_z.data();
  float* pv = d_v_skip.data();
  const float *pg = d_gated.data(), *pyv = y.data(), *pin = in_proj_out.data();
  // Each task owns a contiguous range of (row, head) items and its own si scratch, and items write
  // disjoint outputs, so tasks need no locking.
  core::parallel_ranges(items, [&](I g0, I g1) {
    float si[64];
    for (I gid = g0; gid < g1; ++gid) {
      const I r = gid / H, h = gid - r * H;
      const float* row = pin + r * Wd;
      const V::T c = V::set1(flush(flush(D.data()[h]) + flush(qkdot.data()[gid])));
      // Fills the silu values of all 64 gate inputs of this head before the lane loop reads them
      // eight at a time.
      core::host_lanes::span_silu(std::span<const float>(row + 64 * h, 64), 0, 64, std::span<float>(si, 64), 0);
      for (I p = 0; p < 64; p += 8) {
        const I e = gid * 64 + p;
        const V::T z = V::flush(V::load(row + 64 * h + p));
        const V::T gv = V::flush(V::load(pg + e)), yv = V::flush(V::load(pyv + e));
        const V::T dp = V::flush(V::mul(gv, V::load(si + p)));
        V::store(py + e, dp);
        const V::T ex = deruzo::checks::numerics::portable_expf8(V::neg(z));
        // Sigmoid as 1 / (1 + exp(-z)). Comparing z with itself as unordered is true only in NaN
        // lanes, and there the blend picks z, so a NaN input stays NaN whatever the exponential
        // returned.
        const V::T sg = _mm256_blendv_ps(V::flush(_mm256_div_ps(V::set1(1.0f), V::flush(V::add(ex, V::set1(1.0f))))),
                                         z, _mm256_cmp_ps(z, z, _CMP_UNORD_Q));
        const V::T t2 = V::flush(V::fma(V::flush(V::sub(V::set1(1.0f), sg)), z, V::set1(1.0f)));
        V::store(pz + e, V::flush(V::mul(V::flush(V::mul(gv, yv)), V::flush(V::mul(sg, t2)))));
        V::store(pv + e, V::flush(V::mul(dp, c)));
      }
      float acc = 0.0f;
      // Runs only after the lane loop has stored all 64 values of d_y for this head, because it
      // reads them back. It stays scalar: adding eight partial sums would round in another order
      // than the kernel does.
      for (I p = 0; p < 64; ++p) acc = flush(std::fma(flush(row[xc + 64 * h + p]), py[gid * 64 + p], acc));
      d_qkdot.data()[gid] = acc;
      d_D_rows.data()[gid] = acc;
    }
  });
}

// Turns per-head angle gradients into gradients of the raw angle columns, which all heads share.
// The forward angle rate is tanh(raw) * pi, so its slope is (1 - tanh^2) * pi; at raw 0 that is
// pi. angle_suffix must already carry the factor dt, which this kernel does not apply.
void mamba3_angle_reduce_kernel(std::int64_t gid, float* d_angle_raw, float* d_dt_angle, const float* angle_suffix,
                                const float* d_theta, const float* in_proj_out, std::int32_t B, std::int32_t L,
                                std::int32_t nheads, std::int32_t W, std::int32_t A, std::int32_t mode) {
  using deruzo::checks::numerics::portable_tanhf;
  const float pi = std::bit_cast<float>(0x40490fdbu);
  const I rows = I{B} * L, H = nheads;
  if (gid < rows * 32) {
    const I r = gid / 32, j = gid % 32;
    float g = 0.0f;
    for (I h = 0; h < H; ++h) g = flush(g + flush(angle_suffix[(r * H + h) * 32 + j]));
    const float th = flush(portable_tanhf(flush(in_proj_out[r * W + A + j])));
    d_angle_raw[gid] = flush(g * flush(flush(1.0f - flush(th * th)) * pi));
  }
  // With a nonzero mode the same index also yields a step-size gradient, computed straight from
  // d_theta without block sums. The launch must then cover rows * nheads as well as rows * 32.
  // With mode 0, d_dt_angle and d_theta are left untouched.
  if (mode != 0 && gid < rows * H) {
    const I r = gid / H, h = gid % H, b = r / L, t = r % L;
    float z = 0.0f;
    for (I j = 0; j < 32; ++j) {
      float w = 0.0f;
      // A step size at t shifts the accumulated angle at t and at all later steps of the same
      // batch entry, so their gradients are added. With L 4 and t 2, steps 2 and 3 count.
      for (I tt = t; tt < L; ++tt) w = flush(w + flush(d_theta[((b * L + tt) * H + h) * 32 + j]));
      const float k = flush(flush(portable_tanhf(flush(in_proj_out[r * W + A + j]))) * pi);
      z = flush(std::fma(k, w, z));
    }
    d_dt_angle[gid] = z;
  }
}

// Product rule for an elementwise a * dt: each factor gets the incoming gradient times the other
// factor. With a -2, dt 0.5 and gradient 4, d_A_rate is 2 and d_dt_adt is -8.
void mamba3_backward_adt_product_into(const DeviceContext&, const DeviceBuffer& d_A_rate,
                                      const DeviceBuffer& d_dt_adt, const DeviceBuffer& d_adt, const DeviceBuffer& a,
                                      const DeviceBuffer& dt, std::int64_t count) {
  float* da = d_A_rate.data();
  float* ddt = d_dt_adt.data();
  const float* p = d_adt.data();
  const float* av = a.data();
  const float* dv = dt.data();
  device_shim::host_launch(
      [&](I g) {
        if (g >= count) return;
        const float pg = flush(p[g]), ag = flush(av[g]), dg = flush(dv[g]);
        da[g] = flush(pg * dg);
        ddt[g] = flush(pg * ag);
      },
      device_shim::grid_of(count));
}

// Backward of a rate that is minus m, where m is a + 1 for a at or above zero and 1 / (1 - a)
// below it. The branches meet at a = 0 with value 1 and slope 1. For a = -1, m is 0.5 and the
// slope 0.25, so an incoming gradient of 2 becomes -0.5 when m is not under the floor.
void mamba3_a_heavy_tail_backward_kernel(std::int64_t gid, float* d_A, const float* d_A_rate,
                                         const float* in_proj_out, std::int32_t n, std::int32_t nheads,
                                         std::int32_t row_stride, std::int32_t a_col) {
  if (gid >= n) return;
  const I r = gid / nheads, h = gid - r * nheads;
  const float a = flush(in_proj_out[r * row_stride + a_col + h]);
  float m, g;
  if (a >= 0.0f) {
    m = flush(a + 1.0f);
    g = 1.0f;
  } else {
    m = flush(1.0f / flush(1.0f - a));
    g = flush(m * m);
  }
  // When m lies under the floor constant the gradient is cut to zero. A NaN m fails the comparison
  // and so passes through to the gradient instead of being hidden as zero.
  d_A[gid] = std::bit_cast<float>(0x38d1b717u) > m ? 0.0f : -flush(g * flush(d_A_rate[gid]));
}

void mamba3_backward_a_heavy_tail_into(const DeviceContext&, const DeviceBuffer& d_A, const DeviceBuffer& d_A_rate,
                                       const DeviceBuffer& in_proj_out, std::int64_t rows,
                                       const checks::Mamba3Dims& dims) {
  // The A slice follows the dt slice, hence the extra H in the column offset passed below compared
  // with the dt function.
  const I H = dims.nheads, n = rows * H;
  device_shim::host_launch(
      [&](I g) {
        mamba3_a_heavy_tail_backward_kernel(g, d_A.data(), d_A_rate.data(), in_proj_out.data(),
                                            static_cast<std::int32_t>(n), static_cast<std::int32_t>(H),
                                            static_cast<std::int32_t>(dims.in_proj_width()),
                                            static_cast<std::int32_t>(2 * dims.d_inner + 256 + H));
      },
      device_shim::grid_of(n));
}

// Joins the two gradients that reach dt, one through the decay product and one through the angles,
// then multiplies by the slope of softplus, which is the sigmoid of its argument. With a joined
// gradient of 3 and argument 0, the result is 1.5. Both input buffers must be complete before this
// runs.
void mamba3_dt_softplus_partial_kernel(std::int64_t gid, float* d_dt_pre, float* d_dt_pre_reduce, const float* d_dt_a,
                                       const float* d_dt_angle, const float* in_proj_out, const float* dt_bias,
                                       std::int32_t n, std::int32_t nheads, std::int32_t row_stride,
                                       std::int32_t dt_col) {
  if (gid >= n) return;
  const float s = flush(flush(d_dt_a[gid]) + flush(d_dt_angle[gid]));
  const I r = gid / nheads, h = gid - r * nheads;
  const float x = flush(flush(in_proj_out[r * row_stride + dt_col + h]) + flush(dt_bias[h]));
  // The forward's sigmoid: the softplus argument's exponential has the same bits.
  const float y = x <= 20.0f ? flush(s * mamba3_siso::m3_sigmoid(x)) : s;
  // The bias is added to the projected value, so both have the same derivative. The second copy is
  // kept per row and head and can be reduced over rows to give the bias gradient.
  d_dt_pre[gid] = y;
  d_dt_pre_reduce[gid] = y;
}

void mamba3_backward_dt_partial_into(const DeviceContext&, const DeviceBuffer& d_dt_pre,
                                     const DeviceBuffer& d_dt_pre_reduce, const DeviceBuffer& d_dt_a,
                                     const DeviceBuffer& d_dt_angle, const DeviceBuffer& in_proj_out,
                                     const DeviceBuffer& dt_bias, std::int64_t rows, const checks::Mamba3Dims& dims) {
  const I H = dims.nheads, n = rows * H;
  device_shim::host_launch(
      [&](I g) {
        mamba3_dt_softplus_partial_kernel(g, d_dt_pre.data(), d_dt_pre_reduce.data(), d_dt_a.data(),
                                          d_dt_angle.data(), in_proj_out.data(), dt_bias.data(),
                                          static_cast<std::int32_t>(n), static_cast<std::int32_t>(H),
                                          static_cast<std::int32_t>(dims.in_proj_width()),
                                          static_cast<std::int32_t>(2 * dims.d_inner + 256));
      },
      device_shim::grid_of(n));
}

namespace {
// Rounds up, so a short last chunk still counts: L 33 with Q 16 gives 3, and L 0 gives 0. Q must
// be positive.
I chunks(I L, I Q) { return (L + Q - 1) / Q; }
}  // namespace

// Gradient with respect to one entry of a chunk's Q by Q matrix, in which output step i draws on
// earlier step j. It is the dot product of q at i with k at j, times the dot product of d_y at i
// with v at j. The layout is batch, chunk, head, i, j.
void mamba3_s16_dseg_kernel(std::int64_t gid, float* dseg, const float* d_y, const float* qrot_ext,
                            const float* kscaled, const float* v_ext, std::int32_t B, std::int32_t L, std::int32_t H,
                            std::int32_t Q) {
  const I nc = chunks(L, Q);
  if (gid >= I{B} * nc * H * Q * Q) return;
  // Peels the index from the fastest axis to the slowest. With Q 4, H 2 and at least two chunks,
  // gid 45 gives j 1, i 3, head 0 and chunk 1, which are steps 7 and 5 of the sequence.
  const I j = gid % Q, i = (gid / Q) % Q, h = (gid / (I{Q} * Q)) % H, c = (gid / (I{Q} * Q * H)) % nc,
          b = gid / (I{Q} * Q * H * nc), cs = c * Q;
  // Only pairs with j before i carry a gradient here. Zero is written for the rest, including
  // pairs past L in a short last chunk, so the buffer holds no stale values and the reads below
  // stay within the sequence.
  if (!(j < i && cs + i < L && cs + j < L)) {
    dseg[gid] = 0.0f;
    return;
  }
  const I ri = (b * L + cs + i) * H + h, rj = (b * L + cs + j) * H + h;
  float E = 0.0f;
  for (I n = 0; n < 128; ++n) E = flush(std::fma(flush(qrot_ext[ri * 128 + n]), flush(kscaled[rj * 128 + n]), E));
  float z = 0.0f;
  for (I p = 0; p < 64; ++p) {
    const float sv = flush(E * flush(v_ext[rj * 64 + p]));
    z = flush(std::fma(flush(d_y[ri * 64 + p]), sv, z));
  }
  dseg[gid] = z;
}

// Gathers matrix gradients onto the per-step decay exponents. The entry for row r and column col
// spans the steps after col up to r, so step pos takes part when col < pos <= r. With Q 4 and pos
// 2 those are rows 2 and 3 with columns 0 and 1. Multiplying by seg_l itself is the derivative of
// an exponential.
void mamba3_seg_to_adt_kernel(std::int64_t gid, float* d_adt_seg, const float* dseg, const float* seg_l,
                              std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t Q) {
  if (gid >= I{B} * L * H) return;
  const I nc = chunks(L, Q);
  const I h = gid % H, l = (gid / H) % L, b = gid / (I{L} * H), pos = l % Q, c = l / Q, cs = c * Q;
  // The first step of a chunk has no earlier column inside that chunk, so its share here is zero;
  // chunk-wide decay is handled by mamba3_dacs_reverse_kernel.
  if (pos == 0) {
    d_adt_seg[gid] = 0.0f;
    return;
  }
  // Row offset in units of Q, using the same batch, chunk, head order as the dseg kernel; both
  // buffers are read through it.
  const I base = ((b * nc + c) * H + h) * Q;
  float acc = 0.0f;
  for (I r = pos; r < Q; ++r) {
    if (cs + r >= L) continue;
    for (I col = 0; col < pos; ++col) {
      const I e = (base + r) * Q + col;
      acc = flush(std::fma(flush(dseg[e]), flush(seg_l[e]), acc));
    }
  }
  d_adt_seg[gid] = acc;
}

void mamba3_backward_seg_adt_into(const DeviceContext&, const DeviceBuffer& dseg, const DeviceBuffer& d_adt_seg,
                                  const DeviceBuffer& d_y, const DeviceBuffer& qrot_ext, const DeviceBuffer& kscaled,
                                  const DeviceBuffer& v_ext, const DeviceBuffer& seg_l, std::int64_t B, std::int64_t L,
                                  const checks::Mamba3Dims& dims, std::int64_t chunk) {
  using I32 = std::int32_t;
  const I H = dims.nheads;
  const I32 b32 = static_cast<I32>(B), l32 = static_cast<I32>(L), h32 = static_cast<I32>(H),
            q32 = static_cast<I32>(chunk);
  // The cells of mamba3_s16_dseg_kernel, a chunk block at a time in vector lanes (same bits).
  mamba3_s16_host::mamba3_dseg_blocks_host(dseg.data(), d_y.data(), qrot_ext.data(), kscaled.data(), v_ext.data(),
                                           b32, l32, h32, q32);
  // Reads the dseg values that the call above has just filled, so the two calls cannot be swapped.
  mamba3_s16_host::mamba3_seg_to_adt_host(d_adt_seg.data(), dseg.data(), seg_l.data(), b32, l32, h32, q32);
}

// Reverse of a running sum that restarts at each chunk: every step gets the sum of the gradients
// from itself to the end of its chunk. With Q 4 and d_dacs of 1, 2, 3, 4 the output is 10, 9, 7,
// 4. One index handles a whole chunk for one head, because the sum has to run in order.
void mamba3_dacs_reverse_kernel(std::int64_t gid, float* d_adt_dacs, const float* d_dacs, std::int32_t B,
                                std::int32_t L, std::int32_t H, std::int32_t Q) {
  const I nc = chunks(L, Q);
  if (gid >= I{B} * nc * H) return;
  const I h = gid % H, c = (gid / H) % nc, b = gid / (nc * H), cs = c * Q;
  float acc = 0.0f;
  for (I p = cs + Q - 1; p >= cs; --p) {
    // In a short last chunk the walk starts beyond the sequence, and those positions are skipped
    // without touching either buffer.
    if (p >= L) continue;
    const I e = (b * L + p) * H + h;
    acc = flush(acc + flush(d_dacs[e]));
    d_adt_dacs[e] = acc;
  }
}

void mamba3_backward_dacs_to_adt_into(const DeviceContext&, const DeviceBuffer& d_adt_dacs,
                                      const DeviceBuffer& d_dacs, std::int64_t B, std::int64_t L, std::int64_t H,
                                      std::int64_t chunk) {
  using I32 = std::int32_t;
  device_shim::host_launch(
      [&](I g) {
        mamba3_dacs_reverse_kernel(g, d_adt_dacs.data(), d_dacs.data(), static_cast<I32>(B), static_cast<I32>(L),
                                   static_cast<I32>(H), static_cast<I32>(chunk));
      },
      device_shim::grid_of(B * chunks(L, chunk) * H));
}

// First stage of the suffix sums over time: totals d_theta in blocks of 64 steps, per batch entry,
// head and angle. With L 100 there are two blocks, and the second covers steps 64 to 99. Blocks of
// the same series sit next to each other in the output, which the carry scan depends on.
void mamba3_angle_chunk_sum_kernel(std::int64_t gid, float* angle_block_sums, const float* d_theta, std::int32_t B,
                                   std::int32_t L, std::int32_t nheads) {
  const I nblk = (I{L} + 63) / 64, H = nheads;
  if (gid >= nblk * B * H * 32) return;
  const I f = gid / nblk, k = gid % nblk, i = f % 32, g = f / 32, b = g / H, h = g % H;
  float s = 0.0f;
  for (I t = std::min<I>(64 * k + 64, L) - 1; t >= 64 * k; --t) s = flush(s + flush(d_theta[((b * L + t) * H + h) * 32 + i]));
  angle_block_sums[gid] = s;
}

// Last stage of the suffix sums. angle_block_sums must by now hold the total of all later blocks,
// not the block's own sum. Starting from that carry, the walk goes from the last step of the block
// to the first, so each step ends with the sum from itself to the end of the sequence.
void mamba3_angle_suffix_kernel(std::int64_t gid, float* angle_suffix, const float* d_theta,
                                const float* angle_block_sums, std::int32_t B, std::int32_t L, std::int32_t nheads) {
  const I nblk = (I{L} + 63) / 64, H = nheads;
  if (gid >= nblk * B * H * 32) return;
  const I f = gid / nblk, k = gid % nblk, i = f % 32, g = f / 32, b = g / H, h = g % H;
  float s = flush(angle_block_sums[gid]);
  for (I t = std::min<I>(64 * k + 64, L) - 1; t >= 64 * k; --t) {
    const I e = ((b * L + t) * H + h) * 32 + i;
    s = flush(s + flush(d_theta[e]));
    angle_suffix[e] = s;
  }
}

// Reads each suffix sum to form the dt gradient, the sum over angles of tanh(raw) * pi * suffix,
// and then overwrites it with suffix * dt for the raw-angle kernel. Since it changes its own
// input, it must run exactly once per set of suffix sums.
void mamba3_angle_suffix_dt_kernel(std::int64_t gid, float* d_dt_angle, float* angle_suffix, const float* in_proj_out,
                                   const float* dt_ext, std::int32_t rows, std::int32_t nheads, std::int32_t W,
                                   std::int32_t A) {
  if (gid >= I{rows} * nheads) return;
  using deruzo::checks::numerics::portable_tanhf;
  const float pi = std::bit_cast<float>(0x40490fdbu);
  const I p = gid / nheads;
  const float d = flush(dt_ext[gid]);
  float acc = 0.0f;
  for (I i = 0; i < 32; ++i) {
    const float th = flush(portable_tanhf(flush(in_proj_out[p * W + A + i])));
    // The unscaled value is saved before the write at the end of the loop body; the dt gradient
    // must not include the factor dt.
    const float s = flush(angle_suffix[gid * 32 + i]);
    const float a = flush(th * pi);
    acc = flush(std::fma(a, s, acc));
    angle_suffix[gid * 32 + i] = flush(s * d);
  }
  d_dt_angle[gid] = acc;
}

// Runs five dependent launches: block totals, carry scan, full suffix sums, dt gradient with
// in-place scaling, and reduction over heads. Splitting the time axis into blocks lets long
// sequences be summed in parallel with one short serial scan per series. angle_block_sums is
// scratch space and needs ceil(L / 64) * B * H * 32 values.
void mamba3_backward_angle_into(const DeviceContext&, const DeviceBuffer& angle_suffix,
                                const DeviceBuffer& d_angle_raw, const DeviceBuffer& d_dt_angle,
                                const DeviceBuffer& d_theta, const DeviceBuffer& dt_ext,
                                const DeviceBuffer& in_proj_out, std::int64_t B, std::int64_t L,
                                const checks::Mamba3Dims& dims, const DeviceBuffer& angle_block_sums) {
  using I32 = std::int32_t;
  using device_shim::grid_of;
  using device_shim::host_launch;
  const I H = dims.nheads, R = B * L, nblk = (L + 63) / 64, W = dims.in_proj_width(),
          A = 2 * dims.d_inner + 3 * H + 256;
  const I32 b32 = static_cast<I32>(B), l32 = static_cast<I32>(L), h32 = static_cast<I32>(H);
  float* sums = angle_block_sums.data();
  host_launch([&](I g) { mamba3_angle_chunk_sum_kernel(g, sums, d_theta.data(), b32, l32, h32); },
              grid_of(nblk * B * H * 32));
  const I rows_f = B * H * 32;
  // Turns block totals into the sum of all later blocks, in place, working from the last block to
  // the first. Totals 5, 7, 2 become 9, 2, 0. Each total is read into v before its slot is
  // overwritten with the carry.
  host_launch(
      [&](I f) {
        // An empty sequence has no blocks, so there is nothing to scan.
        if (f >= rows_f || nblk == 0) return;
        float s = 0.0f;
        for (I k = nblk - 1; k >= 0; --k) {
          const float v = flush(sums[f * nblk + k]);
          sums[f * nblk + k] = s;
          s = flush(s + v);
        }
      },
      grid_of(rows_f));
  host_launch([&](I g) { mamba3_angle_suffix_kernel(g, angle_suffix.data(), d_theta.data(), sums, b32, l32, h32); },
              grid_of(nblk * B * H * 32));
  host_launch(
      [&](I g) {
        mamba3_angle_suffix_dt_kernel(g, d_dt_angle.data(), angle_suffix.data(), in_proj_out.data(), dt_ext.data(),
                                      static_cast<I32>(R), h32, static_cast<I32>(W), static_cast<I32>(A));
      },
      grid_of(R * H));
  // Mode 0 limits this launch to the raw-angle gradient, leaving the d_dt_angle values from the
  // previous launch in place. It reads angle_suffix after that launch has multiplied in dt.
  host_launch(
      [&](I g) {
        mamba3_angle_reduce_kernel(g, d_angle_raw.data(), d_dt_angle.data(), angle_suffix.data(), d_theta.data(),
                                   in_proj_out.data(), b32, l32, h32, static_cast<I32>(W), static_cast<I32>(A), 0);
      },
      grid_of(R * 32));
}

// Backward of alpha * (q . k) for one row and head, with alpha differentiated as dt * sg, where sg
// is a sigmoid. q and k each receive the other one times u * alpha. With u 1, a dot product of 2,
// sg 0.5 and dt 0.5, da is 2, the dt gradient 1 and the trap gradient 0.25.
void mamba3_qkdot_backward_kernel(std::int64_t gid, float* d_k_cur, float* d_q_cur, float* d_dt_cur, float* d_trap_cur,
                                  const float* d_qkdot, const float* bn, const float* cn, const float* B_bias,
                                  const float* C_bias, const float* alpha, const float* dt_ext,
                                  const float* sigma_ext, std::int32_t rows, std::int32_t nheads) {
  if (gid >= I{rows} * nheads) return;
  const I p = gid / nheads, h = gid % nheads;
  const float u = flush(d_qkdot[gid]);
  const float s = flush(u * flush(alpha[gid]));
  float acc = 0.0f;
  for (I j = 0; j < 128; ++j) {
    // The bias belongs to the head and the other term to the row, so q and k are rebuilt here for
    // each row and head pair.
    const float q = flush(flush(cn[p * 128 + j]) + flush(C_bias[h * 128 + j]));
    const float k = flush(flush(bn[p * 128 + j]) + flush(B_bias[h * 128 + j]));
    acc = flush(std::fma(q, k, acc));
    d_k_cur[gid * 128 + j] = flush(s * q);
    d_q_cur[gid * 128 + j] = flush(s * k);
  }
  const float da = flush(u * acc);
  const float sg = flush(sigma_ext[gid]);
  d_dt_cur[gid] = flush(da * sg);
  const float w = flush(da * flush(dt_ext[gid]));
  // sg * (1 - sg) is the slope of the sigmoid, so this is the gradient of its raw argument rather
  // than of sg.
  d_trap_cur[gid] = flush(flush(1.0f - sg) * flush(sg * w));
}

void mamba3_backward_qkdot_into(const DeviceContext&, const DeviceBuffer& d_k_cur, const DeviceBuffer& d_q_cur,
                                const DeviceBuffer& d_dt_cur, const DeviceBuffer& d_trap_cur,
                                const DeviceBuffer& d_qkdot, const DeviceBuffer& bn, const DeviceBuffer& cn,
                                const DeviceBuffer& B_bias, const DeviceBuffer& C_bias, const DeviceBuffer& alpha,
                                const DeviceBuffer& dt_ext, const DeviceBuffer& sigma_ext,
                                const checks::Mamba3Dims& dims, std::int64_t R) {
  // Whole (row, head) items per task: the biased rows and both scaled outputs eight values at a
  // time, the q·k sum one chain in the cell's order.
  using V = core::Lanes8;
  const I H = dims.nheads, items = I{static_cast<std::int32_t>(R)} * H;
  // qs and ks are private to the task and are fully overwritten for each item, so nothing carries
  // over between items.
  core::parallel_ranges(items, [&](I g0, I g1) {
    float qs[128], ks[128];
    for (I gid = g0; gid < g1; ++gid) {
      const I p = gid / H, h = gid % H;
      const float u = flush(d_qkdot.data()[gid]);
      const float sc = flush(u * flush(alpha.data()[gid]));
      const V::T sv = V::set1(sc);
      const float *cr = cn.data() + p * 128, *br = bn.data() + p * 128, *cb = C_bias.data() + h * 128,
                  *bb = B_bias.data() + h * 128;
      for (I j = 0; j < 128; j += 8) {
        const V::T q = V::flush(V::add(V::flush(V::load(cr + j)), V::flush(V::load(cb + j))));
        const V::T k = V::flush(V::add(V::flush(V::load(br + j)), V::flush(V::load(bb + j))));
        V::store(qs + j, q);
        V::store(ks + j, k);
        V::store(d_k_cur.data() + gid * 128 + j, V::flush(V::mul(sv, q)));
        V::store(d_q_cur.data() + gid * 128 + j, V::flush(V::mul(sv, k)));
      }
      float acc = 0.0f;
      // The dot product is taken one element at a time from the saved rows, since a lane-wise sum
      // would group the terms differently and could change the last bits.
      for (I j = 0; j < 128; ++j) acc = flush(std::fma(qs[j], ks[j], acc));
      const float da = flush(u * acc);
      const float sg = flush(sigma_ext.data()[gid]);
      d_dt_cur.data()[gid] = flush(da * sg);
      const float w = flush(da * flush(dt_ext.data()[gid]));
      d_trap_cur.data()[gid] = flush(flush(1.0f - sg) * flush(sg * w));
    }
  });
}

// Completes the gradients of dt and trap for one step and head. This step's gamma is
// differentiated as dt * sg, and the previous slot of beta as dt * (1 - sg), both using this
// step's dt and sg. The contributions from the q-k dot product are added first.
void mamba3_beta_join_kernel(std::int64_t gid, float* d_dt_current, float* d_trap, const float* d_dt_cur,
                             const float* d_trap_cur, const float* d_gamma, const float* d_beta, const float* dt_ext,
                             const float* sigma_ext, std::int32_t B, std::int32_t L, std::int32_t nheads) {
  if (gid >= I{B} * L * nheads) return;
  const I t = (gid / nheads) % L;
  const float d = flush(dt_ext[gid]), g = flush(d_gamma[gid]), sg = flush(sigma_ext[gid]), om = flush(1.0f - sg);
  const float x = flush(d * g), y = flush(sg * x);
  float j0 = flush(flush(d_dt_cur[gid]) + flush(sg * g));
  float j1 = flush(flush(d_trap_cur[gid]) + flush(y * om));
  // Beta is shifted by one step, so its gradient sits one row of heads back. The first step has no
  // such slot: with L 3 and 2 heads, gid 6 is step 0 of the second batch entry, and gid 4 would
  // belong to the last step of the first.
  if (t > 0) {
    const float e = flush(d_beta[gid - nheads]);
    j0 = flush(j0 + flush(e * om));
    // The minus sign comes from 1 - sg, which falls as sg rises. With e 1, d 2 and sg 0.25, the
    // added term is -0.375.
    j1 = flush(j1 + flush(flush(-flush(e * d) * sg) * om));
  }
  d_dt_current[gid] = j0;
  d_trap[gid] = j1;
}

void mamba3_backward_join_current_into(const DeviceContext&, const DeviceBuffer& d_k_heads,
                                       const DeviceBuffer& d_q_heads, const DeviceBuffer& d_dt_current,
                                       const DeviceBuffer& d_trap, const DeviceBuffer& d_k_cur,
                                       const DeviceBuffer& d_q_cur, const DeviceBuffer& d_k_rotary,
                                       const DeviceBuffer& d_q_rotary, const DeviceBuffer& d_gamma,
                                       const DeviceBuffer& d_dt_cur, const DeviceBuffer& d_trap_cur,
                                       const DeviceBuffer& d_beta, const DeviceBuffer& dt_ext,
                                       const DeviceBuffer& sigma_ext, std::int64_t B, std::int64_t L,
                                       const checks::Mamba3Dims& dims) {
  const I H = dims.nheads, n = B * L * H * 128;
  float* kh = d_k_heads.data();
  float* qh = d_q_heads.data();
  const float* kc = d_k_cur.data();
  const float* qc = d_q_cur.data();
  const float* kr = d_k_rotary.data();
  const float* qr = d_q_rotary.data();
  // Keys and queries are used twice, in the skip dot product and in the rotated state path, so the
  // two gradients are added element by element.
  device_shim::host_launch(
      [&](I i) {
        if (i >= n) return;
        kh[i] = flush(flush(kc[i]) + flush(kr[i]));
        qh[i] = flush(flush(qc[i]) + flush(qr[i]));
      },
      device_shim::grid_of(n));
  device_shim::host_launch(
      [&](I g) {
        mamba3_beta_join_kernel(g, d_dt_current.data(), d_trap.data(), d_dt_cur.data(), d_trap_cur.data(),
                                d_gamma.data(), d_beta.data(), dt_ext.data(), sigma_ext.data(),
                                static_cast<std::int32_t>(B), static_cast<std::int32_t>(L),
                                static_cast<std::int32_t>(H));
      },
      device_shim::grid_of(B * L * H));
}

namespace {
using I32 = std::int32_t;
// Keeps only the low 32 bits, so a count beyond the int32 range would wrap silently; callers must
// pass sizes that fit.
I32 low32(std::int64_t v) { return static_cast<I32>(v); }
}  // namespace

// The three intra gradients written here are only part of the totals;
// mamba3_backward_join_s16_s17_into and mamba3_backward_join_rotary_into add the remaining shares
// later.
void mamba3_backward_s16_s15_into(const DeviceContext&, const DeviceBuffer& d_qrot_intra,
                                  const DeviceBuffer& d_kscaled_intra, const DeviceBuffer& d_v_intra,
                                  const DeviceBuffer& d_y, const DeviceBuffer& qrot_ext, const DeviceBuffer& kscaled,
                                  const DeviceBuffer& v_ext, const DeviceBuffer& seg_l, std::int64_t B,
                                  std::int64_t L, const checks::Mamba3Dims& dims, std::int64_t chunk) {
  mamba3_s16_host::mamba3_s16_qkv_backward_host(d_qrot_intra.data(), d_kscaled_intra.data(), d_v_intra.data(),
                                                d_y.data(), qrot_ext.data(), kscaled.data(), v_ext.data(),
                                                seg_l.data(), low32(B), low32(L), low32(dims.nheads), low32(chunk));
}

// Backward of scaling each 128-wide key row by its own gamma. The key gradient is gamma times the
// incoming row, and the gamma gradient is the dot product of the incoming row with the unscaled
// key. d_kscaled must therefore be the joined total, not one of its parts.
void mamba3_backward_s15_only_into(const DeviceContext&, const DeviceBuffer& d_krot, const DeviceBuffer& d_gamma,
                                   const DeviceBuffer& d_kscaled, const DeviceBuffer& krot_ext,
                                   const DeviceBuffer& gamma, std::int64_t n) {
  const I rows = low32(n);
  float* dk = d_krot.data();
  float* dg = d_gamma.data();
  const float* g = d_kscaled.data();
  const float* k = krot_ext.data();
  const float* gm = gamma.data();
  device_shim::host_launch(
      [&](I r) {
        if (r >= rows) return;
        const float s = flush(gm[r]);
        float acc = 0.0f;
        for (I e = r * 128; e < r * 128 + 128; ++e) {
          const float x = flush(g[e]), y = flush(k[e]);
          dk[e] = flush(s * x);
          acc = flush(std::fma(x, y, acc));
        }
        dg[r] = acc;
      },
      device_shim::grid_of(rows));
}

// Produces d_h, which mamba3_backward_s17_operands_into takes as an input, so this pass has to run
// first with the same chunk size.
void mamba3_backward_s17_state_into(const DeviceContext&, const DeviceBuffer& d_h, const DeviceBuffer& d_y,
                                    const DeviceBuffer& qrot_ext, const DeviceBuffer& dacs, std::int64_t B,
                                    std::int64_t L, const checks::Mamba3Dims& dims, std::int64_t chunk) {
  mamba3_s16_host::mamba3_s17_reverse_state_host(d_h.data(), d_y.data(), qrot_ext.data(), dacs.data(), low32(B),
                                                 low32(L), low32(dims.nheads), low32(chunk));
}

// Uses both the forward chunk_states and the reversed d_h. Its results are partial gradients that
// mamba3_backward_join_s16_s17_into adds to the intra-chunk ones.
void mamba3_backward_s17_operands_into(const DeviceContext&, const DeviceBuffer& d_qrot_state,
                                       const DeviceBuffer& d_dacs_y, const DeviceBuffer& d_kscaled_state,
                                       const DeviceBuffer& d_v_state, const DeviceBuffer& d_dacs_state,
                                       const DeviceBuffer& d_y, const DeviceBuffer& qrot_ext,
                                       const DeviceBuffer& kscaled, const DeviceBuffer& v_ext,
                                       const DeviceBuffer& dacs, const DeviceBuffer& chunk_states,
                                       const DeviceBuffer& d_h, std::int64_t B, std::int64_t L,
                                       const checks::Mamba3Dims& dims, std::int64_t chunk) {
  mamba3_s16_host::mamba3_s17_operands_host(d_qrot_state.data(), d_dacs_y.data(), d_kscaled_state.data(),
                                            d_v_state.data(), d_dacs_state.data(), d_y.data(), qrot_ext.data(),
                                            kscaled.data(), v_ext.data(), dacs.data(), chunk_states.data(),
                                            d_h.data(), low32(B), low32(L), low32(dims.nheads), low32(chunk));
}

namespace {
// out = a + b element by element over n (one launch; a is the left operand).
void join_sum(float* out, const float* a, const float* b, I n) {
  device_shim::host_launch(
      [&](I e) {
        if (e < n) out[e] = flush(flush(a[e]) + flush(b[e]));
      },
      device_shim::grid_of(n));
}
}  // namespace

void mamba3_backward_join_s16_s17_into(const DeviceContext&, const DeviceBuffer& d_qrot,
                                       const DeviceBuffer& d_kscaled, const DeviceBuffer& d_xs,
                                       const DeviceBuffer& d_dacs, const DeviceBuffer& d_qrot_intra,
                                       const DeviceBuffer& d_qrot_state, const DeviceBuffer& d_kscaled_intra,
                                       const DeviceBuffer& d_kscaled_state, const DeviceBuffer& d_v_skip_intra,
                                       const DeviceBuffer& d_v_state, const DeviceBuffer& d_dacs_y,
                                       const DeviceBuffer& d_dacs_state, std::int64_t n_qk, std::int64_t n_v,
                                       std::int64_t n_row) {
  // Adds the within-chunk share on the left to the share carried by state across chunks on the
  // right. Queries and keys have the same length n_qk, while values and the per-row terms have
  // their own. The value input must already include the skip gradient.
  join_sum(d_qrot.data(), d_qrot_intra.data(), d_qrot_state.data(), low32(n_qk));
  join_sum(d_kscaled.data(), d_kscaled_intra.data(), d_kscaled_state.data(), low32(n_qk));
  join_sum(d_xs.data(), d_v_skip_intra.data(), d_v_state.data(), low32(n_v));
  join_sum(d_dacs.data(), d_dacs_y.data(), d_dacs_state.data(), low32(n_row));
}

void mamba3_backward_join_two_into(const DeviceContext&, const DeviceBuffer& sum, const DeviceBuffer& a,
                                   const DeviceBuffer& b, std::int64_t n) {
  join_sum(sum.data(), a.data(), b.data(), low32(n));
}

namespace {

// Pair i of row r of the rotary backward, given the pair's sine and cosine (unused past 32).
inline void rotary_backward_pair(I r, I i, float s, float c, float* d_q_rotary, float* d_k_rotary, float* d_theta,
                                 const float* d_qrot, const float* d_krot, const float* bn, const float* cn,
                                 const float* B_bias, const float* C_bias, I nheads) {
  // Row r combines a sequence row p and a head h. The gradients are indexed by r, but the
  // unrotated inputs by p and their biases by h. Pair i occupies elements 2i and 2i + 1.
  const I p = r / nheads, h = r % nheads, e0 = r * 128 + 2 * i, e1 = e0 + 1;
  const float gq0 = flush(d_qrot[e0]), gq1 = flush(d_qrot[e1]), gk0 = flush(d_krot[e0]), gk1 = flush(d_krot[e1]);
  // Only the first 32 pairs, or 64 of the 128 elements, are rotated. The others pass their
  // gradients through unchanged and have no angle slot to write.
  if (i >= 32) {
    d_q_rotary[e0] = gq0;
    d_q_rotary[e1] = gq1;
    d_k_rotary[e0] = gk0;
    d_k_rotary[e1] = gk1;
    return;
  }
  // Applies the inverse rotation, which is the transpose of the forward one. With s 1 and c 0, a
  // gradient pair (3, 5) becomes (5, -3).
  d_q_rotary[e0] = flush(flush(gq0 * c) + flush(gq1 * s));
  d_q_rotary[e1] = flush(flush(gq1 * c) - flush(gq0 * s));
  d_k_rotary[e0] = flush(flush(gk0 * c) + flush(gk1 * s));
  d_k_rotary[e1] = flush(flush(gk1 * c) - flush(gk0 * s));
  auto unrot = [&](const float* rows, const float* bias, I j) {
    return flush(flush(rows[p * 128 + j]) + flush(bias[h * 128 + j]));
  };
  const float q0 = unrot(cn, C_bias, 2 * i), q1 = unrot(cn, C_bias, 2 * i + 1);
  const float k0 = unrot(bn, B_bias, 2 * i), k1 = unrot(bn, B_bias, 2 * i + 1);
  // These are the derivatives of the rotated pair with respect to the angle: the forward makes q0
  // * c - q1 * s and q0 * s + q1 * c. They need the values before rotation, hence the rebuild
  // above.
  const float aq = flush(-flush(q0 * s) - flush(q1 * c)), bq = flush(flush(q0 * c) - flush(q1 * s));
  const float ak = flush(-flush(k0 * s) - flush(k1 * c)), bk = flush(flush(k0 * c) - flush(k1 * s));
  // q and k turn by the same angle, so all four products add into one gradient, in this fixed
  // order. At angle 0 with q (1, 0), query gradient (0, 2) and zero key gradients, the result is
  // 2.
  float g = flush(std::fma(gq0, aq, 0.0f));
  g = flush(std::fma(gq1, bq, g));
  g = flush(std::fma(gk0, ak, g));
  g = flush(std::fma(gk1, bk, g));
  d_theta[r * 32 + i] = g;
}

}  // namespace

void mamba3_rotary_backward_kernel(std::int64_t gid, float* d_q_rotary, float* d_k_rotary, float* d_theta,
                                   const float* d_qrot, const float* d_krot, const float* bn, const float* cn,
                                   const float* B_bias, const float* C_bias, const float* angles, std::int32_t n,
                                   std::int32_t nheads) {
  // Here n counts pairs, 64 to a row, not elements or rows.
  if (gid >= n) return;
  const I r = gid / 64, i = gid % 64;
  float s = 0.0f, c = 0.0f;
  // There are only 32 angles per row, so looking one up for a later pair would read the next row's
  // angles.
  if (i < 32) mamba3_siso::m3_sincos(flush(angles[r * 32 + i]), s, c);
  rotary_backward_pair(r, i, s, c, d_q_rotary, d_k_rotary, d_theta, d_qrot, d_krot, bn, cn, B_bias, C_bias, nheads);
}

void mamba3_backward_rotary_only_into(const DeviceContext&, const DeviceBuffer& d_q_rotary,
                                      const DeviceBuffer& d_k_rotary, const DeviceBuffer& d_theta,
                                      const DeviceBuffer& d_qrot, const DeviceBuffer& d_krot, const DeviceBuffer& bn,
                                      const DeviceBuffer& cn, const DeviceBuffer& B_bias, const DeviceBuffer& C_bias,
                                      const DeviceBuffer& angles, std::int64_t n, std::int64_t nheads) {
  // Whole rows per task: a row's 32 sines and cosines eight angles at a time, the pairs as the cell forms them.
  const I rows = I{low32(n)} / 64, H = low32(nheads);
  core::parallel_ranges(rows, [&](I r0, I r1) {
    float ang[32], sn[32], cs[32];
    for (I r = r0; r < r1; ++r) {
      for (I i = 0; i < 32; ++i) ang[i] = flush(angles.data()[r * 32 + i]);
      for (I i = 0; i < 32; i += 8) mamba3_fwd_host::_m3_sincos8(ang + i, sn + i, cs + i);
      // Pairs from 32 on get zeros in place of sine and cosine; the arrays hold only 32 entries,
      // and the pair function returns before using either value.
      for (I i = 0; i < 64; ++i)
        rotary_backward_pair(r, i, i < 32 ? sn[i] : 0.0f, i < 32 ? cs[i] : 0.0f, d_q_rotary.data(), d_k_rotary.data(),
                             d_theta.data(), d_qrot.data(), d_krot.data(), bn.data(), cn.data(), B_bias.data(),
                             C_bias.data(), H);
    }
  });
}

void mamba3_backward_join_rotary_into(const DeviceContext&, const DeviceBuffer& d_v_skip_intra,
                                      const DeviceBuffer& d_v_skip, const DeviceBuffer& d_v_intra, std::int64_t R,
                                      const checks::Mamba3Dims& dims) {
  // Adds the skip and within-chunk gradients of the values. The result is the left input for d_xs
  // in mamba3_backward_join_s16_s17_into, so this must run before that call. The product is formed
  // in 64 bits and then narrowed, so it has to fit in an int32.
  join_sum(d_v_skip_intra.data(), d_v_skip.data(), d_v_intra.data(), low32(R * dims.d_inner));
}

}  // namespace deruzo::mamba::host::gen::mamba3_backward
