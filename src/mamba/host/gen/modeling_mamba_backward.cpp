/*
 * Computes the gate, softplus, concatenation, convolution and RMS-norm stages of a Mamba block's
 * backward pass over flat row-major float buffers. Each launcher checks lengths through _require,
 * returns early when there is no work, then gives host_launch a lambda that derives its
 * coordinates from the item index and writes its own output slots. The stages share no state, so
 * their order is set by the buffers: du_D from the gate feeds the du join, whose dconv feeds both
 * dhin and the tap products, while dhin and the gate's dz are later joined into dP. Arithmetic
 * results pass through flush step by step, whereas the concatenations copy values untouched.
 */
#include "mamba/host/gen/modeling_mamba_backward.hpp"

#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::mamba::host::gen::modeling_mamba_backward {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
using device_shim::grid_of;
using device_shim::host_launch;

// 1 + exp(−x) as one float32 addition: +inf below −88.72283, exactly 1 where exp gives +0.
float sigmoid_den(float x) { return 1.0f + portable_expf(-x); }

}  // namespace

// Compares lengths in floats and throws on a shortfall; a need of zero is met by an empty buffer.
// Launchers call it before touching data(), so a refusal happens before the first write.
void _require(std::int64_t have, std::int64_t need, const char* name, const char* shape) {
  if (have < need)
    throw Refusal(std::string("modeling_mamba_backward: buffer '") + name + "' holds " + std::to_string(have) +
                  " floats, needs " + std::to_string(need) + " for " + shape);
}

// Evaluates s * (x * (1 - s) + 1) in four flushed steps. At x = 0 the denominator is 2, so s =
// 0.5, b = 0, c = 1 and the result is 0.5. For large finite x the denominator is exactly 1, which
// gives s = 1, a = 0 and a slope of 1.
float _silu_prime(float x) {
  // A NaN input is handed back as it came, before any arithmetic.
  if (std::isnan(x)) return x;
  const float s = flush(1.0f / sigmoid_den(x));
  const float a = flush(1.0f - s);
  const float b = flush(x * a);
  const float c = flush(b + 1.0f);
  return flush(s * c);
}

// The outputs are taken as const references too, because the results are written through data()
// and the buffer handles stay unchanged.
void mamba_bwd_gate_into(const DeviceContext&, const DeviceBuffer& dsk, const DeviceBuffer& dz,
                         const DeviceBuffer& du_D, const DeviceBuffer& pD, const DeviceBuffer& dg,
                         const DeviceBuffer& skip_out, const DeviceBuffer& silu_out, const DeviceBuffer& in_proj_out,
                         const DeviceBuffer& D, std::int64_t M, std::int64_t di) {
  const std::int64_t n = M * di;
  _require(dsk.length(), n, "dsk", "[M, di]");
  _require(dz.length(), n, "dz", "[M, di]");
  _require(du_D.length(), n, "du_D", "[M, di]");
  _require(pD.length(), n, "pD", "[M, di]");
  _require(dg.length(), n, "dg", "[M, di]");
  _require(skip_out.length(), n, "skip.out", "[M, di]");
  _require(silu_out.length(), n, "silu.out", "[M, di]");
  _require(in_proj_out.length(), 2 * n, "in_proj.out", "[M, 2di]");
  _require(D.length(), di, "D", "[di]");
  // Comes after the length checks, so a short D is refused even when M is 0.
  if (n < 1) return;
  float *o_sk = dsk.data(), *o_z = dz.data(), *o_du = du_D.data(), *o_pd = pD.data();
  const float *g_in = dg.data(), *sk = skip_out.data(), *u = silu_out.data(), *xz = in_proj_out.data(),
              *pDw = D.data();
  host_launch(
      [&](std::int64_t gid) {
        // Items at or past n do nothing, so a grid larger than n cannot index outside the buffers.
        if (gid >= n) return;
        const std::int64_t m = gid / di, j = gid - m * di;
        // Rows of in_proj.out are 2 * di wide and z is the second half. With di = 4, gid = 6 gives
        // m = 1, j = 2 and index 8 + 4 + 2 = 14.
        const float z = flush(xz[m * 2 * di + di + j]);
        const float g = flush(g_in[gid]);
        // p is the gradient for the scan output and is reused below for du_D and pD, so all three
        // see the same rounded value.
        const float p = flush(g * mamba::checks::silu(z));
        o_sk[gid] = p;
        o_z[gid] = flush(_silu_prime(z) * flush(g * flush(sk[gid])));
        o_du[gid] = flush(flush(pDw[j]) * p);
        o_pd[gid] = flush(p * flush(u[gid]));
      },
      grid_of(n));
}

// Scales the step-size gradient by the slope of softplus, which is the sigmoid of its input. That
// input is rebuilt here from the raw projection plus the per-channel bias.
void mamba_bwd_ddtp_into(const DeviceContext&, const DeviceBuffer& ddtp, const DeviceBuffer& ddelta,
                         const DeviceBuffer& dt_proj_out, const DeviceBuffer& dt_proj_bias, std::int64_t M,
                         std::int64_t di) {
  const std::int64_t n = M * di;
  _require(ddtp.length(), n, "ddtp", "[M, di]");
  _require(ddelta.length(), n, "ddelta", "[M, di]");
  _require(dt_proj_out.length(), n, "dt_proj.out", "[M, di]");
  _require(dt_proj_bias.length(), di, "dt_proj.bias", "[di]");
  if (n < 1) return;
  float* out = ddtp.data();
  const float *dd = ddelta.data(), *raw = dt_proj_out.data(), *bias = dt_proj_bias.data();
  host_launch(
      [&](std::int64_t gid) {
        if (gid >= n) return;
        const std::int64_t j = gid % di;
        const float v = flush(flush(raw[gid]) + flush(bias[j]));
        const float g = flush(dd[gid]);
        // At v = 0 the factor is 1 / 2, so g = 3 gives 1.5. The limit is inclusive: v = 20 still
        // takes the sigmoid, and larger values pass g through unscaled. The cut must match the
        // forward's switch to the identity.
        out[gid] = v <= 20.0f ? flush(g * flush(1.0f / sigmoid_den(v))) : g;
      },
      grid_of(n));
}

void mamba_bwd_concat_xp_into(const DeviceContext&, const DeviceBuffer& dXP, const DeviceBuffer& ddtl,
                              const DeviceBuffer& dBm, const DeviceBuffer& dCm, std::int64_t M,
                              const mamba::checks::MambaDims& dims) {
  // A row is r + 32 wide because B and C contribute 16 state values each. With r = 2 a row has 34
  // columns: 0 to 1 from ddtl, 2 to 17 from dBm and 18 to 33 from dCm.
  const std::int64_t r = dims.dt_rank, wd = r + 32;
  _require(dXP.length(), M * wd, "dXP", "[M, r+2N]");
  _require(ddtl.length(), M * r, "ddtl", "[M, r]");
  _require(dBm.length(), M * 16, "dBm", "[M, 16]");
  _require(dCm.length(), M * 16, "dCm", "[M, 16]");
  if (M < 1) return;
  float* out = dXP.data();
  const float *pt = ddtl.data(), *pb = dBm.data(), *pc = dCm.data();
  host_launch(
      [&](std::int64_t i) {
        if (i >= M) return;
        for (std::int64_t c = 0; c < r; ++c) out[i * wd + c] = pt[i * r + c];
        for (std::int64_t c = 0; c < 16; ++c) {
          out[i * wd + r + c] = pb[i * 16 + c];
          out[i * wd + r + 16 + c] = pc[i * 16 + c];
        }
      },
      grid_of(M));
}

// Rebuilds the two-halves layout of the input projection's output so that one weight gradient can
// cover both halves. With di = 3, row 1 starts at 6, takes dhin at 6 to 8 and dz at 9 to 11.
void mamba_bwd_concat_p_into(const DeviceContext&, const DeviceBuffer& dP, const DeviceBuffer& dhin,
                             const DeviceBuffer& dz, std::int64_t M, std::int64_t di) {
  _require(dP.length(), 2 * M * di, "dP", "[M, 2di]");
  _require(dhin.length(), M * di, "dhin", "[M, di]");
  _require(dz.length(), M * di, "dz", "[M, di]");
  if (M < 1 || di < 1) return;
  float* out = dP.data();
  const float *ph = dhin.data(), *pz = dz.data();
  host_launch(
      [&](std::int64_t i) {
        if (i >= M) return;
        for (std::int64_t c = 0; c < di; ++c) {
          out[i * 2 * di + c] = ph[i * di + c];
          out[i * 2 * di + di + c] = pz[i * di + c];
        }
      },
      grid_of(M));
}

// Sums the three paths by which u affects the output: the D skip, the scan, and the projection
// that yields delta, B and C. It then carries the sum back through the SiLU that follows the
// convolution.
void mamba_bwd_du_join_into(const DeviceContext&, const DeviceBuffer& du, const DeviceBuffer& dconv,
                            const DeviceBuffer& du_D, const DeviceBuffer& du_s, const DeviceBuffer& du_x,
                            const DeviceBuffer& conv_out, std::int64_t M, std::int64_t di) {
  const std::int64_t n = M * di;
  _require(du.length(), n, "du", "[M, di]");
  _require(dconv.length(), n, "dconv", "[M, di]");
  _require(du_D.length(), n, "du_D", "[M, di]");
  _require(du_s.length(), n, "du_s", "[M, di]");
  _require(du_x.length(), n, "du_x", "[M, di]");
  _require(conv_out.length(), n, "conv.out", "[M, di]");
  if (n < 1) return;
  float *o_du = du.data(), *o_dc = dconv.data();
  const float *a = du_D.data(), *b = du_s.data(), *c = du_x.data(), *x = conv_out.data();
  host_launch(
      [&](std::int64_t gid) {
        if (gid >= n) return;
        // The grouping is part of the result, since float addition is not associative: du_D + du_s
        // is rounded first and du_x is added to that.
        const float p = flush(flush(a[gid]) + flush(b[gid]));
        const float q = flush(flush(c[gid]) + p);
        o_du[gid] = q;
        // The slope is taken at the convolution output, the value before the activation, not at u.
        o_dc[gid] = flush(_silu_prime(flush(x[gid])) * q);
      },
      grid_of(n));
}

// Gathers, for an input position t, the gradients of the up to four later outputs that used it.
// Here M in the shape texts is B * L.
void mamba_bwd_dhin_into(const DeviceContext&, const DeviceBuffer& dhin, const DeviceBuffer& dconv,
                         const DeviceBuffer& conv1d_weight, std::int64_t B, std::int64_t L, std::int64_t di) {
  const std::int64_t n = B * L * di;
  _require(dhin.length(), n, "dhin", "[M, di]");
  _require(dconv.length(), n, "dconv", "[M, di]");
  _require(conv1d_weight.length(), 4 * di, "conv1d.weight", "[di, 4]");
  if (n < 1) return;
  float* out = dhin.data();
  const float *dc = dconv.data(), *w = conv1d_weight.data();
  host_launch(
      [&](std::int64_t gid) {
        if (gid >= n) return;
        // Splits gid into sequence b, position t and channel c. With L = 5 and di = 2, gid = 17
        // gives b = 1, r = 7, t = 3 and c = 1.
        const std::int64_t b = gid / (L * di), r = gid - b * L * di, t = r / di, c = r - t * di;
        float a = 0.0f;
        for (std::int64_t k = 0; k < 4; ++k) {
          // Input t met tap k when output t + 3 - k was formed. With L = 5 and t = 3, k = 0 and k
          // = 1 point to positions 6 and 5 past the end and are skipped, while k = 2 and k = 3
          // read 4 and 3. Without the bound the read would run into the next sequence.
          const std::int64_t s = t + 3 - k;
          if (s < L) a = flush(std::fma(flush(w[c * 4 + k]), flush(dc[(b * L + s) * di + c]), a));
        }
        out[gid] = a;
      },
      grid_of(n));
}

// Forms the summands of one tap's weight gradient and leaves the sum over rows to the caller,
// which keeps this stage elementwise.
void mamba_bwd_conv_tap_product_into(const DeviceContext&, const DeviceBuffer& p_out, const DeviceBuffer& dconv,
                                     const DeviceBuffer& in_proj_out, const DeviceBuffer& conv_window,
                                     std::int64_t B, std::int64_t L, std::int64_t di, std::int64_t k) {
  // The tap is checked before the buffers, because k enters the index arithmetic below.
  if (k < 0 || k >= 4)
    throw Refusal("mamba_bwd_conv_tap_product_into: tap k must be in [0, 4), got " + std::to_string(k));
  const std::int64_t n = B * L * di;
  _require(p_out.length(), n, "p_out", "[M, di]");
  _require(dconv.length(), n, "dconv", "[M, di]");
  _require(in_proj_out.length(), 2 * n, "in_proj.out", "[M, 2di]");
  _require(conv_window.length(), 4 * B * di, "conv.window", "[B, di, 4]");
  if (n < 1) return;
  float* out = p_out.data();
  const float *dc = dconv.data(), *xz = in_proj_out.data(), *win = conv_window.data();
  host_launch(
      [&](std::int64_t gid) {
        if (gid >= n) return;
        const std::int64_t b = gid / (L * di), r = gid - b * L * di, t = r / di, c = r - t * di;
        const std::int64_t s = t + k - 3;
        // A negative s means the input precedes the sequence and comes from window slot s + 4. At
        // t = 0, k = 0 gives s = -3 and slot 1, k = 2 gives s = -1 and slot 3, and k = 3 reads
        // position 0 itself from the first half of the in_proj row.
        const float x = s >= 0 ? xz[(b * L + s) * 2 * di + c] : win[(b * di + c) * 4 + s + 4];
        out[gid] = flush(flush(x) * flush(dc[gid]));
      },
      grid_of(n));
}

// Works on one whole row per item, because the normaliser depends on all dm inputs and so couples
// their gradients.
void mamba_bwd_norm_into(const DeviceContext&, const DeviceBuffer& dx, const DeviceBuffer& drstd,
                         const DeviceBuffer& pW, const DeviceBuffer& dres, const DeviceBuffer& dnrm,
                         const DeviceBuffer& x, const DeviceBuffer& norm_out, const DeviceBuffer& norm_weight,
                         const DeviceBuffer& norm_sumsq, std::int64_t M, std::int64_t dm) {
  _require(dx.length(), M * dm, "dx", "[M, dm]");
  _require(drstd.length(), M, "drstd", "[M]");
  _require(pW.length(), M * dm, "pW", "[M, dm]");
  _require(dres.length(), M * dm, "dres", "[M, dm]");
  _require(dnrm.length(), M * dm, "dnrm", "[M, dm]");
  _require(x.length(), M * dm, "x", "[M, dm]");
  _require(norm_out.length(), M * dm, "norm.out", "[M, dm]");
  _require(norm_weight.length(), dm, "norm.weight", "[dm]");
  _require(norm_sumsq.length(), M, "norm.sumsq", "[M]");
  if (M < 1) return;
  float *o_dx = dx.data(), *o_dr = drstd.data(), *o_pw = pW.data();
  const float *pres = dres.data(), *pg = dnrm.data(), *px = x.data(), *pw = norm_weight.data(),
              *pss = norm_sumsq.data();
  host_launch(
      [&](std::int64_t m) {
        if (m >= M) return;
        const float f = static_cast<float>(dm);
        // The scale is recomputed from the stored sum of squares with the same epsilon constant
        // the checks code uses.
        const float rstd = mamba::checks::inv_rms(pss[m], dm, mamba::checks::kRmsEps);
        const float* xr = px + m * dm;
        const float* gr = pg + m * dm;
        // This sum must be complete before the second loop, since each dx entry subtracts a share
        // of it. It runs in ascending j, which fixes the rounding.
        float a = 0.0f;
        for (std::int64_t j = 0; j < dm; ++j)
          a = flush(std::fma(flush(flush(pw[j]) * flush(gr[j])), flush(xr[j]), a));
        // With rstd = 1, dm = 2, x = w = {1, 1} and gradient {1, 0}, a = 1 and c = 0.5, so the two
        // entries added to dres are 1 - 0.5 = 0.5 and 0 - 0.5 = -0.5.
        const float c = flush(flush(rstd * flush(rstd * rstd)) / f);
        o_dr[m] = a;
        for (std::int64_t j = 0; j < dm; ++j) {
          const float xj = flush(xr[j]), wj = flush(pw[j]), gj = flush(gr[j]);
          const float h = flush(rstd * xj);
          // Per-row part of the norm weight's gradient; the caller sums it over M.
          o_pw[m * dm + j] = flush(gj * h);
          const float p1 = flush(rstd * flush(gj * wj));
          const float p2 = flush(a * flush(c * xj));
          // dres enters directly because the block adds its input to its output, so the output
          // gradient also reaches x unchanged.
          o_dx[m * dm + j] = flush(flush(pres[m * dm + j]) + flush(p1 - p2));
        }
      },
      grid_of(M));
}

}  // namespace deruzo::mamba::host::gen::modeling_mamba_backward
