// The Mamba-3 device records against the reference block: transfers, record shapes, the
// forward's input refusal and its order, the trace's row gather, the A and step-size cell.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba/host/gen/mamba3.hpp"
#include "mamba/host/gen/mamba3_transfer.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba_test_support.hpp"

namespace mc = deruzo::mamba::checks;
namespace m3 = deruzo::mamba::host::gen::mamba3;
namespace mt = deruzo::mamba::host::gen::mamba3_transfer;
namespace mm = deruzo::mamba::host::gen::modeling_mamba;
namespace ds = deruzo::mamba::host::device_shim;
using ds::DeviceBuffer;
using ds::DeviceContext;
using mamba_test::refusal_of;
using mamba_test::same_bits;

namespace {

using I = std::int64_t;

float fb(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t bitsof(float v) { return std::bit_cast<std::uint32_t>(v); }
std::vector<float> host(const DeviceBuffer& b) { return std::vector<float>(b.data(), b.data() + b.length()); }

void set_threads(const char* w) {
  if (w) setenv("DERUZO_CPU_THREADS", w, 1);
  else unsetenv("DERUZO_CPU_THREADS");
}

const char* const kThreads[] = {"1", "3", nullptr};

std::string nan_text(const std::string& name, I i) {
  return "mamba: NaN in " + name + " at flat index " + std::to_string(i) +
         " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)";
}

}  // namespace

TEST(Mamba3Device, TransfersAreBitCopiesOfTheSharedOnes) {
  const DeviceContext ctx;
  const std::vector<float> v = {fb(0x7fc12345u), fb(0x00000001u), -0.0f, 1.5f, fb(0xff800000u), fb(0x80400000u)};
  const DeviceBuffer a = mt::m3_upload(ctx, v), b = mm::mamba_upload(ctx, v);
  EXPECT_TRUE(same_bits(host(a), v));
  EXPECT_TRUE(same_bits(host(a), host(b)));
  for (I n : {I{0}, I{3}, I{6}}) {
    EXPECT_TRUE(same_bits(mt::m3_download(ctx, a, n), mm::mamba_download(ctx, a, n))) << n;
    EXPECT_EQ(mt::m3_download(ctx, a, n).size(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(refusal_of([&] { mt::m3_download(ctx, a, 7); }), "mamba host: sub-buffer [0, 7) outside a buffer of 6");
  EXPECT_EQ(refusal_of([&] { mt::m3_download(ctx, a, -1); }), "mamba host: sub-buffer [0, -1) outside a buffer of 6");
  const DeviceBuffer e = mt::m3_upload(ctx, {});
  ASSERT_EQ(e.length(), 1);
  EXPECT_EQ(bitsof(e.data()[0]), 0u);
}

TEST(Mamba3Device, RecordsHaveTheirCountsAndAreZero) {
  struct Case { I dm, B, L, q0, nc; };
  for (const Case c : {Case{32, 1, 1, 0, 1}, Case{64, 2, 64, 0, 1}, Case{64, 2, 65, 0, 2}, Case{32, 1, 10, 60, 2}}) {
    const mc::Mamba3Dims d{c.dm, 2 * c.dm, 2 * c.dm / 64};
    const I H = d.nheads, W = d.in_proj_width(), T = c.q0 + c.L, BL = c.B * c.L;
    const m3::Mamba3DeviceStages s(c.B, c.L, c.q0, d);
    EXPECT_EQ(s.T, T);
    EXPECT_EQ(s.nchunks, c.nc);
    const std::pair<const DeviceBuffer*, I> want[] = {
        {&s.norm_sumsq, BL}, {&s.norm_out, BL * c.dm}, {&s.in_proj_out, BL * W}, {&s.A_out, BL * H},
        {&s.dt_out, BL * H}, {&s.adt_ext, c.B * T * H}, {&s.gamma, c.B * T * H}, {&s.bn, BL * 128},
        {&s.angles, BL * H * 32}, {&s.qrot_ext, c.B * T * H * 128}, {&s.qkdot, BL * H},
        {&s.v_ext, c.B * T * H * 64}, {&s.dacs, c.B * H * c.nc * 64}, {&s.seg_l, c.B * c.nc * H * 4096},
        {&s.chunk_states, c.B * c.nc * H * 8192}, {&s.gated, BL * H * 64}, {&s.residual_out, BL * c.dm},
        {&s.h_last, c.B * H * 8192}, {&s.theta_last, c.B * H * 32}};
    for (const auto& [buf, n] : want) {
      ASSERT_EQ(buf->length(), n);
      for (float v : host(*buf)) ASSERT_EQ(bitsof(v), 0u);
    }
    const m3::Mamba3DeviceState st(c.B, d);
    EXPECT_EQ(st.buf_len, 0);
    EXPECT_FALSE(st.pending);
    EXPECT_EQ(st.buf_v.length(), c.B * H * 4096);
    EXPECT_EQ(st.input_k.length(), c.B * H * 128);
  }
}

// Each row poisons some buffers; the refusal names the first in the scan order, and
// nothing is written.
TEST(Mamba3Device, InputRefusalOrder) {
  const DeviceContext ctx;
  const I dm = 32, B = 2, L = 3;
  const auto w = mamba_test::mamba3_weights(dm, 5);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Poison { const char* field; I index; float value; };
  struct Case {
    std::vector<Poison> poison;
    bool pending;
    bool short_out_proj;
    std::string want;
  };
  const I H = 1;
  const std::vector<Case> cases = {
      {{}, false, false, "(no refusal)"},
      {{{"x", 5, nan}, {"norm.weight", 0, nan}}, false, false, nan_text("x", 5)},
      {{{"x", 4, -inf}, {"x", 5, nan}}, false, false, "mamba: infinity in x at flat index 4 REFUSED (row 39)"},
      {{{"in_proj.weight", 7, nan}}, false, false, nan_text("in_proj.weight", 7)},
      {{{"D", 0, nan}, {"state.theta", 1, nan}}, false, false, nan_text("D", 0)},
      {{{"state.theta", 1, nan}}, false, false, nan_text("state.theta", 1)},
      {{{"state.buf_v", B * 4096 * H - 1, nan}}, false, false, nan_text("state.buf_v", B * 4096 * H - 1)},
      {{{"state.buf_v", 63 * 64, nan}}, false, false, nan_text("state.buf_v", 63 * 64)},
      {{{"state.buf_adt", 70, nan}}, false, false, nan_text("state.buf_adt", 70)},
      {{{"input_states.k", 2, nan}, {"input_states.v", 1, nan}}, false, false, "(no refusal)"},
      {{{"input_states.k", 2, nan}, {"input_states.v", 1, nan}}, true, false, nan_text("input_states.k", 2)},
      {{{"input_states.v", 1, inf}}, true, false, "mamba: infinity in input_states.v at flat index 1 REFUSED (row 39)"},
      {{}, false, true, "mamba host: sub-buffer [0, 2048) outside a buffer of 2047"},
      {{{"state.h", 0, nan}}, false, true, "mamba host: sub-buffer [0, 2048) outside a buffer of 2047"},
      {{{"C_bias", 3, nan}}, false, true, nan_text("C_bias", 3)},
  };
  std::mt19937 g(9);
  const std::vector<float> x0 = mamba_test::rnd(g, B * L * dm, -1.0f, 1.0f);
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    auto wc = w;
    if (c.short_out_proj) wc.out_proj_weight.pop_back();
    m3::Mamba3DeviceWeights dw(ctx, wc);
    DeviceBuffer x = mt::m3_upload(ctx, x0);
    m3::Mamba3DeviceState st(B, w.dims);
    st.pending = c.pending;
    const std::pair<const char*, DeviceBuffer*> by_name[] = {
        {"x", &x}, {"norm.weight", &dw.norm_weight}, {"in_proj.weight", &dw.in_proj_weight}, {"D", &dw.D},
        {"C_bias", &dw.C_bias}, {"state.theta", &st.theta}, {"state.h", &st.h}, {"state.buf_v", &st.buf_v},
        {"state.buf_adt", &st.buf_adt}, {"input_states.k", &st.input_k}, {"input_states.v", &st.input_v}};
    for (const Poison& p : c.poison)
      for (const auto& [name, buf] : by_name)
        if (std::string(name) == p.field) buf->data()[p.index] = p.value;
    const std::vector<float> before_h = host(st.h), before_x = host(x);
    EXPECT_EQ(refusal_of([&] { m3::mamba3_refuse_bad_inputs(ctx, dw, x, st, B, L); }), c.want) << "case " << ci;
    EXPECT_TRUE(same_bits(host(st.h), before_h));
    EXPECT_TRUE(same_bits(host(x), before_x));
  }
}

TEST(Mamba3Device, WorkSliceKeepsTheNewRowsOfEachBlock) {
  std::vector<float> v(18);
  for (int i = 0; i < 18; ++i) v[i] = static_cast<float>(i);
  EXPECT_EQ(m3::_work_slice_rows(v, 2, 1, 2, 3), (std::vector<float>{6, 7, 8, 15, 16, 17}));
  EXPECT_EQ(m3::_work_slice_rows(v, 3, 2, 1, 2), (std::vector<float>{2, 3, 4, 5, 8, 9, 10, 11, 14, 15, 16, 17}));
  EXPECT_EQ(m3::_work_slice_rows(v, 1, 6, 0, 3), v);
  // The trace is off: a buffer far too short is not even looked at.
  const DeviceContext ctx;
  const DeviceBuffer tiny(1);
  EXPECT_EQ(refusal_of([&] {
              m3::_record_work_slice(ctx, deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled(), ".rot.q",
                                     tiny, 2, 100, 3, 128);
            }),
            "(no refusal)");
}

TEST(Mamba3Device, ADtCellEdgeValues) {
  const float lo = fb(0xff800000u), hi = fb(0xb8d1b717u);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // One head, a row of [dt, a]: dt at column 0, a at column 1.
  struct Case { float a, dt_raw, bias; std::uint32_t want_a, want_dt; };
  const float after20 = std::nextafter(20.0f, 30.0f);
  const float ln2 = deruzo::checks::numerics::portable_log1pf(1.0f);
  const float sp20 = deruzo::checks::numerics::portable_log1pf(deruzo::checks::numerics::portable_expf(20.0f));
  const std::vector<Case> cases = {
      {0.0f, 0.0f, 0.0f, bitsof(-1.0f), bitsof(ln2)},
      {1.0f, 20.0f, 0.0f, bitsof(-2.0f), bitsof(sp20)},
      {-1.0f, after20, 0.0f, bitsof(-0.5f), bitsof(after20)},
      {-0.0f, -87.5f, 0.0f, bitsof(-1.0f), 0u},
      {-9999.0f, -inf, 0.0f, 0xb8d1b717u, 0u},
      {-1e6f, 3.0f, -1.0f, 0xb8d1b717u, bitsof(deruzo::checks::numerics::portable_log1pf(
                                             deruzo::checks::numerics::portable_expf(2.0f)))},
      {-inf, 30.0f, 1.0f, 0xb8d1b717u, bitsof(31.0f)},
      {inf, inf, 0.0f, 0xff800000u, 0x7f800000u},
      {nan, fb(0x7fc00123u), 0.0f, 0x7fc00000u, 0x7fc00123u},
      {fb(0xffc00042u), 1.0f, fb(0x7fc00777u), 0x7fc00000u, 0x7fc00777u},
      {fb(0x00000005u), fb(0x80000003u), 0.0f, bitsof(-1.0f), bitsof(ln2)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const float row[2] = {c.dt_raw, c.a};
    float A = 7.0f, dt = 7.0f;
    m3::m3_a_dt_kernel(0, &A, &dt, row, &c.bias, 1, 1, 2, 0, 1, lo, hi);
    EXPECT_EQ(bitsof(A), c.want_a) << "case " << i;
    EXPECT_EQ(bitsof(dt), c.want_dt) << "case " << i;
    m3::m3_a_dt_kernel(1, &A, &dt, row, &c.bias, 1, 1, 2, 0, 1, lo, hi);  // past n: nothing written
  }
  // The cap is exact from a = −9999 down; just above, A is −1 / (1 − a) itself.
  for (float a : {-9999.0f, -1e30f}) EXPECT_EQ(bitsof(mc::mamba3_decay_rate(a)), 0xb8d1b717u) << a;
  float A = 0, dt = 0;
  const float row[2] = {0.0f, -9000.0f}, zero = 0.0f;
  m3::m3_a_dt_kernel(0, &A, &dt, row, &zero, 1, 1, 2, 0, 1, lo, hi);
  EXPECT_EQ(bitsof(A), bitsof(-(1.0f / 9001.0f)));
}

// The cell over the reference block's projection rows gives its A and dt bit for bit, for
// every worker count.
TEST(Mamba3Device, ADtCellEqualsTheReferenceBlock) {
  for (I dm : {32, 128}) {
    const auto w = mamba_test::mamba3_weights(dm, 11);
    const I B = 2, L = 65, H = w.dims.nheads, di = w.dims.d_inner, W = w.dims.in_proj_width();
    std::mt19937 g(3);
    const std::vector<float> x = mamba_test::rnd(g, B * L * dm, -2.0f, 2.0f);
    mc::Mamba3State st(B, w.dims);
    const mc::Mamba3Stages ref = mc::mamba3_block_oracle(w, x, B, L, st);
    for (const char* t : kThreads) {
      set_threads(t);
      std::vector<float> A(B * L * H, 9.0f), dt(B * L * H, 9.0f);
      ds::host_launch(
          [&](I gid) {
            m3::m3_a_dt_kernel(gid, A.data(), dt.data(), ref.proj.data(), w.dt_bias.data(),
                               static_cast<std::int32_t>(B * L * H), static_cast<std::int32_t>(H),
                               static_cast<std::int32_t>(W), static_cast<std::int32_t>(2 * di + 256),
                               static_cast<std::int32_t>(2 * di + 256 + H), fb(0xff800000u), fb(0xb8d1b717u));
          },
          ds::grid_of(B * L * H));
      EXPECT_TRUE(same_bits(A, ref.aout)) << dm << " threads " << (t ? t : "unset");
      EXPECT_TRUE(same_bits(dt, ref.dtout)) << dm << " threads " << (t ? t : "unset");
    }
  }
  set_threads(nullptr);
}
