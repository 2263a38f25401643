// The Mamba-3 backward stages against float64 central differences of the forward piece each
// takes back, their edge values, and their bits for every worker count.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/isa.hpp"
#include "mamba/host/gen/mamba3_backward.hpp"
#include "mamba/host/gen/mamba3_siso.hpp"
#include "mamba/host/mamba3_s16_host.hpp"
#include "mamba3_stage_test_support.hpp"
#include "mamba_test_support.hpp"
#include "test_support.hpp"

namespace mb = deruzo::mamba::host::gen::mamba3_backward;
namespace mc = deruzo::mamba::checks;
namespace ds = deruzo::mamba::host::device_shim;
using ds::DeviceBuffer;
using ds::DeviceContext;
using mamba_test::same_bits;
using mamba3_stage_test::bitsof;
using mamba3_stage_test::buf;
using mamba3_stage_test::expect_gradient;
using mamba3_stage_test::host;
using mamba3_stage_test::set_threads;

namespace {

using I = std::int64_t;

// Inputs and outputs of the gate and skip backward for M rows of a block of d_model dm.
struct GateSkip {
  mc::Mamba3Dims dims;
  I M;
  std::vector<float> d_gated, y, qkdot, proj, D;
  std::vector<float> d_y, d_z, d_v, d_qk, d_Dr;

  GateSkip(I dm, I M_, unsigned seed) : dims{dm, 2 * dm, 2 * dm / 64}, M(M_) {
    std::mt19937 g(seed);
    const I di = dims.d_inner, H = dims.nheads, W = dims.in_proj_width();
    d_gated = mamba_test::rnd(g, M * di, -1.0f, 1.0f);
    y = mamba_test::rnd(g, M * di, -2.0f, 2.0f);
    qkdot = mamba_test::rnd(g, M * H, -0.5f, 0.5f);
    proj = mamba_test::rnd(g, M * W, -3.0f, 3.0f);
    D = mamba_test::rnd(g, H, 0.5f, 1.5f);
  }

  // Runs the stage; `pad` sentinel elements follow every output.
  void run(I pad = 0) {
    const DeviceContext ctx;
    const I di = dims.d_inner, H = dims.nheads;
    const float s = 12345.0f;
    DeviceBuffer oy(M * di + pad), oz(M * di + pad), ov(M * di + pad), oq(M * H + pad), od(M * H + pad);
    for (DeviceBuffer* b : {&oy, &oz, &ov, &oq, &od}) b->fill(s);
    mb::mamba3_backward_gate_skip_into(ctx, oy, oz, ov, oq, od, buf(d_gated), buf(y), buf(qkdot), buf(proj), buf(D),
                                       dims, M);
    for (DeviceBuffer* b : {&oy, &oz, &ov, &oq, &od})
      for (I i = b->length() - pad; i < b->length(); ++i) ASSERT_EQ(b->data()[i], s) << "past the last item";
    d_y = host(oy, M * di);
    d_z = host(oz, M * di);
    d_v = host(ov, M * di);
    d_qk = host(oq, M * H);
    d_Dr = host(od, M * H);
  }
};

double silu64(double z) { return z / (1.0 + std::exp(-z)); }

// The largest relative gap of a directional derivative and of a few elements, checked
// against float64 central differences of F(ys, z, x, c) = Σ g·(ys + x·c)·SiLU(z).
TEST(Mamba3BackwardStages, GateSkipAgainstCentralDifferences) {
  for (I M : {1, 7, 130}) {
    GateSkip t(64, M, static_cast<unsigned>(M));
    t.run();
    const I di = t.dims.d_inner, H = t.dims.nheads, W = t.dims.in_proj_width();
    // Float64 variables: ys (scan part), z, x (per element) and c (per row and head).
    std::vector<double> ys(M * di), z(M * di), x(M * di), c(M * H);
    for (I r = 0; r < M; ++r)
      for (I h = 0; h < H; ++h) {
        c[r * H + h] = double(t.D[h]) + double(t.qkdot[r * H + h]);
        for (I p = 0; p < 64; ++p) {
          const I e = (r * H + h) * 64 + p;
          z[e] = t.proj[r * W + h * 64 + p];
          x[e] = t.proj[r * W + di + h * 64 + p];
          ys[e] = double(t.y[e]) - x[e] * c[r * H + h];
        }
      }
    auto F = [&] {
      double s = 0;
      for (I e = 0; e < M * di; ++e) s += double(t.d_gated[e]) * (ys[e] + x[e] * c[e / 64]) * silu64(z[e]);
      return s;
    };
    struct Var { const char* name; std::vector<double>* v; const std::vector<float>* grad; };
    for (const Var& v : {Var{"d_y", &ys, &t.d_y}, Var{"d_z", &z, &t.d_z}, Var{"d_v_skip", &x, &t.d_v},
                         Var{"d_qkdot", &c, &t.d_qk}}) {
      expect_gradient(*v.v, *v.grad, F, std::string(v.name) + " M " + std::to_string(M));
    }
    EXPECT_TRUE(same_bits(t.d_qk, t.d_Dr));
  }
}

TEST(Mamba3BackwardStages, GateSkipEdgeValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), sub = std::bit_cast<float>(0x00000007u);
  // One row, one head (d_model 32): channel 0's gate input z is the case, the rest are 0.5.
  struct Case { float z, g, y, x, D, qk; std::uint32_t want_dy, want_dz; bool nan_coef; };
  const std::vector<Case> cases = {
      {100.0f, 0.5f, 3.0f, 1.0f, 1.0f, 0.0f, bitsof(50.0f), bitsof(1.5f), false},
      {-100.0f, 0.5f, 3.0f, 1.0f, 1.0f, 0.0f, 0x80000000u, 0x80000000u, false},
      {-100.0f, -0.5f, 3.0f, 1.0f, 1.0f, 0.0f, 0u, 0u, false},
      {nan, 0.5f, 3.0f, 1.0f, 1.0f, 0.0f, 0x7fc00000u, 0x7fc00000u, true},
      {sub, 0.5f, 3.0f, 1.0f, 1.0f, 0.0f, 0u, bitsof(0.75f), false},
  };
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    GateSkip t(32, 1, 1);
    std::fill(t.proj.begin(), t.proj.end(), 0.5f);
    t.proj[0] = c.z;
    t.proj[64] = c.x;
    t.d_gated[0] = c.g;
    t.y[0] = c.y;
    t.D[0] = c.D;
    t.qkdot[0] = c.qk;
    t.run();
    EXPECT_EQ(bitsof(t.d_y[0]) & (std::isnan(t.d_y[0]) ? 0x7fc00000u : 0xffffffffu), c.want_dy) << ci;
    EXPECT_EQ(bitsof(t.d_z[0]) & (std::isnan(t.d_z[0]) ? 0x7fc00000u : 0xffffffffu), c.want_dz) << ci;
    EXPECT_EQ(std::isnan(t.d_qk[0]), c.nan_coef) << ci;
    EXPECT_EQ(bitsof(t.d_qk[0]), bitsof(t.d_Dr[0])) << ci;
  }
  // A subnormal D and qkdot read as zeros: the skip gradient is a zero.
  GateSkip t(32, 1, 2);
  t.D[0] = sub;
  t.qkdot[0] = -sub;
  t.run();
  for (I p = 0; p < 64; ++p) ASSERT_EQ(t.d_v[p], 0.0f);
  // 200 items: the grid of 256 writes nothing past the last one.
  GateSkip wide(32, 200, 3);
  wide.run(64);
}

TEST(Mamba3BackwardStages, GateSkipBitsForEveryWorkerCount) {
  std::vector<std::vector<float>> outs;
  for (const char* th : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(th);
    GateSkip t(64, 130, 9);
    t.run();
    std::vector<float> all = t.d_y;
    for (const auto* v : {&t.d_z, &t.d_v, &t.d_qk, &t.d_Dr}) all.insert(all.end(), v->begin(), v->end());
    outs.push_back(all);
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

}  // namespace

namespace {

// Runs the angle reduction over a whole launch; d_dt starts as a sentinel.
struct AngleReduce {
  I B, L, H, W = 40, A = 5;
  std::vector<float> suffix, dtheta, proj, da, ddt;
  AngleReduce(I B_, I L_, I H_, unsigned seed) : B(B_), L(L_), H(H_) {
    std::mt19937 g(seed);
    suffix = mamba_test::rnd(g, B * L * H * 32, -1.0f, 1.0f);
    dtheta = mamba_test::rnd(g, B * L * H * 32, -1.0f, 1.0f);
    proj = mamba_test::rnd(g, B * L * W, -2.0f, 2.0f);
  }
  void run(std::int32_t mode) {
    const I rows = B * L;
    da.assign(rows * 32, 7.0f);
    ddt.assign(std::max<I>(rows * H, 1), 7.0f);
    ds::host_launch(
        [&](I gid) {
          mb::mamba3_angle_reduce_kernel(gid, da.data(), ddt.data(), suffix.data(), dtheta.data(), proj.data(),
                                         static_cast<std::int32_t>(B), static_cast<std::int32_t>(L),
                                         static_cast<std::int32_t>(H), static_cast<std::int32_t>(W),
                                         static_cast<std::int32_t>(A), mode);
        },
        ds::grid_of(std::max(rows * 32, rows * H)));
  }
};

}  // namespace

TEST(Mamba3BackwardStages, AngleReduceBothJobs) {
  AngleReduce t(2, 9, 3, 4);
  t.run(1);
  double worst = 0;
  for (I b = 0; b < t.B; ++b)
    for (I l = 0; l < t.L; ++l) {
      const I r = b * t.L + l;
      for (I j = 0; j < 32; ++j) {
        double g = 0;
        for (I h = 0; h < t.H; ++h) g += t.suffix[(r * t.H + h) * 32 + j];
        const double th = std::tanh(double(t.proj[r * t.W + t.A + j]));
        const double want = g * (1 - th * th) * M_PI;
        worst = std::max(worst, std::fabs(t.da[r * 32 + j] - want) / (1 + std::fabs(want)));
      }
      for (I h = 0; h < t.H; ++h) {
        double z = 0;
        for (I j = 0; j < 32; ++j) {
          double w = 0;
          for (I tt = l; tt < t.L; ++tt) w += t.dtheta[((b * t.L + tt) * t.H + h) * 32 + j];
          z += M_PI * std::tanh(double(t.proj[r * t.W + t.A + j])) * w;
        }
        worst = std::max(worst, std::fabs(t.ddt[r * t.H + h] - z) / (1 + std::fabs(z)));
      }
    }
  EXPECT_LT(worst, 1e-5);
  // At the last position the suffix holds one term: Σ_j π·tanh(a_j)·dθ_j in float64.
  const I r = t.L - 1;
  double z = 0;
  for (I j = 0; j < 32; ++j) z += M_PI * std::tanh(double(t.proj[r * t.W + t.A + j])) * t.dtheta[(r * t.H) * 32 + j];
  EXPECT_NEAR(t.ddt[r * t.H], z, 1e-5 * (1 + std::fabs(z)));
}

TEST(Mamba3BackwardStages, AngleReduceEdgeCases) {
  // Mode 0 leaves the dt gradient untouched; the angle job is the same as with mode 1.
  AngleReduce a(2, 5, 2, 8), b(2, 5, 2, 8);
  a.run(0);
  b.run(1);
  for (float v : a.ddt) ASSERT_EQ(v, 7.0f);
  EXPECT_TRUE(same_bits(a.da, b.da));
  // No heads: every angle gradient is +0.
  AngleReduce z(1, 3, 0, 2);
  z.run(1);
  for (float v : z.da) ASSERT_EQ(bitsof(v), 0u);
  // tanh = ±1 in float32: the angle gradient is a zero whatever the suffix.
  AngleReduce s(1, 1, 2, 3);
  s.proj[s.A] = 30.0f;
  s.proj[s.A + 1] = -30.0f;
  s.run(0);
  EXPECT_EQ(s.da[0], 0.0f);
  EXPECT_EQ(s.da[1], 0.0f);
  // Same bits for every worker count.
  std::vector<std::vector<float>> outs;
  for (const char* th : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(th);
    AngleReduce t(2, 40, 4, 6);
    t.run(1);
    t.da.insert(t.da.end(), t.ddt.begin(), t.ddt.end());
    outs.push_back(t.da);
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

namespace {

// The raw A and step-size columns of M rows of a d_model 64 block, and the stages' outputs.
struct ADtBack {
  mc::Mamba3Dims dims{64, 128, 2};
  I M;
  std::vector<float> proj, dt_bias, d_adt, A, dt, d_dt_angle;
  std::vector<float> d_A_rate, d_dt_adt, d_A, d_dt_pre, d_dt_pre_reduce;
  I dt_col() const { return 2 * dims.d_inner + 256; }
  I a_col() const { return dt_col() + dims.nheads; }
  ADtBack(I M_, unsigned seed) : M(M_) {
    std::mt19937 g(seed);
    const I H = dims.nheads, W = dims.in_proj_width();
    proj = mamba_test::rnd(g, M * W, -3.0f, 3.0f);
    dt_bias = mamba_test::rnd(g, H, -1.0f, 1.0f);
    d_adt = mamba_test::rnd(g, M * H, -1.0f, 1.0f);
    A = mamba_test::rnd(g, M * H, -2.0f, -0.1f);
    dt = mamba_test::rnd(g, M * H, 0.01f, 1.0f);
    d_dt_angle = mamba_test::rnd(g, M * H, -1.0f, 1.0f);
  }
  void run() {
    const DeviceContext ctx;
    const I n = M * dims.nheads;
    DeviceBuffer rate(n), dta(n), dA(n), pre(n), red(n);
    mb::mamba3_backward_adt_product_into(ctx, rate, dta, buf(d_adt), buf(A), buf(dt), n);
    mb::mamba3_backward_a_heavy_tail_into(ctx, dA, rate, buf(proj), M, dims);
    mb::mamba3_backward_dt_partial_into(ctx, pre, red, dta, buf(d_dt_angle), buf(proj), buf(dt_bias), M, dims);
    d_A_rate = host(rate, n);
    d_dt_adt = host(dta, n);
    d_A = host(dA, n);
    d_dt_pre = host(pre, n);
    d_dt_pre_reduce = host(red, n);
  }
};

double decay64(double a) { return a >= 0 ? -(a + 1) : -1.0 / (1.0 - a); }
double softplus64(double x) { return x > 20 ? x : std::log1p(std::exp(x)); }

// Central difference of a per-element map f at v, times the upstream gradient u.
double cd(double (*f)(double), double v, double u) {
  const double h = 1e-4 * std::max(1.0, std::fabs(v));
  return u * (f(v + h) - f(v - h)) / (2 * h);
}

}  // namespace

TEST(Mamba3BackwardStages, ADtStagesAgainstCentralDifferences) {
  ADtBack t(130, 5);
  t.run();
  const I H = t.dims.nheads, W = t.dims.in_proj_width();
  double gap_rate = 0, gap_dta = 0, gap_A = 0, gap_dt = 0;
  for (I r = 0; r < t.M; ++r)
    for (I h = 0; h < H; ++h) {
      const I g = r * H + h;
      // adt = A·dt: the two partials of the product.
      const double p = t.d_adt[g];
      gap_rate = std::max(gap_rate, std::fabs(t.d_A_rate[g] - p * double(t.dt[g])) / (1 + std::fabs(p)));
      gap_dta = std::max(gap_dta, std::fabs(t.d_dt_adt[g] - p * double(t.A[g])) / (1 + std::fabs(p)));
      // A of the raw value, away from the clamp (raw values in [−3, 3]).
      const double want_A = cd(decay64, t.proj[r * W + t.a_col() + h], t.d_A_rate[g]);
      gap_A = std::max(gap_A, std::fabs(t.d_A[g] - want_A) / (1 + std::fabs(want_A)));
      // Softplus of raw + bias, upstream s = d_dt_a + d_dt_angle.
      const double x = double(t.proj[r * W + t.dt_col() + h]) + t.dt_bias[h];
      const double want_dt = cd(softplus64, x, double(t.d_dt_adt[g]) + t.d_dt_angle[g]);
      gap_dt = std::max(gap_dt, std::fabs(t.d_dt_pre[g] - want_dt) / (1 + std::fabs(want_dt)));
    }
  EXPECT_LT(gap_rate, 1e-6);
  EXPECT_LT(gap_dta, 1e-6);
  EXPECT_LT(gap_A, 1e-3);
  EXPECT_LT(gap_dt, 1e-3);
  EXPECT_TRUE(same_bits(t.d_dt_pre, t.d_dt_pre_reduce));
}

TEST(Mamba3BackwardStages, ADtStagesEdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  // Raw A value → d_A for a rate of 2 (head 0 of row 0).
  struct ACase { float a; float want; };
  const float m9999 = 1.0f / 10000.0f;
  for (const ACase c : {ACase{0.0f, -2.0f}, ACase{-1.0f, -0.5f}, ACase{-9999.0f, -(m9999 * m9999 * 2.0f)},
                        ACase{-10001.0f, 0.0f}, ACase{-inf, 0.0f}, ACase{3.0f, -2.0f}}) {
    ADtBack t(1, 1);
    t.proj[t.a_col()] = c.a;
    t.d_adt[0] = 1.0f;
    t.dt[0] = 2.0f;
    t.run();
    EXPECT_EQ(bitsof(t.d_A[0]), bitsof(c.want)) << c.a;
  }
  // Softplus argument x (bias 0) → d_dt_pre for an upstream sum s = 0.75.
  struct DtCase { float x; std::uint32_t want; };
  const float after20 = std::nextafter(20.0f, 30.0f);
  for (const DtCase c : {DtCase{20.0f, bitsof(0.75f)}, DtCase{after20, bitsof(0.75f)}, DtCase{-100.0f, 0u}}) {
    ADtBack t(1, 2);
    t.proj[t.dt_col()] = c.x;
    t.dt_bias[0] = 0.0f;
    t.d_adt[0] = 0.25f;
    t.A[0] = 1.0f;  // d_dt_adt = 0.25
    t.d_dt_angle[0] = 0.5f;
    t.run();
    EXPECT_EQ(bitsof(t.d_dt_pre[0]), c.want) << c.x;
    EXPECT_EQ(bitsof(t.d_dt_pre_reduce[0]), c.want) << c.x;
  }
  // Same bits for every worker count.
  std::vector<std::vector<float>> outs;
  for (const char* th : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(th);
    ADtBack t(300, 7);
    t.run();
    std::vector<float> all = t.d_A;
    for (const auto* v : {&t.d_A_rate, &t.d_dt_adt, &t.d_dt_pre}) all.insert(all.end(), v->begin(), v->end());
    outs.push_back(all);
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

namespace {

// The decay backward's inputs for B sequences of L rows, H heads, and its two outputs.
struct DecayBack {
  I B, L, H, nc;
  std::vector<float> adt, q, k, v, d_y, d_dacs, seg, d_seg, d_dacs_out;
  DecayBack(I B_, I L_, I H_, unsigned seed) : B(B_), L(L_), H(H_), nc((L_ + 63) / 64) {
    std::mt19937 g(seed);
    adt = mamba_test::rnd(g, B * L * H, -0.2f, -0.01f);
    q = mamba_test::rnd(g, B * L * H * 128, -0.3f, 0.3f);
    k = mamba_test::rnd(g, B * L * H * 128, -0.3f, 0.3f);
    v = mamba_test::rnd(g, B * L * H * 64, -1.0f, 1.0f);
    d_y = mamba_test::rnd(g, B * L * H * 64, -1.0f, 1.0f);
    d_dacs = mamba_test::rnd(g, B * L * H, -1.0f, 1.0f);
  }
  void run() {
    namespace ms = deruzo::mamba::host::gen::mamba3_siso;
    using I32 = std::int32_t;
    seg.assign(B * nc * H * 4096, 0.0f);
    ds::host_launch(
        [&](I g) {
          ms::m3_seg_l_kernel(g, seg.data(), adt.data(), static_cast<I32>(B), static_cast<I32>(L),
                              static_cast<I32>(H), static_cast<I32>(nc), 64);
        },
        ds::grid_of(B * nc * H * 64));
    const DeviceContext ctx;
    const mc::Mamba3Dims dims{32 * H, 64 * H, H};
    DeviceBuffer dseg(B * nc * H * 4096), out(B * L * H), out2(B * L * H);
    dseg.fill(9.0f);
    out.fill(9.0f);
    out2.fill(9.0f);
    mb::mamba3_backward_seg_adt_into(ctx, dseg, out, buf(d_y), buf(q), buf(k), buf(v), buf(seg), B, L, dims, 64);
    mb::mamba3_backward_dacs_to_adt_into(ctx, out2, buf(d_dacs), B, L, H, 64);
    d_seg = host(out, B * L * H);
    d_dacs_out = host(out2, B * L * H);
  }
  // Σ d_y·yintra with the segment decays formed in float64 from `a`.
  double F(const std::vector<double>& a) const {
    double s = 0;
    for (I b = 0; b < B; ++b)
      for (I h = 0; h < H; ++h)
        for (I i = 0; i < L; ++i) {
          double run = 0;
          for (I j = i - 1; j >= 0 && j / 64 == i / 64; --j) {
            run += a[(b * L + j + 1) * H + h];
            const I ri = (b * L + i) * H + h, rj = (b * L + j) * H + h;
            double e = 0, z = 0;
            for (I n = 0; n < 128; ++n) e += double(q[ri * 128 + n]) * k[rj * 128 + n];
            for (I p = 0; p < 64; ++p) z += double(d_y[ri * 64 + p]) * v[rj * 64 + p];
            s += std::exp(run) * e * z;
          }
        }
    return s;
  }
};

}  // namespace

TEST(Mamba3BackwardStages, DecayStagesAgainstCentralDifferences) {
  for (I L : {7, 65, 130}) {
    DecayBack t(2, L, 2, static_cast<unsigned>(L));
    t.run();
    std::vector<double> a(t.adt.begin(), t.adt.end());
    expect_gradient(a, t.d_seg, [&] { return t.F(a); }, "d_adt_seg L " + std::to_string(L));
    // The running sums are linear in A·dt: the reverse chunk sums exactly, in float64.
    for (I b = 0; b < t.B; ++b)
      for (I h = 0; h < t.H; ++h)
        for (I p = 0; p < L; ++p) {
          double w = 0;
          for (I u = p; u < L && u / 64 == p / 64; ++u) w += t.d_dacs[(b * L + u) * t.H + h];
          ASSERT_NEAR(t.d_dacs_out[(b * L + p) * t.H + h], w, 1e-5) << p;
        }
  }
}

TEST(Mamba3BackwardStages, DecayStagesEdgeCases) {
  // One row: no segment entry, and the running-sum gradient is +0 + d_dacs (−0 becomes +0).
  DecayBack one(2, 1, 2, 3);
  one.d_dacs[0] = -0.0f;
  one.run();
  for (float v : one.d_seg) ASSERT_EQ(bitsof(v), 0u);
  EXPECT_EQ(bitsof(one.d_dacs_out[0]), 0u);
  EXPECT_EQ(bitsof(one.d_dacs_out[1]), bitsof(one.d_dacs[1]));
  // 65 rows: the second chunk's one row has no segment gradient and its own d_dacs; every
  // chunk's first row has no segment gradient.
  DecayBack t(1, 65, 2, 4);
  t.run();
  for (I h = 0; h < 2; ++h) {
    EXPECT_EQ(bitsof(t.d_seg[64 * 2 + h]), 0u);
    EXPECT_EQ(bitsof(t.d_seg[h]), 0u);
    EXPECT_EQ(bitsof(t.d_dacs_out[64 * 2 + h]), bitsof(t.d_dacs[64 * 2 + h]));
  }
  // Same bits for every worker count.
  std::vector<std::vector<float>> outs;
  for (const char* th : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(th);
    DecayBack w(2, 130, 2, 5);
    w.run();
    w.d_seg.insert(w.d_seg.end(), w.d_dacs_out.begin(), w.d_dacs_out.end());
    outs.push_back(w.d_seg);
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

namespace {

// The angle backward for B sequences of L rows of a d_model 64 block (2 heads).
struct AngleBack {
  mc::Mamba3Dims dims{64, 128, 2};
  I B, L, H = 2, W, A;
  std::vector<float> d_theta, dt, proj, d_raw, d_dt, suffix;
  AngleBack(I B_, I L_, unsigned seed) : B(B_), L(L_), W(dims.in_proj_width()), A(2 * 128 + 3 * 2 + 256) {
    std::mt19937 g(seed);
    d_theta = mamba_test::rnd(g, B * L * H * 32, -1.0f, 1.0f);
    dt = mamba_test::rnd(g, B * L * H, 0.01f, 1.0f);
    proj = mamba_test::rnd(g, B * L * W, -2.0f, 2.0f);
  }
  void run() {
    const DeviceContext ctx;
    DeviceBuffer suf(B * L * H * 32), raw(B * L * 32), ddt(B * L * H), sums(B * H * 32 * ((L + 63) / 64));
    for (DeviceBuffer* b : {&suf, &raw, &ddt, &sums}) b->fill(9.0f);
    mb::mamba3_backward_angle_into(ctx, suf, raw, ddt, buf(d_theta), buf(dt), buf(proj), B, L, dims, sums);
    d_raw = host(raw, B * L * 32);
    d_dt = host(ddt, B * L * H);
    suffix = host(suf, B * L * H * 32);
  }
  // Σ dθ·θ with the running angles (no wrap: its derivative is 1) in float64.
  double F(const std::vector<double>& raw, const std::vector<double>& dtv) const {
    double s = 0;
    for (I b = 0; b < B; ++b)
      for (I h = 0; h < H; ++h)
        for (I i = 0; i < 32; ++i) {
          double th = 0;
          for (I t = 0; t < L; ++t) {
            const I p = b * L + t;
            th += dtv[p * H + h] * M_PI * std::tanh(raw[p * 32 + i]);
            s += double(d_theta[(p * H + h) * 32 + i]) * th;
          }
        }
    return s;
  }
};

}  // namespace

TEST(Mamba3BackwardStages, AngleStageAgainstCentralDifferences) {
  for (I L : {1, 7, 64, 65, 130}) {
    AngleBack t(2, L, static_cast<unsigned>(L));
    t.run();
    std::vector<double> raw(t.B * L * 32), dtv(t.dt.begin(), t.dt.end());
    for (I p = 0; p < t.B * L; ++p)
      for (I i = 0; i < 32; ++i) raw[p * 32 + i] = t.proj[p * t.W + t.A + i];
    struct Var { const char* name; std::vector<double>* v; const std::vector<float>* grad; };
    for (const Var& v : {Var{"d_angle_raw", &raw, &t.d_raw}, Var{"d_dt_angle", &dtv, &t.d_dt}}) {
      expect_gradient(*v.v, *v.grad, [&] { return t.F(raw, dtv); }, std::string(v.name) + " L " + std::to_string(L));
    }
  }
}

TEST(Mamba3BackwardStages, AngleStageSuffixesStopAtSequenceEnds) {
  // Angle gradient only at position 0 of sequence 1 and at position 64 of sequence 0: sequence
  // 0's suffix holds the second across the block edge, and never the first.
  AngleBack t(2, 65, 3);
  std::fill(t.d_theta.begin(), t.d_theta.end(), 0.0f);
  std::fill(t.dt.begin(), t.dt.end(), 1.0f);
  t.d_theta[((0 * 65 + 64) * 2 + 0) * 32 + 5] = 0.5f;
  t.d_theta[((1 * 65 + 0) * 2 + 1) * 32 + 7] = 2.0f;
  t.run();
  for (I pos = 0; pos < 65; ++pos) {
    ASSERT_EQ(t.suffix[((0 * 65 + pos) * 2 + 0) * 32 + 5], 0.5f) << pos;
    ASSERT_EQ(t.suffix[((0 * 65 + pos) * 2 + 1) * 32 + 7], 0.0f) << pos;
  }
  EXPECT_EQ(t.suffix[((1 * 65 + 0) * 2 + 1) * 32 + 7], 2.0f);
  EXPECT_EQ(t.suffix[((1 * 65 + 1) * 2 + 1) * 32 + 7], 0.0f);
  // All angle gradients zero: every output +0.
  AngleBack z(1, 70, 4);
  std::fill(z.d_theta.begin(), z.d_theta.end(), 0.0f);
  z.run();
  for (float v : z.d_raw) ASSERT_EQ(bitsof(v), 0u);
  for (float v : z.d_dt) ASSERT_EQ(bitsof(v), 0u);
  // Same bits for every worker count.
  std::vector<std::vector<float>> outs;
  for (const char* th : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(th);
    AngleBack w(2, 130, 5);
    w.run();
    w.d_raw.insert(w.d_raw.end(), w.d_dt.begin(), w.d_dt.end());
    outs.push_back(w.d_raw);
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

namespace {

// The current-position term and the alpha/beta/gamma map for B sequences of L rows, 2 heads.
struct CurrentBack {
  mc::Mamba3Dims dims{64, 128, 2};
  I B, L, H = 2, R;
  std::vector<float> bn, cn, Bb, Cb, dt, x, sigma, alpha, u, g, kr, qr;
  std::vector<float> dk, dq, ddt_cur, dtrap_cur, kh, qh, ddt, dtrap;
  CurrentBack(I B_, I L_, unsigned seed) : B(B_), L(L_), R(B_ * L_) {
    namespace ms = deruzo::mamba::host::gen::mamba3_siso;
    std::mt19937 gen(seed);
    bn = mamba_test::rnd(gen, R * 128, -1.0f, 1.0f);
    cn = mamba_test::rnd(gen, R * 128, -1.0f, 1.0f);
    Bb = mamba_test::rnd(gen, H * 128, -0.1f, 0.1f);
    Cb = mamba_test::rnd(gen, H * 128, -0.1f, 0.1f);
    dt = mamba_test::rnd(gen, R * H, 0.05f, 1.0f);
    x = mamba_test::rnd(gen, R * H, -2.0f, 2.0f);
    u = mamba_test::rnd(gen, R * H, -1.0f, 1.0f);
    g = mamba_test::rnd(gen, R * H, -1.0f, 1.0f);
    kr = mamba_test::rnd(gen, R * H * 128, -1.0f, 1.0f);
    qr = mamba_test::rnd(gen, R * H * 128, -1.0f, 1.0f);
    for (I i = 0; i < R * H; ++i) {
      sigma.push_back(ms::m3_sigmoid(x[i]));
      alpha.push_back(deruzo::flush(dt[i] * sigma[i]));
    }
  }
  void run() {
    const DeviceContext ctx;
    DeviceBuffer k1(R * H * 128), q1(R * H * 128), d1(R * H), t1(R * H), k2(R * H * 128), q2(R * H * 128),
        d2(R * H), t2(R * H);
    const DeviceBuffer dtb = buf(dt), sgb = buf(sigma), gb = buf(g);
    mb::mamba3_backward_qkdot_into(ctx, k1, q1, d1, t1, buf(u), buf(bn), buf(cn), buf(Bb), buf(Cb), buf(alpha), dtb,
                                   sgb, dims, R);
    mb::mamba3_backward_join_current_into(ctx, k2, q2, d2, t2, k1, q1, buf(kr), buf(qr), gb, d1, t1, gb, dtb, sgb, B,
                                          L, dims);
    dk = host(k1, R * H * 128);
    dq = host(q1, R * H * 128);
    ddt_cur = host(d1, R * H);
    dtrap_cur = host(t1, R * H);
    kh = host(k2, R * H * 128);
    qh = host(q2, R * H * 128);
    ddt = host(d2, R * H);
    dtrap = host(t2, R * H);
  }
  // Σ u·alpha·(q·k) + Σ g·gamma in float64, gamma = alpha + beta, beta from the next row.
  double F(const std::vector<double>& dtv, const std::vector<double>& xv, const std::vector<double>& q,
           const std::vector<double>& k) const {
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    double s = 0;
    for (I p = 0; p < R; ++p)
      for (I h = 0; h < H; ++h) {
        const I i = p * H + h;
        double dot = 0;
        for (I j = 0; j < 128; ++j) dot += q[i * 128 + j] * k[i * 128 + j];
        const double a = dtv[i] * sig(xv[i]);
        const double beta = (p % L + 1 < L) ? dtv[i + H] * (1 - sig(xv[i + H])) : 0.0;
        s += u[i] * a * dot + g[i] * (a + beta);
      }
    return s;
  }
};

}  // namespace

TEST(Mamba3BackwardStages, CurrentPositionAgainstCentralDifferences) {
  for (I L : {1, 7, 65}) {
    CurrentBack t(2, L, static_cast<unsigned>(L));
    t.run();
    std::vector<double> dtv(t.dt.begin(), t.dt.end()), xv(t.x.begin(), t.x.end()), q(t.R * t.H * 128),
        k(t.R * t.H * 128);
    for (I p = 0; p < t.R; ++p)
      for (I h = 0; h < t.H; ++h)
        for (I j = 0; j < 128; ++j) {
          q[(p * t.H + h) * 128 + j] = deruzo::flush(t.cn[p * 128 + j] + t.Cb[h * 128 + j]);
          k[(p * t.H + h) * 128 + j] = deruzo::flush(t.bn[p * 128 + j] + t.Bb[h * 128 + j]);
        }
    struct Var { const char* name; std::vector<double>* v; const std::vector<float>* grad; };
    for (const Var& v : {Var{"d_dt_current", &dtv, &t.ddt}, Var{"d_trap", &xv, &t.dtrap}, Var{"d_q_cur", &q, &t.dq},
                         Var{"d_k_cur", &k, &t.dk}}) {
      expect_gradient(*v.v, *v.grad, [&] { return t.F(dtv, xv, q, k); }, std::string(v.name) + " L " + std::to_string(L));
    }
    // The joined query and key rows are the current and rotary parts added once.
    for (std::size_t i = 0; i < t.kh.size(); ++i) {
      ASSERT_EQ(bitsof(t.kh[i]), bitsof(deruzo::flush(t.dk[i] + t.kr[i])));
      ASSERT_EQ(bitsof(t.qh[i]), bitsof(deruzo::flush(t.dq[i] + t.qr[i])));
    }
  }
}

TEST(Mamba3BackwardStages, CurrentPositionEdgeCases) {
  namespace ms = deruzo::mamba::host::gen::mamba3_siso;
  // The recomputed q·k equals the forward's: with u = 1 the alpha gradient is the forward's
  // qkdot at alpha = 1, and d_dt_cur = that dot at sigma = 1.
  CurrentBack t(1, 3, 6);
  std::fill(t.u.begin(), t.u.end(), 1.0f);
  std::fill(t.sigma.begin(), t.sigma.end(), 1.0f);
  std::vector<float> ones(t.R * t.H, 1.0f), qk(t.R * t.H);
  for (I gid = 0; gid < t.R * t.H; ++gid)
    ms::m3_qkdot_kernel(gid, qk.data(), t.bn.data(), t.cn.data(), t.Bb.data(), t.Cb.data(), ones.data(), 1, 3, 0, 2);
  t.run();
  EXPECT_TRUE(same_bits(t.ddt_cur, qk));
  for (float v : t.dtrap_cur) ASSERT_EQ(v, 0.0f);  // sigma = 1: no trapezoid gradient
  // d_qkdot zero: every current-position output is a zero; position 0 of each sequence gets no
  // beta part (its d_dt_current is sigma·d_gamma alone).
  CurrentBack z(2, 4, 7);
  std::fill(z.u.begin(), z.u.end(), 0.0f);
  z.run();
  for (float v : z.dk) ASSERT_EQ(v, 0.0f);
  for (float v : z.ddt_cur) ASSERT_EQ(v, 0.0f);
  for (I b = 0; b < 2; ++b)
    for (I h = 0; h < 2; ++h) {
      const I i = (b * 4) * 2 + h;
      EXPECT_EQ(bitsof(z.ddt[i]), bitsof(deruzo::flush(z.sigma[i] * z.g[i]))) << b << " " << h;
    }
  // Same bits for every worker count.
  std::vector<std::vector<float>> outs;
  for (const char* th : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(th);
    CurrentBack w(2, 130, 8);
    w.run();
    for (const auto* v : {&w.dq, &w.ddt, &w.dtrap, &w.kh}) w.dk.insert(w.dk.end(), v->begin(), v->end());
    outs.push_back(w.dk);
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

namespace {

namespace mh = deruzo::mamba::host::mamba3_s16_host;
using deruzo::flush;

// The chunked scan's backward inputs for B sequences of L rows, 2 heads, chunks of 64: the
// forward's running sums (dacs), segment decays (seg_l) and chunk-start states (from a zero
// state, or from a random one with `start`), and the outputs of s16 and s17.
struct ScanBack {
  static constexpr I H = 2, Q = 64, N = 128, P = 64;
  mc::Mamba3Dims dims{64, 128, 2};
  I B, L, nc, R;
  std::vector<float> adt, q, kp, v, dy, dacs, seg, hc, h0;
  std::vector<float> dq_i, dk_i, dv_i, dh, dq_s, ddy, dk_s, dv_s, dds;
  ScanBack(I B_, I L_, unsigned seed, bool start = false) : B(B_), L(L_), nc((L_ + 63) / 64), R(B_ * L_ * H) {
    std::mt19937 g(seed);
    // With a start state the decays stay mild, so that its carry weighs in every gradient.
    adt = start ? mamba_test::rnd(g, R, -0.03f, -0.005f) : mamba_test::rnd(g, R, -0.2f, -0.01f);
    q = mamba_test::rnd(g, R * N, -0.3f, 0.3f);
    kp = mamba_test::rnd(g, R * N, -0.3f, 0.3f);
    v = mamba_test::rnd(g, R * P, -1.0f, 1.0f);
    dy = mamba_test::rnd(g, R * P, -1.0f, 1.0f);
    h0 = start ? mamba_test::rnd(g, B * H * P * N, -0.5f, 0.5f) : std::vector<float>(B * H * P * N, 0.0f);
    records();
  }
  // dacs and seg_l by the forward's kernels; chunk-start states in float64 from a zero state.
  void records() {
    namespace ms = deruzo::mamba::host::gen::mamba3_siso;
    using I32 = std::int32_t;
    seg.assign(B * nc * H * Q * Q, 0.0f);
    dacs.assign(B * H * nc * Q, 0.0f);
    ds::host_launch([&](I g) { ms::m3_seg_l_kernel(g, seg.data(), adt.data(), I32(B), I32(L), I32(H), I32(nc), 64); },
                    ds::grid_of(B * nc * H * Q));
    ds::host_launch([&](I g) { ms::m3_dacs_kernel(g, dacs.data(), adt.data(), I32(B), I32(L), I32(H), I32(nc), 64); },
                    ds::grid_of(B * H * nc));
    hc.assign(B * nc * H * P * N, 0.0f);
    std::vector<double> qd(q.begin(), q.end()), kd(kp.begin(), kp.end()), vd(v.begin(), v.end());
    std::vector<double> cs(B * H * L);
    for (I b = 0; b < B; ++b)
      for (I h = 0; h < H; ++h)
        for (I l = 0; l < L; ++l) cs[(b * H + h) * L + l] = dacs[((b * H + h) * nc + l / Q) * Q + l % Q];
    walk(qd, kd, vd, cs, &hc);
  }
  I row(I b, I l, I h) const { return (b * L + l) * H + h; }
  // Σ dy·y_state over the chunk walk from the start state h0, the states h_c stored (as float32) when
  // asked; cs[(b·H + h)·L + l] is the running sum at row l, the chunk's last row its total.
  double walk(const std::vector<double>& qv, const std::vector<double>& kv, const std::vector<double>& vv,
              const std::vector<double>& cs, std::vector<float>* states = nullptr) const {
    double F = 0;
    std::vector<double> S(P * N);
    for (I b = 0; b < B; ++b)
      for (I h = 0; h < H; ++h) {
        std::copy(h0.begin() + (b * H + h) * P * N, h0.begin() + (b * H + h + 1) * P * N, S.begin());
        for (I c = 0; c < nc; ++c) {
          if (states)
            for (I e = 0; e < P * N; ++e) (*states)[((b * nc + c) * H + h) * P * N + e] = float(S[e]);
          const I end = std::min(L, c * Q + Q);
          for (I l = c * Q; l < end; ++l) {
            const I r = row(b, l, h);
            const double e = std::exp(cs[(b * H + h) * L + l]);
            for (I p = 0; p < P; ++p) {
              double y = 0;
              for (I n = 0; n < N; ++n) y += qv[r * N + n] * S[p * N + n];
              F += dy[r * P + p] * e * y;
            }
          }
          const double last = cs[(b * H + h) * L + end - 1], z = std::exp(last);
          for (double& s : S) s *= z;
          for (I l = c * Q; l < end; ++l) {
            const I r = row(b, l, h);
            const double w = std::exp(last - cs[(b * H + h) * L + l]);
            for (I p = 0; p < P; ++p)
              for (I n = 0; n < N; ++n) S[p * N + n] += w * vv[r * P + p] * kv[r * N + n];
          }
        }
      }
    return F;
  }
  // Σ dy·y_intra with seg_l held fixed.
  double intra(const std::vector<double>& qv, const std::vector<double>& kv, const std::vector<double>& vv) const {
    double F = 0;
    for (I b = 0; b < B; ++b)
      for (I h = 0; h < H; ++h)
        for (I l = 0; l < L; ++l) {
          const I c = l / Q, i = l % Q, ri = row(b, l, h);
          for (I j = 0; j < i; ++j) {
            const I rj = row(b, c * Q + j, h);
            double e = 0, z = 0;
            for (I n = 0; n < N; ++n) e += qv[ri * N + n] * kv[rj * N + n];
            for (I p = 0; p < P; ++p) z += double(dy[ri * P + p]) * vv[rj * P + p];
            F += e * double(seg[((b * nc + c) * H + h) * Q * Q + i * Q + j]) * z;
          }
        }
    return F;
  }
  void run_s16() {
    const DeviceContext ctx;
    DeviceBuffer a(R * N), k(R * N), w(R * P);
    for (DeviceBuffer* x : {&a, &k, &w}) x->fill(9.0f);
    mb::mamba3_backward_s16_s15_into(ctx, a, k, w, buf(dy), buf(q), buf(kp), buf(v), buf(seg), B, L, dims, Q);
    dq_i = host(a, R * N);
    dk_i = host(k, R * N);
    dv_i = host(w, R * P);
  }
  void run_s17() {
    const DeviceContext ctx;
    DeviceBuffer h(nc * B * H * P * N), a(R * N), b(R), c(R * N), d(R * P), e(R);
    for (DeviceBuffer* x : {&h, &a, &b, &c, &d, &e}) x->fill(9.0f);
    const DeviceBuffer dyb = buf(dy), qb = buf(q), db = buf(dacs);
    mb::mamba3_backward_s17_state_into(ctx, h, dyb, qb, db, B, L, dims, Q);
    mb::mamba3_backward_s17_operands_into(ctx, a, b, c, d, e, dyb, qb, buf(kp), buf(v), db, buf(hc), h, B, L, dims, Q);
    dh = host(h, nc * B * H * P * N);
    dq_s = host(a, R * N);
    ddy = host(b, R);
    dk_s = host(c, R * N);
    dv_s = host(d, R * P);
    dds = host(e, R);
  }
};

std::vector<double> wide(const std::vector<float>& v) { return {v.begin(), v.end()}; }

}  // namespace

TEST(Mamba3BackwardStages, IntraChunkAgainstCentralDifferences) {
  for (I L : {1, 7, 64, 65, 130}) {
    ScanBack t(2, L, static_cast<unsigned>(L));
    t.run_s16();
    std::vector<double> qv = wide(t.q), kv = wide(t.kp), vv = wide(t.v);
    struct Var { const char* name; std::vector<double>* v; const std::vector<float>* grad; };
    for (const Var& x : {Var{"d_qrot_intra", &qv, &t.dq_i}, Var{"d_kscaled_intra", &kv, &t.dk_i},
                         Var{"d_v_intra", &vv, &t.dv_i}}) {
      expect_gradient(*x.v, *x.grad, [&] { return t.intra(qv, kv, vv); },
                      std::string(x.name) + " L " + std::to_string(L));
    }
  }
}

TEST(Mamba3BackwardStages, StatePathAgainstCentralDifferences) {
  for (I L : {1, 7, 64, 65, 130}) {
    ScanBack t(2, L, static_cast<unsigned>(L + 1), true);
    t.run_s17();
    std::vector<double> qv = wide(t.q), kv = wide(t.kp), vv = wide(t.v), cs(t.B * t.H * L);
    // The running sums as variables: a chunk's total is its last row's sum, so the closing
    // row's gradient is the state-output part plus both carry parts.
    std::vector<float> d_cs(t.B * t.H * L);
    for (I b = 0; b < t.B; ++b)
      for (I h = 0; h < t.H; ++h)
        for (I l = 0; l < L; ++l) {
          cs[(b * t.H + h) * L + l] = t.dacs[((b * t.H + h) * t.nc + l / 64) * 64 + l % 64];
          const I r = t.row(b, l, h);
          d_cs[(b * t.H + h) * L + l] = t.ddy[r] + t.dds[r];
        }
    // Also the closing rows of chunks that carry into a next one (sequence 0, head 1), for d_dacs.
    std::vector<std::size_t> closing;
    for (I l = 63; l + 1 < L; l += 64) closing.push_back(static_cast<std::size_t>((0 * t.H + 1) * L + l));
    struct Var { const char* name; std::vector<double>* v; const std::vector<float>* grad; };
    for (const Var& x : {Var{"d_qrot_state", &qv, &t.dq_s}, Var{"d_kscaled_state", &kv, &t.dk_s},
                         Var{"d_v_state", &vv, &t.dv_s}, Var{"d_dacs", &cs, &d_cs}}) {
      expect_gradient(*x.v, *x.grad, [&] { return t.walk(qv, kv, vv, cs); },
                      std::string(x.name) + " L " + std::to_string(L), closing);
    }
  }
}

namespace {

// The steps of one s16 row written out plainly, one element at a time.
void s16_row_plain(const ScanBack& t, I r, float* dq, float* dk, float* dv) {
  const I Q = 64, N = 128, P = 64, H = t.H, L = t.L;
  const I h = r % H, l = (r / H) % L, b = r / (L * H), c = l / Q, i = l % Q;
  const float* M = &t.seg[((b * t.nc + c) * H + h) * Q * Q];
  auto rj = [&](I j) { return (b * L + c * Q + j) * H + h; };
  auto valid = [&](I j) { return c * Q + j < L; };
  std::vector<float> A(std::max<I>(i, 1) * N, 0.0f), U(Q * N, 0.0f);
  for (I j = 0; j < i; ++j)
    for (I n = 0; n < N; ++n) A[j * N + n] = flush(flush(M[i * Q + j]) * flush(t.kp[rj(j) * N + n]));
  for (I j = i + 1; j < Q; ++j)
    if (valid(j))
      for (I n = 0; n < N; ++n) U[j * N + n] = flush(flush(M[j * Q + i]) * flush(t.q[rj(j) * N + n]));
  for (I n = 0; n < N; ++n) {
    float a1 = 0.0f, a2 = 0.0f;
    for (I p = 0; p < P; ++p) {
      for (I j = 0; j < i; ++j)
        a1 = flush(std::fma(flush(flush(t.v[rj(j) * P + p]) * A[j * N + n]), flush(t.dy[r * P + p]), a1));
      for (I j = i + 1; j < Q; ++j)
        if (valid(j))
          a2 = flush(std::fma(flush(flush(t.v[r * P + p]) * U[j * N + n]), flush(t.dy[rj(j) * P + p]), a2));
    }
    dq[n] = a1;
    dk[n] = a2;
  }
  std::vector<float> sc(Q + 1, 0.0f), mm(Q + 1, 0.0f);
  for (I j = i + 1; j < Q; ++j)
    if (valid(j)) {
      for (I n = 0; n < N; ++n) sc[j] = flush(std::fma(flush(t.q[rj(j) * N + n]), flush(t.kp[r * N + n]), sc[j]));
      mm[j] = flush(M[j * Q + i]);
    }
  for (I p = 0; p < P; ++p) {
    float a = 0.0f;
    if (i + 1 < Q)
      for (I j = i + 1; j < Q; ++j)
        if (valid(j)) a = flush(std::fma(flush(sc[j] * mm[j]), flush(t.dy[rj(j) * P + p]), a));
    dv[p] = a;
  }
}

float exp_plain(float x) { return flush(deruzo::checks::numerics::portable_expf(flush(x))); }

// The steps of the s17 reverse walk written out plainly, one element at a time.
std::vector<float> s17_state_plain(const ScanBack& t) {
  const I Q = 64, N = 128, P = 64, H = t.H, L = t.L, nc = t.nc;
  std::vector<float> out(nc * t.B * H * P * N, 0.0f);
  for (I b = 0; b < t.B; ++b)
    for (I h = 0; h < H; ++h)
      for (I p = 0; p < P; ++p)
        for (I n = 0; n < N; ++n) {
          float acc = 0.0f;
          for (I c = nc - 1; c >= 0; --c) {
            const I base = ((b * H + h) * nc + c) * Q;
            float G = 0.0f;
            for (I i = 0; i < Q && c * Q + i < L; ++i) {
              const I r = (b * L + c * Q + i) * H + h;
              const float qs = flush(exp_plain(t.dacs[base + i]) * flush(t.q[r * N + n]));
              G = flush(std::fma(flush(t.dy[r * P + p]), qs, G));
            }
            acc = flush(G + flush(acc * exp_plain(t.dacs[base + Q - 1])));
            out[((b * nc + c) * H + h) * P * N + p * N + n] = acc;
          }
        }
  return out;
}


// The steps of one row of the s17 operands written out plainly, one element at a time.
void s17_operands_plain(I gid, float* d_qrot_state, float* d_dacs_y, float* d_kscaled_state, float* d_v_state,
                        float* d_dacs_state, const float* d_y, const float* qrot_ext, const float* kscaled,
                        const float* v_ext, const float* dacs, const float* chunk_states, const float* d_h, I L, I H,
                        I Q) {
  auto chunks = [](I l, I q) { return (l + q - 1) / q; };
  constexpr I N = 128, P = 64;
  const I r = gid, h = r % H, l = (r / H) % L, b = r / (I{L} * H), nc = chunks(L, Q), c = l / Q, i = l % Q;
  const I base = ((b * H + h) * nc + c) * Q;
  const auto ex = exp_plain;
  const float cs_i = flush(dacs[base + i]), cs_last = flush(dacs[base + Q - 1]);
  const bool last = c + 1 >= nc;
  const float* Dn = last ? nullptr : d_h + ((b * nc + c + 1) * H + h) * P * N;
  auto D = [&](I p, I n) { return last ? 0.0f : flush(Dn[p * N + n]); };
  const float* hc = chunk_states + ((b * nc + c) * H + h) * P * N;
  const float* dy = d_y + r * P;
  const float* q = qrot_ext + r * N;
  const float* kp = kscaled + r * N;
  const float* v = v_ext + r * P;

  const float a = ex(cs_i);
  float O = 0.0f;
  for (I n = 0; n < N; ++n) {
    float G = 0.0f;
    for (I p = 0; p < P; ++p) G = flush(std::fma(flush(dy[p]), flush(hc[p * N + n]), G));
    d_qrot_state[r * N + n] = flush(a * G);
    O = flush(std::fma(G, flush(q[n]), O));
  }
  d_dacs_y[r] = flush(a * O);
  const float S = ex(flush(cs_last - cs_i));
  for (I n = 0; n < N; ++n) {
    float K = 0.0f;
    for (I p = 0; p < P; ++p) K = flush(std::fma(D(p, n), flush(v[p]), K));
    d_kscaled_state[r * N + n] = flush(S * K);
  }
  float U = 0.0f;
  for (I p = 0; p < P; ++p) {
    float V = 0.0f;
    for (I n = 0; n < N; ++n) V = flush(std::fma(D(p, n), flush(kp[n]), V));
    const float w = flush(S * V);
    d_v_state[r * P + p] = w;
    U = flush(std::fma(w, flush(v[p]), U));
  }
  if (i != Q - 1 && l != L - 1) {
    d_dacs_state[r] = -U;
    return;
  }
  // The row closing the chunk also carries the derivative by the chunk total.
  float T = 0.0f;
  for (I j = 0; j < Q && c * Q + j < L; ++j) {
    const float e = ex(flush(cs_last - flush(dacs[base + j])));
    const I rj = (b * L + c * Q + j) * H + h;
    const float* kj = kscaled + rj * N;
    const float* vj = v_ext + rj * P;
    for (I p = 0; p < P; ++p) {
      const float vp = flush(vj[p]);
      for (I n = 0; n < N; ++n) T = flush(std::fma(D(p, n), flush(flush(flush(kj[n]) * vp) * e), T));
    }
  }
  const float z = ex(cs_last);
  for (I p = 0; p < P; ++p)
    for (I n = 0; n < N; ++n) T = flush(std::fma(D(p, n), flush(z * flush(hc[p * N + n])), T));
  d_dacs_state[r] = flush(T + -U);
}
}  // namespace

TEST(Mamba3BackwardStages, IntraChunkStateWalkAndSegmentCellsMatchTheirStepsInBothVectorForms) {
  for (I L : {7, 65, 130}) {
    ScanBack t(2, L, static_cast<unsigned>(30 + L));
    std::vector<float> dq(t.R * 128), dk(t.R * 128), dv(t.R * 64);
    for (I r = 0; r < t.R; ++r) s16_row_plain(t, r, &dq[r * 128], &dk[r * 128], &dv[r * 64]);
    for (bool narrow : {true, false}) {
      if (!narrow && !deruzo::core::wide_kernels_supported()) continue;
      const test_support::VectorWidth kernel_width(narrow);
      t.run_s16();
      EXPECT_TRUE(same_bits(t.dq_i, dq)) << "d_qrot_intra L " << L << " narrow " << narrow;
      EXPECT_TRUE(same_bits(t.dk_i, dk)) << "d_kscaled_intra L " << L << " narrow " << narrow;
      EXPECT_TRUE(same_bits(t.dv_i, dv)) << "d_v_intra L " << L << " narrow " << narrow;
    }
    // The segment-decay gradient (the decay backward's first launch) against its cell kernel.
    std::vector<float> dseg_cells(t.B * t.nc * 2 * 4096, 7.0f);
    ds::host_launch(
        [&](I g) {
          mb::mamba3_s16_dseg_kernel(g, dseg_cells.data(), t.dy.data(), t.q.data(), t.kp.data(), t.v.data(),
                                     static_cast<std::int32_t>(t.B), static_cast<std::int32_t>(L), 2, 64);
        },
        ds::grid_of(t.B * t.nc * 2 * 4096));
    std::vector<float> dadt_cells(t.R, 7.0f);
    for (I g = 0; g < t.R; ++g)
      mb::mamba3_seg_to_adt_kernel(g, dadt_cells.data(), dseg_cells.data(), t.seg.data(),
                                   static_cast<std::int32_t>(t.B), static_cast<std::int32_t>(L), 2, 64);
    for (bool narrow : {true, false}) {
      if (!narrow && !deruzo::core::wide_kernels_supported()) continue;
      const test_support::VectorWidth kernel_width(narrow);
      DeviceBuffer dseg(t.B * t.nc * 2 * 4096), dadt(t.R);
      dseg.fill(9.0f);
      mb::mamba3_backward_seg_adt_into(DeviceContext{}, dseg, dadt, buf(t.dy), buf(t.q), buf(t.kp), buf(t.v),
                                       buf(t.seg), t.B, L, t.dims, 64);
      EXPECT_TRUE(same_bits(host(dseg, dseg.length()), dseg_cells)) << "dseg L " << L << " narrow " << narrow;
      EXPECT_TRUE(same_bits(host(dadt, t.R), dadt_cells)) << "d_adt_seg L " << L << " narrow " << narrow;
    }
    // The row routine on its own gives the same row.
    std::vector<float> a(t.R * 128), k(t.R * 128), w(t.R * 64);
    const I r = t.R - 3;
    mh::_s16_row(r, a.data(), k.data(), w.data(), t.dy.data(), t.q.data(), t.kp.data(), t.v.data(), t.seg.data(),
                 static_cast<std::int32_t>(L), 2, 64);
    EXPECT_EQ(std::memcmp(&a[r * 128], &dq[r * 128], 512), 0);
    EXPECT_EQ(std::memcmp(&w[r * 64], &dv[r * 64], 256), 0);
    const std::vector<float> dh = s17_state_plain(t);
    std::vector<float> o1(t.R * 128), o2(t.R), o3(t.R * 128), o4(t.R * 64), o5(t.R);
    for (I g = 0; g < t.R; ++g)
      s17_operands_plain(g, o1.data(), o2.data(), o3.data(), o4.data(), o5.data(), t.dy.data(), t.q.data(),
                         t.kp.data(), t.v.data(), t.dacs.data(), t.hc.data(), dh.data(), L, t.H, 64);
    for (bool narrow : {false, true}) {
      if (!narrow && !deruzo::core::wide_kernels_supported()) continue;
      const test_support::VectorWidth kernel_width(narrow);
      t.run_s17();
      EXPECT_TRUE(same_bits(t.dh, dh)) << "d_h L " << L << " narrow " << narrow;
      for (const auto& [got, want] : {std::pair{&t.dq_s, &o1}, std::pair{&t.ddy, &o2}, std::pair{&t.dk_s, &o3},
                                      std::pair{&t.dv_s, &o4}, std::pair{&t.dds, &o5}})
        EXPECT_TRUE(same_bits(*got, *want)) << "s17 operands L " << L << " narrow " << narrow;
    }
  }
}

// Operands near the bottom of the float range: products that round to subnormals (which the
// intra-chunk sums must flush), and normal products whose running sums pass through subnormals.
TEST(Mamba3BackwardStages, IntraChunkSumsFlushTinyProductsAndSumsInBothVectorForms) {
  struct Case { const char* name; float v, k, dy; };
  for (const Case cs : {Case{"subnormal products", 0x1p-66f, 0x1p-62f, 1.0f},
                        Case{"subnormal running sums", 0x1p-40f, 0x1p-40f, 0x1p-42f},
                        Case{"some rows tiny", 1.0f, 1.0f, 0x1p-120f}}) {
    ScanBack t(1, 130, 91);
    // Magnitudes kept off zero so that only the scaling decides which flushes act.
    auto away = [](float x, float s) { return std::copysign(s * (0.25f + std::fabs(x)), x); };
    for (float& x : t.v) x = away(x, cs.v);
    for (float& x : t.kp) x = away(x, cs.k);
    for (I e = 0; e < t.R * 64; ++e) t.dy[e] = away(t.dy[e], (e / 64) % 3 == 0 ? cs.dy : 1.0f);
    std::vector<float> dq(t.R * 128), dk(t.R * 128), dv(t.R * 64);
    for (I r = 0; r < t.R; ++r) s16_row_plain(t, r, &dq[r * 128], &dk[r * 128], &dv[r * 64]);
    for (bool narrow : {true, false}) {
      if (!narrow && !deruzo::core::wide_kernels_supported()) continue;
      const test_support::VectorWidth kernel_width(narrow);
      t.run_s16();
      EXPECT_TRUE(same_bits(t.dq_i, dq)) << cs.name << " d_qrot_intra narrow " << narrow;
      EXPECT_TRUE(same_bits(t.dk_i, dk)) << cs.name << " d_kscaled_intra narrow " << narrow;
      EXPECT_TRUE(same_bits(t.dv_i, dv)) << cs.name << " d_v_intra narrow " << narrow;
    }
  }
}

TEST(Mamba3BackwardStages, ScanBackwardEdgeCases) {
  const std::uint32_t pz = 0u, nz = 0x80000000u;
  auto all_bits = [](const std::vector<float>& v, I from, I count, std::uint32_t want) {
    for (I e = from; e < from + count; ++e)
      if (bitsof(v[e]) != want) return false;
    return true;
  };
  struct Case { I L; };
  for (const Case cs : {Case{1}, Case{7}, Case{64}, Case{65}, Case{130}}) {
    const I L = cs.L;
    ScanBack t(2, L, static_cast<unsigned>(50 + L));
    t.run_s16();
    t.run_s17();
    for (I b = 0; b < t.B; ++b)
      for (I l = 0; l < L; ++l)
        for (I h = 0; h < t.H; ++h) {
          const I r = t.row(b, l, h), i = l % 64, c = l / 64;
          const bool chunk_last_row = i == 63, seq_last = l == L - 1, last_chunk = c + 1 == t.nc;
          const std::string at = "L " + std::to_string(L) + " l " + std::to_string(l);
          // A chunk's first row sees no earlier row; its last (or the sequence's last) no later one.
          if (i == 0) { EXPECT_TRUE(all_bits(t.dq_i, r * 128, 128, pz)) << at; }
          if (chunk_last_row || seq_last) { EXPECT_TRUE(all_bits(t.dk_i, r * 128, 128, pz)) << at; }
          if (chunk_last_row || seq_last) { EXPECT_TRUE(all_bits(t.dv_i, r * 64, 64, pz)) << at; }
          // A zero start state: the first chunk's state output has no gradient.
          if (c == 0) { EXPECT_TRUE(all_bits(t.dq_s, r * 128, 128, pz) && bitsof(t.ddy[r]) == pz) << at; }
          // Nothing is carried out of the last chunk.
          if (last_chunk) {
            EXPECT_TRUE(all_bits(t.dk_s, r * 128, 128, pz) && all_bits(t.dv_s, r * 64, 64, pz)) << at;
            EXPECT_EQ(bitsof(t.dds[r]), seq_last ? pz : nz) << at;
          } else if (!chunk_last_row) {
            // Away from the closing row d_dacs_state is −Σ_p d_v_state·v alone.
            float u = 0.0f;
            for (I p = 0; p < 64; ++p) u = flush(std::fma(t.dv_s[r * 64 + p], flush(t.v[r * 64 + p]), u));
            EXPECT_EQ(bitsof(t.dds[r]), bitsof(-u)) << at;
          }
        }
  }
  // An exp argument below the underflow bound gives a zero scale: the state output of a row
  // whose running sum is −100 has no query gradient (zeros of the sum's sign).
  ScanBack u(1, 70, 77);
  for (I i = 0; i < 64; ++i) u.dacs[(0 * u.nc + 1) * 64 + i] = -100.0f;
  u.run_s17();
  for (I l = 64; l < 70; ++l) {
    for (I n = 0; n < 128; ++n) ASSERT_EQ(u.dq_s[u.row(0, l, 0) * 128 + n], 0.0f) << l;
    EXPECT_NE(u.dq_s[u.row(0, l, 1) * 128], 0.0f) << l;
  }
  // A subnormal segment decay acts as a zero: row 1 of a chunk then sees nothing of row 0.
  ScanBack s(1, 3, 78);
  for (I h = 0; h < 2; ++h) s.seg[h * 4096 + 1 * 64 + 0] = std::bit_cast<float>(0x00000009u);
  s.run_s16();
  EXPECT_TRUE(all_bits(s.dq_i, s.row(0, 1, 0) * 128, 128, pz));
}

TEST(Mamba3BackwardStages, KeyScaleAgainstCentralDifferencesAndEdges) {
  const I R = 2 * 65 * 2;
  std::mt19937 gen(11);
  std::vector<float> g = mamba_test::rnd(gen, R * 128, -1.0f, 1.0f), k = mamba_test::rnd(gen, R * 128, -1.0f, 1.0f),
                     gm = mamba_test::rnd(gen, R, 0.05f, 1.5f);
  auto run = [&](I rows, std::vector<float>& dk, std::vector<float>& dg) {
    const DeviceContext ctx;
    DeviceBuffer a(rows * 128 + 128), b(rows + 1);
    a.fill(9.0f);
    b.fill(9.0f);
    mb::mamba3_backward_s15_only_into(ctx, a, b, buf(g), buf(k), buf(gm), rows);
    dk = host(a, rows * 128 + 128);
    dg = host(b, rows + 1);
  };
  std::vector<float> dk, dg;
  run(R, dk, dg);
  std::vector<double> kv = wide(k), gv = wide(gm);
  auto F = [&] {
    double s = 0;
    for (I r = 0; r < R; ++r)
      for (I e = 0; e < 128; ++e) s += double(g[r * 128 + e]) * gv[r] * kv[r * 128 + e];
    return s;
  };
  dk.resize(R * 128);
  dg.resize(R);
  expect_gradient(kv, dk, F, "d_krot");
  expect_gradient(gv, dg, F, "d_gamma");
  // Zero gradients: d_krot carries gamma's sign, d_gamma is +0; a NaN gamma gives NaN.
  std::fill(g.begin(), g.begin() + 3 * 128, 0.0f);
  gm[0] = -0.5f;
  gm[1] = 0.5f;
  gm[2] = std::numeric_limits<float>::quiet_NaN();
  run(3, dk, dg);
  for (I e = 0; e < 128; ++e) {
    ASSERT_EQ(bitsof(dk[e]), 0x80000000u);
    ASSERT_EQ(bitsof(dk[128 + e]), 0u);
    ASSERT_TRUE(std::isnan(dk[256 + e]));
  }
  EXPECT_EQ(bitsof(dg[0]), 0u);
  EXPECT_EQ(bitsof(dg[1]), 0u);
  EXPECT_EQ(dk[3 * 128], 9.0f);  // past the last row
  EXPECT_EQ(dg[3], 9.0f);
}

namespace {

// The rotary backward for R positions of 2 heads, and the value join.
struct RotaryBack {
  I R, H;
  std::vector<float> bn, cn, Bb, Cb, ang, gq, gk, dq, dk, dth;
  RotaryBack(I R_, unsigned seed, I H_ = 2) : R(R_), H(H_) {
    std::mt19937 g(seed);
    bn = mamba_test::rnd(g, R * 128, -1.0f, 1.0f);
    cn = mamba_test::rnd(g, R * 128, -1.0f, 1.0f);
    Bb = mamba_test::rnd(g, H * 128, -0.1f, 0.1f);
    Cb = mamba_test::rnd(g, H * 128, -0.1f, 0.1f);
    ang = mamba_test::rnd(g, R * H * 32, -3.14f, 3.14f);
    gq = mamba_test::rnd(g, R * H * 128, -1.0f, 1.0f);
    gk = mamba_test::rnd(g, R * H * 128, -1.0f, 1.0f);
  }
  // `pad` sentinel elements follow every output.
  void run(I pad = 0) {
    const DeviceContext ctx;
    DeviceBuffer a(R * H * 128 + pad), b(R * H * 128 + pad), c(R * H * 32 + pad);
    for (DeviceBuffer* x : {&a, &b, &c}) x->fill(9.0f);
    mb::mamba3_backward_rotary_only_into(ctx, a, b, c, buf(gq), buf(gk), buf(bn), buf(cn), buf(Bb), buf(Cb), buf(ang),
                                         R * H * 64, H);
    for (DeviceBuffer* x : {&a, &b, &c})
      for (I i = x->length() - pad; i < x->length(); ++i) ASSERT_EQ(x->data()[i], 9.0f) << "past the last item";
    dq = host(a, R * H * 128);
    dk = host(b, R * H * 128);
    dth = host(c, R * H * 32);
  }
  // Σ gq·rot(q, θ) + gk·rot(k, θ) in float64 over per-head unrotated rows.
  double F(const std::vector<double>& q, const std::vector<double>& k, const std::vector<double>& th) const {
    double s = 0;
    for (I r = 0; r < R * H; ++r)
      for (I i = 0; i < 64; ++i) {
        const double c = i < 32 ? std::cos(th[r * 32 + i]) : 1.0, sn = i < 32 ? std::sin(th[r * 32 + i]) : 0.0;
        const I e = r * 128 + 2 * i;
        for (auto [x, g] : {std::pair{&q, &gq}, std::pair{&k, &gk}}) {
          const double x0 = (*x)[e], x1 = (*x)[e + 1];
          s += (*g)[e] * (x0 * c - x1 * sn) + (*g)[e + 1] * (x1 * c + x0 * sn);
        }
      }
    return s;
  }
};

}  // namespace

TEST(Mamba3BackwardStages, RotaryAgainstCentralDifferences) {
  RotaryBack t(2 * 65, 21);
  t.run();
  std::vector<double> q(t.R * t.H * 128), k(t.R * t.H * 128), th = wide(t.ang);
  for (I p = 0; p < t.R; ++p)
    for (I h = 0; h < t.H; ++h)
      for (I j = 0; j < 128; ++j) {
        q[(p * t.H + h) * 128 + j] = flush(t.cn[p * 128 + j] + t.Cb[h * 128 + j]);
        k[(p * t.H + h) * 128 + j] = flush(t.bn[p * 128 + j] + t.Bb[h * 128 + j]);
      }
  struct Var { const char* name; std::vector<double>* v; const std::vector<float>* grad; };
  for (const Var& x : {Var{"d_q_rotary", &q, &t.dq}, Var{"d_k_rotary", &k, &t.dk}, Var{"d_theta", &th, &t.dth}})
    expect_gradient(*x.v, *x.grad, [&] { return t.F(q, k, th); }, x.name);
}

TEST(Mamba3BackwardStages, RotaryAndJoinEdgeCases) {
  namespace ms = deruzo::mamba::host::gen::mamba3_siso;
  // The recomputed cosine and sine are the forward's: a unit gradient on lane 0 of a turning pair
  // comes back as (cos, −sin) where the forward turns (1, 0) into (cos, sin).
  RotaryBack t(3, 22);
  std::fill(t.gq.begin(), t.gq.end(), 0.0f);
  std::fill(t.gk.begin(), t.gk.end(), 0.0f);
  std::fill(t.Cb.begin(), t.Cb.end(), 0.0f);
  std::fill(t.cn.begin(), t.cn.end(), 0.0f);
  for (I r = 0; r < t.R * t.H; ++r)
    for (I i = 0; i < 32; ++i) t.gq[r * 128 + 2 * i] = 1.0f;
  for (I p = 0; p < t.R; ++p)
    for (I i = 0; i < 32; ++i) t.cn[p * 128 + 2 * i] = 1.0f;
  t.ang[5] = 0.0f;
  t.run();
  std::vector<float> qf(t.R * t.H * 128), kf(t.R * t.H * 128);
  for (I g = 0; g < t.R * t.H * 64; ++g)
    ms::m3_rot_kernel(g, qf.data(), kf.data(), t.ang.data(), t.bn.data(), t.cn.data(), t.Bb.data(), t.Cb.data(), 1,
                      static_cast<std::int32_t>(t.R), 0, 2);
  for (I r = 0; r < t.R * t.H; ++r)
    for (I i = 0; i < 64; ++i) {
      const I e = r * 128 + 2 * i;
      if (i < 32) {
        ASSERT_EQ(bitsof(t.dq[e]), bitsof(qf[e])) << r << " " << i;
        ASSERT_EQ(t.dq[e + 1], -qf[e + 1]) << r << " " << i;  // +0 − s against −(+0 + s)
      } else {
        // Pairs that do not turn: the gradient passes (flushed).
        ASSERT_EQ(bitsof(t.dq[e]), bitsof(flush(t.gq[e])));
        ASSERT_EQ(bitsof(t.dk[e + 1]), bitsof(flush(t.gk[e + 1])));
      }
    }
  // θ = 0: d_theta = fold of gq0·(−q1), gq1·q0, gk0·(−k1), gk1·k0 (here gq = (1, 0), q1 = 0, gk = 0).
  EXPECT_EQ(bitsof(t.dth[5]), bitsof(flush(std::fma(1.0f, -0.0f, 0.0f))));
  // All gradients zero: every angle gradient is +0; a subnormal gradient acts as zero.
  RotaryBack z(2, 23);
  std::fill(z.gq.begin(), z.gq.end(), 0.0f);
  std::fill(z.gk.begin(), z.gk.end(), -0.0f);
  z.gq[0] = std::bit_cast<float>(0x80000003u);
  z.gq[64] = std::bit_cast<float>(0x80000003u);
  z.run();
  for (float v : z.dth) ASSERT_EQ(bitsof(v), 0u);
  EXPECT_EQ(bitsof(z.dq[64]), 0x80000000u) << "copy lane";
  // 3 positions of one head: 192 items in a grid of 256, nothing written past them.
  RotaryBack odd(3, 24, 1);
  odd.run(300);
  // Joins: −0 + −0 = −0, −0 + +0 = +0, subnormals as zeros, nothing past the count.
  const float sub = std::bit_cast<float>(0x00000005u);
  const std::vector<float> a{-0.0f, -0.0f, sub, 1.5f, 2.0f}, b{-0.0f, 0.0f, -1.0f, -sub, 3.0f};
  const DeviceContext ctx;
  DeviceBuffer o(5);
  o.fill(7.0f);
  mb::mamba3_backward_join_two_into(ctx, o, buf(a), buf(b), 4);
  const std::vector<float> got = host(o, 5);
  EXPECT_EQ(bitsof(got[0]), 0x80000000u);
  EXPECT_EQ(bitsof(got[1]), 0u);
  EXPECT_EQ(got[2], -1.0f);
  EXPECT_EQ(got[3], 1.5f);
  EXPECT_EQ(got[4], 7.0f);
  DeviceBuffer none(1);
  none.fill(7.0f);
  mb::mamba3_backward_join_two_into(ctx, none, buf(a), buf(b), 0);
  EXPECT_EQ(none.data()[0], 7.0f);
}

TEST(Mamba3BackwardStages, StatePathJoinsAndValueJoin) {
  // The four sums of the state-path join, each over its own count; the value join of the
  // skip and intra-chunk gradients.
  const I nqk = 300, nv = 200, nr = 10;
  std::mt19937 gen(31);
  std::vector<std::vector<float>> in;
  for (I n : {nqk, nqk, nqk, nqk, nv, nv, nr, nr}) in.push_back(mamba_test::rnd(gen, n, -1.0f, 1.0f));
  std::vector<DeviceBuffer> ib;
  for (const auto& v : in) ib.push_back(buf(v));
  DeviceBuffer o1(nqk + 1), o2(nqk + 1), o3(nv + 1), o4(nr + 1);
  for (DeviceBuffer* x : {&o1, &o2, &o3, &o4}) x->fill(7.0f);
  const DeviceContext ctx;
  mb::mamba3_backward_join_s16_s17_into(ctx, o1, o2, o3, o4, ib[0], ib[1], ib[2], ib[3], ib[4], ib[5], ib[6], ib[7],
                                        nqk, nv, nr);
  int k = 0;
  for (DeviceBuffer* x : {&o1, &o2, &o3, &o4}) {
    const I n = x->length() - 1;
    for (I e = 0; e < n; ++e) ASSERT_EQ(bitsof(x->data()[e]), bitsof(flush(in[2 * k][e] + in[2 * k + 1][e]))) << k;
    EXPECT_EQ(x->data()[n], 7.0f) << k;
    ++k;
  }
  const mc::Mamba3Dims dims{32, 64, 1};
  DeviceBuffer jv(3 * 64 + 1);
  jv.fill(7.0f);
  const std::vector<float> a = mamba_test::rnd(gen, 3 * 64, -1.0f, 1.0f), b = mamba_test::rnd(gen, 3 * 64, -1.0f, 1.0f);
  mb::mamba3_backward_join_rotary_into(ctx, jv, buf(a), buf(b), 3, dims);
  for (I e = 0; e < 3 * 64; ++e) ASSERT_EQ(bitsof(jv.data()[e]), bitsof(flush(a[e] + b[e])));
  EXPECT_EQ(jv.data()[3 * 64], 7.0f);
}

TEST(Mamba3BackwardStages, ScanAndRotaryBitsForEveryWorkerCount) {
  std::vector<std::vector<float>> outs;
  for (const char* th : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(th);
    ScanBack t(2, 130, 41);
    t.run_s16();
    t.run_s17();
    RotaryBack r(2 * 130, 42);
    r.run();
    std::vector<float> all;
    for (const auto* v : {&t.dq_i, &t.dk_i, &t.dv_i, &t.dh, &t.dq_s, &t.ddy, &t.dk_s, &t.dv_s, &t.dds, &r.dq, &r.dk,
                          &r.dth})
      all.insert(all.end(), v->begin(), v->end());
    outs.push_back(all);
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

TEST(Mamba3BackwardStages, ScanFixtureIsTheForwardsScan) {
  // The test's chunk-start states and its two float64 functions are the forward's: its state
  // kernels give the same states, and Σ d_y·(y_intra + y_state) from its output kernels.
  namespace ms = deruzo::mamba::host::gen::mamba3_siso;
  using I32 = std::int32_t;
  for (I L : {7, 65, 130}) {
    ScanBack t(2, L, static_cast<unsigned>(90 + L), true);
    const I B = t.B, H = t.H, nc = t.nc, Q = 64;
    const I32 b32 = I32(B), l32 = I32(L), h32 = I32(H), nc32 = I32(nc);
    std::vector<float> decays(B * H * nc * 65), states(B * nc * H * 8192), h_last(B * H * 8192), h = t.h0;
    std::vector<float> scores(B * nc * H * Q * Q), yintra(t.R * 64), ystate(t.R * 64);
    ds::host_launch([&](I g) { ms::m3_state_decay_kernel(g, decays.data(), t.dacs.data(), I32(B * H * nc), 64); },
                    ds::grid_of(B * H * nc * 65));
    ds::host_launch(
        [&](I g) {
          ms::m3_state_increment_kernel(g, states.data(), t.kp.data(), t.v.data(), decays.data(), b32, l32, h32, nc32,
                                        64);
        },
        ds::grid_of(B * nc * H * 8192));
    ds::host_launch(
        [&](I g) {
          ms::m3_state_scan_kernel(g, states.data(), h_last.data(), h.data(), decays.data(), b32, h32, nc32, 64);
        },
        ds::grid_of(B * H * 8192));
    const std::vector<double> want(t.hc.begin(), t.hc.end());
    EXPECT_LT(mamba_test::row_gap(states.data(), want.data(), I(states.size()), 8192), 1e-5) << "states L " << L;
    ds::host_launch(
        [&](I g) { ms::m3_qk_s_kernel(g, scores.data(), t.q.data(), t.kp.data(), b32, l32, h32, nc32, 64); },
        ds::grid_of(B * nc * H * Q * Q));
    ds::host_launch(
        [&](I g) {
          ms::m3_yintra_kernel(g, yintra.data(), scores.data(), t.seg.data(), t.v.data(), b32, l32, 0, h32, nc32, 64);
          ms::m3_ystate_kernel(g, ystate.data(), t.q.data(), states.data(), t.dacs.data(), b32, l32, 0, h32, nc32, 64);
        },
        ds::grid_of(t.R * 64));
    double fi = 0, fs = 0, mag = 0;
    for (I e = 0; e < t.R * 64; ++e) {
      fi += double(t.dy[e]) * yintra[e];
      fs += double(t.dy[e]) * ystate[e];
      mag += std::fabs(t.dy[e] * yintra[e]) + std::fabs(t.dy[e] * ystate[e]);
    }
    std::vector<double> cs(B * H * L);
    for (I b = 0; b < B; ++b)
      for (I hh = 0; hh < H; ++hh)
        for (I l = 0; l < L; ++l) cs[(b * H + hh) * L + l] = t.dacs[((b * H + hh) * nc + l / Q) * Q + l % Q];
    EXPECT_NEAR(t.intra(wide(t.q), wide(t.kp), wide(t.v)), fi, 1e-5 * mag) << "y_intra L " << L;
    EXPECT_NEAR(t.walk(wide(t.q), wide(t.kp), wide(t.v), cs), fs, 1e-5 * mag) << "y_state L " << L;
  }
}

// The row form (sines and cosines eight at a time) against the pair cell, on angles holding
// octant edges, huge and non-finite values and signed zeros.
TEST(Mamba3BackwardStages, RotaryRowsEqualTheCell) {
  RotaryBack t(37, 5, 3);
  const float edge[] = {0.0f, -0.0f, std::bit_cast<float>(0x3f490fdbu), -std::bit_cast<float>(0x40490fdbu), 2.5e7f, 3e9f, -1e20f, 3.4e38f,
                        std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                        std::bit_cast<float>(0x00000007u)};
  for (I e = 0; e < static_cast<I>(t.ang.size()); e += 5) t.ang[e] = edge[(e / 5) % std::size(edge)];
  t.run();
  const I n = t.R * t.H * 64;
  std::vector<float> dq(t.R * t.H * 128, 7.0f), dk(dq), dth(t.R * t.H * 32, 7.0f);
  for (I g = 0; g < n; ++g)
    mb::mamba3_rotary_backward_kernel(g, dq.data(), dk.data(), dth.data(), t.gq.data(), t.gk.data(), t.bn.data(),
                                      t.cn.data(), t.Bb.data(), t.Cb.data(), t.ang.data(),
                                      static_cast<std::int32_t>(n), static_cast<std::int32_t>(t.H));
  EXPECT_TRUE(same_bits(t.dq, dq));
  EXPECT_TRUE(same_bits(t.dk, dk));
  EXPECT_TRUE(same_bits(t.dth, dth));
}

// The eight-lane rows of the gate and skip backward against their cell, gate inputs reaching
// both ends of the exponential's range, NaN, signed zeros and subnormals.
TEST(Mamba3BackwardStages, GateSkipRowsEqualTheCell) {
  GateSkip t(64, 9, 3);
  const float edge[] = {100.0f, -100.0f, 88.8f, -88.8f, 87.4f, -87.4f, 0.0f, -0.0f,
                        std::bit_cast<float>(0x00000007u), std::bit_cast<float>(0x80400000u),
                        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
  for (I e = 0; e < static_cast<I>(t.proj.size()); e += 3) t.proj[e] = edge[(e / 3) % std::size(edge)];
  t.run();
  const I di = t.dims.d_inner, H = t.dims.nheads;
  std::vector<float> dy(t.M * di, 7.0f), dz(dy), dv(dy), dq(t.M * H, 7.0f), dd(dq);
  for (I g = 0; g < t.M * H; ++g)
    mb::mamba3_gate_skip_backward_kernel(g, dy.data(), dz.data(), dv.data(), dq.data(), dd.data(), t.d_gated.data(),
                                         t.y.data(), t.qkdot.data(), t.proj.data(), t.D.data(),
                                         static_cast<std::int32_t>(t.M), static_cast<std::int32_t>(H),
                                         static_cast<std::int32_t>(t.dims.in_proj_width()), 0,
                                         static_cast<std::int32_t>(di));
  for (const auto& [got, want] : {std::pair{&t.d_y, &dy}, std::pair{&t.d_z, &dz}, std::pair{&t.d_v, &dv},
                                  std::pair{&t.d_qk, &dq}, std::pair{&t.d_Dr, &dd}})
    EXPECT_TRUE(same_bits(*got, *want));
}

// The eight-lane rows of the q·k backward against their cell, with signed zeros, subnormals
// and infinities among the operands.
TEST(Mamba3BackwardStages, QkdotRowsEqualTheCell) {
  CurrentBack t(2, 9, 12);
  const float edge[] = {-0.0f, std::bit_cast<float>(0x00000009u), std::bit_cast<float>(0x80700000u), 1e30f,
                        std::numeric_limits<float>::infinity()};
  for (I e = 0; e < static_cast<I>(t.cn.size()); e += 11) t.cn[e] = edge[(e / 11) % std::size(edge)];
  for (I e = 3; e < static_cast<I>(t.bn.size()); e += 13) t.bn[e] = edge[(e / 13) % std::size(edge)];
  t.u[1] = -0.0f;
  t.run();
  const I n = t.R * t.H;
  std::vector<float> dk(n * 128, 7.0f), dq(dk), dd(n, 7.0f), dt(dd);
  for (I g = 0; g < n; ++g)
    mb::mamba3_qkdot_backward_kernel(g, dk.data(), dq.data(), dd.data(), dt.data(), t.u.data(), t.bn.data(),
                                     t.cn.data(), t.Bb.data(), t.Cb.data(), t.alpha.data(), t.dt.data(),
                                     t.sigma.data(), static_cast<std::int32_t>(t.R), static_cast<std::int32_t>(t.H));
  EXPECT_TRUE(same_bits(t.dk, dk));
  EXPECT_TRUE(same_bits(t.dq, dq));
  EXPECT_TRUE(same_bits(t.ddt_cur, dd));
  EXPECT_TRUE(same_bits(t.dtrap_cur, dt));
}
