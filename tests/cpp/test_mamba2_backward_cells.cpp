// The Mamba-2 backward cells: the chunked-scan chain against central differences of a
// float64 recurrence, and the tail, dt and convolution cells against float64 derivatives
// written from the forward steps they reverse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/gen/mamba2_backward.hpp"
#include "mamba/host/gen/mamba2_ssd_backward.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba/host/gen/ssd_minimal.hpp"
#include "mamba_test_support.hpp"

namespace ds = deruzo::mamba::host::device_shim;
namespace mm = deruzo::mamba::host::gen::mamba2_ssd_backward;
namespace tb = deruzo::mamba::host::gen::mamba2_backward;
using ds::DeviceBuffer;
using ds::DeviceContext;

namespace {

using I = std::int64_t;
using V = std::vector<double>;

// Runs a cell over n flat indices. A cell that fills two arrays of different length is launched
// with the larger count.
template <class Cell>
void launch(I n, Cell&& cell) {
  ds::host_launch(cell, ds::grid_of(n));
}
DeviceBuffer up(const std::vector<float>& v) { return deruzo::mamba::host::gen::modeling_mamba::mamba_upload(DeviceContext{}, v); }
DeviceBuffer z(I n) { return deruzo::mamba::host::gen::modeling_mamba::zeros(n); }
// Copies the first n floats out, so that results outlive the device buffers of one thread setting.
std::vector<float> host(const DeviceBuffer& b, I n) { return std::vector<float>(b.data(), b.data() + n); }

// Loss Σ dy·y of the plain recurrence h_t = exp(dt·A)·h + dt·x⊗B, y_t = h_t·C (float64).
double ssd_loss(const V& x, const V& Bm, const V& Cm, const V& dt, const V& A, const V& dy, I Bb, I L, I H) {
  // y is weighted linearly by dy, so the gradient of this sum is what the backward cells return
  // when dy is their incoming gradient. A is the signed exponent itself here, not its logarithm.
  double loss = 0;
  std::vector<double> h(static_cast<std::size_t>(H * 64 * 128));
  for (I b = 0; b < Bb; ++b) {
    // Each sequence starts from a zero state, matching the zero initial state given to the forward
    // pass.
    std::fill(h.begin(), h.end(), 0.0);
    for (I t = 0; t < L; ++t) {
      const I r = b * L + t;
      for (I hh = 0; hh < H; ++hh) {
        const double d = dt[r * H + hh], a = std::exp(d * A[hh]);
        for (I p = 0; p < 64; ++p) {
          const double xv = d * x[r * H * 64 + hh * 64 + p];
          double y = 0;
          double* hp = h.data() + (hh * 64 + p) * 128;
          for (I n = 0; n < 128; ++n) {
            // The state takes in the current row before y reads it, so B and C of the same row
            // interact.
            hp[n] = a * hp[n] + xv * Bm[r * 128 + n];
            y += hp[n] * Cm[r * 128 + n];
          }
          loss += y * dy[(r * H + hh) * 64 + p];
        }
      }
    }
  }
  return loss;
}

// A null pointer removes the variable and so selects the default worker count. The environment
// belongs to the whole process, so the test has to clear it when its loop ends.
void set_threads(const char* w) {
  if (w) setenv("DERUZO_CPU_THREADS", w, 1);
  else unsetenv("DERUZO_CPU_THREADS");
}

}  // namespace

// Runs the forward scan, then the backward cells in dependency order, under three worker settings.
// The gradients must agree bit for bit between settings and match finite differences of ssd_loss.
TEST(Mamba2BackwardCells, ScanChainMatchesCentralDifferences) {
  const DeviceContext ctx;
  // 300 rows give nc = 2 chunks: a full one and one with 44 rows. With two heads di is 128 and a
  // row of xbc is W = 384 wide.
  const I Bb = 1, L = 300, H = 2, di = 64 * H, W = di + 256, nc = 2, R = Bb * L, T = 256;
  std::mt19937 g(11);
  const auto xbc = mamba_test::rnd(g, R * W, -1, 1);
  const auto dt = mamba_test::rnd(g, R * H, 0.002f, 0.05f);
  // A is negative and dt positive, so each decay exp(dt·A) lies below 1; the strongest here is
  // about exp(-0.1) = 0.905.
  const auto A = mamba_test::rnd(g, H, -2.0f, -0.5f);
  const auto dy = mamba_test::rnd(g, R * di, -1, 1);
  std::vector<std::vector<std::vector<float>>> runs;
  for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(threads);
    DeviceBuffer xd = z(R * di), adt = z(R * H), dacs = z(Bb * H * nc * T), seg = z(Bb * nc * H * T * T),
                 cb = z(Bb * nc * T * T), yd = z(R * di), dec = z(Bb * H * nc * T), cst = z(Bb * nc * H * 8192),
                 pass = z(Bb * nc * H * 8192), yoff = z(R * di), y = z(R * di), hl = z(Bb * H * 8192),
                 hc = z(Bb * H * 8192);
    const DeviceBuffer xb = up(xbc), dtb = up(dt), Ab = up(A), dyb = up(dy);
    deruzo::mamba::host::gen::ssd_minimal::ssd_forward(ctx, xd, adt, dacs, seg, cb, yd, dec, cst, pass, yoff, y, hl,
                                                       xb, dtb, Ab, hc, Bb, L, di, W, H);
    mm::Mamba2SSDBackwardState st(ctx, Bb, nc, H);
    // The loss does not read the state after the last row, so its gradient is zero and the reverse
    // chain starts from nothing.
    const DeviceBuffer dh_last = z(Bb * H * 8192);
    // The gradient that reaches each chunk's incoming state through the outputs of that same
    // chunk. The reverse chain below adds what arrives from later chunks, so this launch has to
    // come first.
    launch(Bb * nc * H * 8192, [&](I c) {
      mm::mamba2_s18_direct_dpass_kernel(c, st.dpass_direct.data(), dyb.data(), xb.data(), dacs.data(), Bb, L, H, di, W, nc, T);
    });
    // One launch fills two arrays: 300 · 128 = 38400 entries for dc_off and 1024 for ddacs_off, so
    // the larger count sets its range.
    launch(std::max(Bb * H * nc * T, R * 128), [&](I c) {
      mm::mamba2_s18_dc_ddacs_kernel(c, st.dc_off.data(), st.ddacs_off.data(), dyb.data(), xb.data(), pass.data(),
                                     dacs.data(), Bb, L, H, di, W, nc, T);
    });
    // The count has no factor nc: one index covers a single state element through all chunks. They
    // cannot be split between workers, because the gradient of a chunk's state needs that of the
    // chunk after it.
    launch(Bb * H * 8192, [&](I c) {
      mm::mamba2_reverse_chunk_state_kernel(c, st.dpass.data(), st.dcstate.data(), st.dpass_decay.data(),
                                            st.dh_init.data(), st.dpass_direct.data(), dh_last.data(), pass.data(),
                                            dacs.data(), Bb, H, nc, T);
    });
    // Needs dcstate from the reverse chain, so it cannot move above it.
    launch(Bb * H * nc * T, [&](I c) {
      mm::mamba2_cstate_ddecay_kernel(c, st.ddecay.data(), st.dcstate.data(), xd.data(), xb.data(), Bb, L, H, di, W, nc, T);
    });
    mm::Mamba2SSDScaleReduction sr(ctx, Bb, nc, H, T);
    // Multiplying by a column of ones sums the 8192 state elements per chunk and head, here a 4 ×
    // 8192 matrix reduced to 4 sums.
    ds::identical_gemm_into(ctx, sr.dchunk_decay, st.dpass_decay, sr.ones, Bb * nc * H, 1, 8192, 0);
    launch(Bb * nc * H, [&](I c) {
      mm::mamba2_scale_to_dacs_kernel(c, sr.ddacs_chunk.data(), sr.dchunk_decay.data(), dacs.data(), Bb, nc, H, T);
    });
    launch(Bb * H * nc, [&](I c) { mm::mamba2_decay_ddacs_cell(c, sr.ddacs_decay.data(), st.ddecay.data(), dec.data(), Bb * H * nc, T); });
    // The cumulative decay sum feeds the loss by three routes: the outputs of later rows in the
    // chunk, the decay of the whole chunk and the per-row decay into the chunk's end state. Their
    // gradients must all be ready before this addition.
    launch(Bb * H * nc * T, [&](I c) {
      mm::mamba2_ddacs_sum_cell(c, sr.ddacs.data(), st.ddacs_off.data(), sr.ddacs_chunk.data(), sr.ddacs_decay.data(),
                                Bb * H * nc * T);
    });
    mm::Mamba2SSDDiscretizeBackward d(ctx, Bb, L, H);
    // The forward step is a running sum over offsets, so its reverse gives each offset the sum of
    // the gradients from that offset to the chunk end.
    launch(Bb * H * nc, [&](I c) { mm::mamba2_reverse_cumsum_kernel(c, d.dadt_cumsum.data(), sr.ddacs.data(), Bb, L, H, nc, T); });
    // Starts the second branch, the interactions inside a chunk. It leaves one gradient matrix for
    // the C·B products and one for the segment decays, which the next launches consume.
    launch(Bb * nc * T * T, [&](I c) {
      mm::mamba2_ydiag_matrix_backward_kernel(c, d.dcb_G.data(), d.dseg_L.data(), dyb.data(), xd.data(), cb.data(),
                                              seg.data(), Bb, L, H, nc, T);
    });
    launch(R * 128, [&](I c) { mm::mamba2_cb_backward_kernel(c, d.db_diag.data(), d.dc_diag.data(), d.dcb_G.data(), xb.data(), Bb, L, di, W, nc, T); });
    // Takes in db_diag and writes the combined db, so it must follow the launch that produces
    // db_diag.
    launch(std::max(R * di, R * 128), [&](I c) {
      mm::mamba2_cstate_dxd_db_kernel(c, d.dxd_state.data(), d.db_state.data(), d.db.data(), d.db_diag.data(),
                                      st.dcstate.data(), xd.data(), xb.data(), dec.data(), Bb, L, H, di, W, nc, T);
    });
    // Joins the segment part with the cumulative-sum part into dadt, the gradient of dt·A. Both
    // the dt and the A gradients below are derived from it.
    launch(R * H, [&](I c) {
      mm::mamba2_seg_backward_kernel(c, d.dadt_seg.data(), d.dadt.data(), d.dseg_L.data(), seg.data(),
                                     d.dadt_cumsum.data(), Bb, L, H, nc, T);
    });
    // Rounds up: (300 + 255) / 256 = 2 blocks, rows 0..255 and 256..299. The blocks depend on the
    // row count and not on the workers, which keeps the order of the float additions fixed.
    const I nb = (R + 255) / 256;
    launch(R * H, [&](I k) { mm::mamba2_da_scale_cell(k, d.ddt_adt.data(), d.dadt.data(), Ab.data(), R, H); });
    launch(nb * H, [&](I c) { mm::m2_fold_rows_partial_kernel(c, d.da_partials.data(), dtb.data(), d.dadt.data(), R, H, 256, nb, 1); });
    // Adds the block sums into d_A. The final true goes with the d_A_log output and needs A; the
    // convolution test passes null and false in those places.
    launch(H, [&](I c) { mm::mamba2_fold_partials_cell(c, d.d_A.data(), nullptr, d.d_A_log.data(), Ab.data(), d.da_partials.data(), nb, H, H, true); });
    // dt acts twice, through exp(dt·A) and through dt·x. ddt therefore needs ddt_adt from above as
    // well as the x part computed here, and dxd_state must be ready too.
    launch(R * H, [&](I c) {
      mm::mamba2_ydiag_xd_backward_kernel(c, d.dxd_diag.data(), d.dx_ssd.data(), d.ddt_x.data(), d.ddt.data(),
                                          dyb.data(), cb.data(), seg.data(), xb.data(), dtb.data(), d.ddt_adt.data(),
                                          d.dxd_state.data(), d.dxd.data(), Bb, L, H, W, nc, T);
    });
    // Completes dc from its cross-chunk and diagonal parts. The zero buffer adds nothing to
    // dx_conv, as this loss has no skip term.
    launch(std::max(R * 128, R * di), [&](I k) {
      mm::mamba2_postconv_merge_cell(k, d.dc.data(), d.dx_conv.data(), st.dc_off.data(), d.dc_diag.data(),
                                     z(R * di).data(), d.dx_ssd.data(), R * 128, R * di);
    });
    // The order matters: the checks below read these lists by position, 0 to 4 for x, B, C, dt and
    // A, and 5 for ddacs.
    runs.push_back({host(d.dx_ssd, R * di), host(d.db, R * 128), host(d.dc, R * 128), host(d.ddt, R * H),
                    host(d.d_A, H), host(sr.ddacs, Bb * H * nc * T), host(st.dh_init, Bb * H * 8192)});
  }
  set_threads(nullptr);
  for (std::size_t k = 0; k < runs[0].size(); ++k) {
    EXPECT_TRUE(mamba_test::same_bits(runs[0][k], runs[1][k])) << k;
    EXPECT_TRUE(mamba_test::same_bits(runs[0][k], runs[2][k])) << k;
  }
  // Central differences of the float64 recurrence along a random direction per input.
  V x(R * di), Bm(R * 128), Cm(R * 128), dtd(dt.begin(), dt.end()), Ad(A.begin(), A.end()), dyd(dy.begin(), dy.end());
  // Unpacks a 384-wide row: columns 0..127 are x, 128..255 are B and 256..383 are C.
  for (I r = 0; r < R; ++r) {
    for (I c = 0; c < di; ++c) x[r * di + c] = xbc[r * W + c];
    for (I n = 0; n < 128; ++n) Bm[r * 128 + n] = xbc[r * W + di + n], Cm[r * 128 + n] = xbc[r * W + di + 128 + n];
  }
  const auto& got = runs[0];
  struct Check {
    const char* name;
    V* base;
    const std::vector<float>* grad;
  };
  // Moves one input at a time along a random direction and compares the slope with the dot product
  // of gradient and direction. A wrong entry anywhere in the gradient shifts that single number.
  for (const Check& c : {Check{"x", &x, &got[0]}, Check{"B", &Bm, &got[1]}, Check{"C", &Cm, &got[2]},
                         Check{"dt", &dtd, &got[3]}, Check{"A", &Ad, &got[4]}}) {
    std::mt19937 gd(7);
    std::normal_distribution<double> nd;
    V dir(c.base->size());
    for (double& v : dir) v = nd(gd);
    // dt values begin at 0.002, so dt gets a step of 1e-6 where the other inputs get 1e-4.
    const double eps = 1e-4 * (std::string(c.name) == "dt" ? 0.01 : 1.0);
    // Both shifted points are built from this copy, and it is restored before the next input, so
    // rounding does not build up and the other inputs stay at their base values.
    const V saved = *c.base;
    for (std::size_t i = 0; i < dir.size(); ++i) (*c.base)[i] = saved[i] + eps * dir[i];
    const double fp = ssd_loss(x, Bm, Cm, dtd, Ad, dyd, Bb, L, H);
    for (std::size_t i = 0; i < dir.size(); ++i) (*c.base)[i] = saved[i] - eps * dir[i];
    const double fm = ssd_loss(x, Bm, Cm, dtd, Ad, dyd, Bb, L, H);
    *c.base = saved;
    const double fd = (fp - fm) / (2 * eps);
    double dot = 0;
    for (std::size_t i = 0; i < dir.size(); ++i) dot += dir[i] * (*c.grad)[i];
    // The limit is relative for slopes above 1 in size and an absolute 1e-3 below that.
    EXPECT_NEAR(dot, fd, 1e-3 * std::max(1.0, std::fabs(fd))) << c.name;
  }
  // The whole chunk's decay gradient lands at the last offset of a complete chunk; the open
  // last chunk has no later state to feed (a zero final-state gradient), so its tail is zero.
  const auto& ddacs = got[5];
  EXPECT_NE(ddacs[0 * T + 255], 0.0f);
  EXPECT_EQ(ddacs[1 * T + 255], 0.0f);
}

// Compares three tail cells with hand-derived float64 formulas: the gated norm, the SiLU gate and
// the D skip.
TEST(Mamba2BackwardCells, NormGateSkipAgainstFloat64) {
  const I W = 24, rows = 4;
  std::mt19937 g(3);
  auto x = mamba_test::rnd(g, rows * W, -1, 1), dy = mamba_test::rnd(g, rows * W, -1, 1), w = mamba_test::rnd(g, W, 0.5f, 1.5f);
  for (I j = 0; j < W; ++j) x[1 * W + j] = 0.0f;  // sumsq 0
  std::vector<float> ss(rows);
  for (I r = 0; r < rows; ++r) {
    double s = 0;
    for (I j = 0; j < W; ++j) s += double(x[r * W + j]) * x[r * W + j];
    ss[r] = static_cast<float>(s);
  }
  // The sum of squares is a separate argument, so rows 2 and 3 can test infinity and NaN while
  // their x stays finite.
  ss[2] = std::numeric_limits<float>::infinity();
  ss[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> dx(rows * W), dw(rows * W);
  launch(rows, [&](I c) { tb::mamba2_gnorm_backward_kernel(c, dx.data(), dw.data(), dy.data(), x.data(), ss.data(), w.data(), rows, W); });
  // Row 0: the float64 derivative of Σ dy·w·x·rstd(x), rstd = (Σx²/W + 1e-5)^(-1/2).
  const double r0 = 1 / std::sqrt(double(ss[0]) / W + 1e-5);
  double dot = 0;
  for (I j = 0; j < W; ++j) dot += double(dy[j]) * w[j] * x[j];
  for (I j = 0; j < W; ++j) {
    // The second term comes from the norm's own dependence on x: the derivative of rstd by x[j] is
    // -x[j]·rstd³/W, and it multiplies the whole row's dot product.
    const double want = r0 * dy[j] * w[j] - double(x[j]) * r0 * r0 * r0 / W * dot;
    EXPECT_NEAR(dx[j], want, 1e-5 * (1 + std::fabs(want)));
    EXPECT_NEAR(dw[j], dy[j] * x[j] * r0, 1e-5);
  }
  const double r1 = 1 / std::sqrt(1e-5);
  // With x zero the second term vanishes and the factor is 316.2, so the limit is scaled to about
  // 0.32.
  for (I j = 0; j < W; ++j) EXPECT_NEAR(dx[W + j], dy[W + j] * w[j] * r1, 1e-3 * r1);
  for (I j = 0; j < W; ++j) {
    // An infinite sum makes rstd zero, so both gradients vanish, whereas a NaN sum has to reach
    // every entry of its row.
    EXPECT_EQ(dx[2 * W + j], 0.0f);
    EXPECT_EQ(dw[2 * W + j], 0.0f);
    EXPECT_TRUE(std::isnan(dx[3 * W + j]) && std::isnan(dw[3 * W + j]));
  }
  // The SiLU gate: dz = g·skip·SiLU'(z), grad_skip = g·SiLU(z); z = 100 and −100 at the ends.
  const I n = 6, dinn = 6;
  std::vector<float> zrow = {0.0f, 0.5f, -1.5f, 3.0f, 100.0f, -100.0f}, gv = {1, -2, 0.5f, 1.5f, 2, 3},
                     sk = {0.3f, 1, -1, 2, 4, 5}, gs(n), dz(n);
  launch(n, [&](I c) { tb::mamba2_silu_gate_backward_kernel(c, gs.data(), dz.data(), gv.data(), sk.data(), zrow.data(), n, dinn, dinn); });
  for (I j = 0; j < n; ++j) {
    const double s = 1 / (1 + std::exp(-double(zrow[j])));
    EXPECT_NEAR(gs[j], gv[j] * zrow[j] * s, 1e-5 * (1 + std::fabs(gv[j] * zrow[j])));
    // SiLU'(z) = s·(1 + z·(1 - s)). For z = 3, s is 0.9526 and the derivative 1.088; with g·skip =
    // 1.5 · 2 the result is about 3.264.
    EXPECT_NEAR(dz[j], gv[j] * sk[j] * s * (1 + zrow[j] * (1 - s)), 1e-5 * (1 + std::fabs(gv[j] * sk[j])));
  }
  // The tolerance above is too wide to pin the ends. At 100 the derivative rounds to 1 and the
  // result is exactly 2 · 4 = 8. At -100 the float64 value is about -5.5e-41, yet the cell must
  // return zero.
  EXPECT_EQ(dz[4], gv[4] * sk[4]);
  EXPECT_EQ(dz[5], 0.0f);
  // The D skip: one cell per (row, head) with the 64-term channel sum.
  const I heads = 2, hd = 64, din = heads * hd, cd = din + 256;
  // Rows of xs are 384 wide and rows of gg 128, so the cell has to use two different strides.
  auto gg = mamba_test::rnd(g, 2 * din, -1, 1), xs = mamba_test::rnd(g, 2 * cd, -1, 1);
  const std::vector<float> D = {0.5f, -2.0f};
  std::vector<float> dscan(2 * din), dxs(2 * din), dD(2 * heads);
  launch(2 * heads, [&](I c) { tb::mamba2_d_skip_backward_kernel(c, dscan.data(), dxs.data(), dD.data(), gg.data(), xs.data(), D.data(), 2 * heads, din, cd, hd); });
  for (I r = 0; r < 2; ++r)
    for (I h = 0; h < heads; ++h) {
      double s = 0;
      for (I p = 0; p < hd; ++p) {
        s += double(gg[r * din + h * hd + p]) * xs[r * cd + h * hd + p];
        // The skip adds D·x to the scan output, so the scan side receives g unchanged. Both D
        // values are powers of two, which makes g·D exact in float and allows an equality check.
        EXPECT_EQ(dscan[r * din + h * hd + p], gg[r * din + h * hd + p]);
        EXPECT_EQ(dxs[r * din + h * hd + p], gg[r * din + h * hd + p] * D[h]);
      }
      EXPECT_NEAR(dD[r * heads + h], s, 1e-5);
    }
}

TEST(Mamba2BackwardCells, DtThroughTheClampAndTheConvolution) {
  // dt: the gradient passes inside [dt_lo, dt_hi] (bounds included) and is +0 outside.
  const float bias = 0.0f;
  struct Case {
    float raw, lo, hi;
    bool passes;
  };
  const float sp1 = std::log1p(std::exp(1.0f));
  // softplus(1) is 1.313: bounds 0 and 10 let it pass with gradient 2 · 0.731 = 1.462, while lo =
  // 2 or hi = 1 clamps it. For 25 the softplus is 25 to float precision, so hi = 30 passes and hi
  // = 24 does not.
  for (const Case& c : {Case{1.0f, 0.0f, 10.0f, true}, Case{1.0f, 2.0f, 10.0f, false}, Case{1.0f, 0.0f, 1.0f, false},
                        Case{25.0f, 0.0f, 30.0f, true}, Case{25.0f, 0.0f, 24.0f, false}}) {
    // Starts at a value no case expects, so a cell that skipped the write would be noticed.
    float out = 7.0f;
    const float ddt = 2.0f;
    mm::mamba2_dt_cell_kernel(0, &out, &ddt, &c.raw, &bias, 1, 1, c.lo, c.hi);
    if (c.passes) {
      EXPECT_NEAR(out, 2.0 / (1 + std::exp(-double(c.raw))), 1e-6) << c.raw;
    } else {
      EXPECT_EQ(out, 0.0f) << c.raw << " " << c.lo << " " << c.hi;
    }
  }
  {
    // Exactly at the bounds: the softplus value itself as dt_lo and as dt_hi passes.
    const float raw = 1.0f, ddt = 1.0f, zero_bias = 0.0f, spf = deruzo::mamba::checks::softplus(1.0f);
    float inside = 0.0f, at_lo = 0.0f, at_hi = 0.0f;
    mm::mamba2_dt_cell_kernel(0, &inside, &ddt, &raw, &zero_bias, 1, 1, 0.0f, 100.0f);
    mm::mamba2_dt_cell_kernel(0, &at_lo, &ddt, &raw, &zero_bias, 1, 1, spf, 100.0f);
    mm::mamba2_dt_cell_kernel(0, &at_hi, &ddt, &raw, &zero_bias, 1, 1, 0.0f, spf);
    EXPECT_NE(inside, 0.0f);
    EXPECT_EQ(at_lo, inside);
    EXPECT_EQ(at_hi, inside);
    EXPECT_NEAR(spf, sp1, 1e-6);
  }
  // Convolution: the transposed convolution and the blocked weight folds against float64
  // sums, R = 256, 257 and 300 rows (one sequence per case, a fresh start).
  for (I L : {256, 257, 300}) {
    // The input rows are 5 wide with the three channels starting at column 1, so a cell that
    // ignored the stride or the column offset would fail. nb is 1 for 256 rows and 2 for 257 and
    // 300.
    const I W = 3, rs = 5, xcol = 1, nb = (L + 255) / 256;
    std::mt19937 g(static_cast<unsigned>(L));
    const auto dpre = mamba_test::rnd(g, L * W, -1, 1), ip = mamba_test::rnd(g, L * rs, -1, 1), w = mamba_test::rnd(g, W * 4, -1, 1);
    std::vector<float> din(L * W), parts(nb * 5 * W), dw(4 * W), db(W);
    launch(L * W, [&](I c) { mm::mamba2_conv_backward_din_cell_kernel(c, din.data(), dpre.data(), w.data(), 1, L, W); });
    launch(nb * W, [&](I c) { mm::mamba2_conv_dw_partial_kernel(c, parts.data(), dpre.data(), ip.data(), 1, L, xcol, W, rs, 256, nb); });
    // Each block holds 5·W sums: the first 4·W are tap weights and go to dw, the last W are biases
    // and go to db.
    launch(5 * W, [&](I c) { mm::mamba2_fold_partials_cell(c, dw.data(), db.data(), nullptr, nullptr, parts.data(), nb, 5 * W, 4 * W, false); });
    for (I k = 0; k < W; ++k) {
      double bsum = 0;
      for (I t = 0; t < L; ++t) {
        bsum += dpre[t * W + k];
        double want = 0;
        // Input row t reaches output row t + j through tap 3 - j. With L = 256, row 254 feeds only
        // rows 254 and 255, through taps 3 and 2.
        for (I j = 0; j < 4; ++j)
          if (t + j < L) want += double(dpre[(t + j) * W + k]) * w[k * 4 + 3 - j];
        EXPECT_NEAR(din[t * W + k], want, 1e-5);
      }
      EXPECT_NEAR(db[k], bsum, 1e-3);
      for (I j = 0; j < 4; ++j) {
        double s = 0;
        // Tap j pairs output row t with input row t - 3 + j. The sequence starts fresh, so for tap
        // 0 the first three output rows contribute nothing.
        for (I t = 0; t < L; ++t)
          if (t - 3 + j >= 0) s += double(ip[(t - 3 + j) * rs + xcol + k]) * dpre[t * W + k];
        EXPECT_NEAR(dw[k * 4 + j], s, 1e-3) << L << " " << k << " " << j;
      }
    }
    if (L == 256) {
      // Index 4·W = 12 is the bias sum of channel 0, the first entry after the twelve tap weights.
      EXPECT_EQ(parts[4 * W], db[0]);  // one block: the fold is block 0's partial as stored
    }
  }
}
