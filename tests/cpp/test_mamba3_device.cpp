// The Mamba-3 device records against the reference block: transfers, record shapes, the
// forward's input refusal and its order, the trace's row gather, the A and step-size cell,
// the chunk-block lane forms against the scan cells.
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
#include "core/isa.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba/host/gen/mamba3.hpp"
#include "mamba/host/gen/mamba3_siso.hpp"
#include "mamba/host/gen/mamba3_transfer.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba/host/mamba3_fwd_host.hpp"
#include "mamba_test_support.hpp"
#include "test_support.hpp"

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

// Test values are written as bit patterns because NaN payloads, subnormals and signed zeros can't
// be spelled exactly as decimal literals.
float fb(std::uint32_t b) { return std::bit_cast<float>(b); }
// Results are compared as integers: a float compare would accept −0 for +0 and would fail on two
// identical NaNs.
std::uint32_t bitsof(float v) { return std::bit_cast<std::uint32_t>(v); }
// Returns an independent copy, so a snapshot taken before a call still holds the old values after
// the buffer is written.
std::vector<float> host(const DeviceBuffer& b) { return std::vector<float>(b.data(), b.data() + b.length()); }

// A null w removes the variable instead of setting it empty. The environment belongs to the whole
// process, so a test that loops over worker counts has to end with set_threads(nullptr), or later
// tests inherit the last setting.
void set_threads(const char* w) {
  if (w) setenv("DERUZO_CPU_THREADS", w, 1);
  else unsetenv("DERUZO_CPU_THREADS");
}

// The null entry means the variable is unset. It can't be streamed as text, which is why the
// messages print "unset" in its place.
const char* const kThreads[] = {"1", "3", nullptr};

// Builds the whole refusal text, since the tests compare messages for equality: a changed word or
// index in the refusal fails them.
std::string nan_text(const std::string& name, I i) {
  return "mamba: NaN in " + name + " at flat index " + std::to_string(i) +
         " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)";
}

}  // namespace

TEST(Mamba3Device, TransfersAreBitCopiesOfTheSharedOnes) {
  const DeviceContext ctx;
  // A NaN with a payload, the smallest subnormal, −0, −infinity and a negative subnormal are the
  // values that arithmetic, or flushing subnormals to zero, would alter on the way. An upload that
  // does more than copy shows up here.
  const std::vector<float> v = {fb(0x7fc12345u), fb(0x00000001u), -0.0f, 1.5f, fb(0xff800000u), fb(0x80400000u)};
  const DeviceBuffer a = mt::m3_upload(ctx, v), b = mm::mamba_upload(ctx, v);
  EXPECT_TRUE(same_bits(host(a), v));
  EXPECT_TRUE(same_bits(host(a), host(b)));
  // Nothing, a part and the full six elements are all valid lengths; the refusals below start at
  // one past the end and at a negative length.
  for (I n : {I{0}, I{3}, I{6}}) {
    EXPECT_TRUE(same_bits(mt::m3_download(ctx, a, n), mm::mamba_download(ctx, a, n))) << n;
    EXPECT_EQ(mt::m3_download(ctx, a, n).size(), static_cast<std::size_t>(n));
  }
  EXPECT_EQ(refusal_of([&] { mt::m3_download(ctx, a, 7); }), "mamba host: sub-buffer [0, 7) outside a buffer of 6");
  EXPECT_EQ(refusal_of([&] { mt::m3_download(ctx, a, -1); }), "mamba host: sub-buffer [0, -1) outside a buffer of 6");
  // An empty vector still gives a buffer of one element, and that element is +0 by its bits.
  const DeviceBuffer e = mt::m3_upload(ctx, {});
  ASSERT_EQ(e.length(), 1);
  EXPECT_EQ(bitsof(e.data()[0]), 0u);
}

TEST(Mamba3Device, RecordsHaveTheirCountsAndAreZero) {
  struct Case { I dm, B, L, q0, nc; };
  // The chunk count is written out by hand as the carried plus new rows over 64, rounded up: 64
  // rows fit in one chunk, 65 need two, and 60 carried with 10 new make 70, so two again.
  for (const Case c : {Case{32, 1, 1, 0, 1}, Case{64, 2, 64, 0, 1}, Case{64, 2, 65, 0, 2}, Case{32, 1, 10, 60, 2}}) {
    // The inner width is twice dm and a head takes 64 of it: dm 32 gives 64 and one head, dm 64
    // gives 128 and two.
    const mc::Mamba3Dims d{c.dm, 2 * c.dm, 2 * c.dm / 64};
    const I H = d.nheads, W = d.in_proj_width(), T = c.q0 + c.L, BL = c.B * c.L;
    const m3::Mamba3DeviceStages s(c.B, c.L, c.q0, d);
    EXPECT_EQ(s.T, T);
    EXPECT_EQ(s.nchunks, c.nc);
    // Buffers sized by T hold the carried rows followed by the new ones, those sized by BL only
    // the new rows, and those with nc one block per chunk. For B=1, L=10, q0=60 and one head,
    // adt_ext has 70 elements, A_out has 10, and seg_l has 2 · 4096 = 8192, a 64 by 64 table per
    // chunk.
    const std::pair<const DeviceBuffer*, I> want[] = {
        {&s.norm_sumsq, BL}, {&s.norm_out, BL * c.dm}, {&s.in_proj_out, BL * W}, {&s.A_out, BL * H},
        {&s.dt_out, BL * H}, {&s.adt_ext, c.B * T * H}, {&s.gamma, c.B * T * H}, {&s.bn, BL * 128},
        {&s.angles, BL * H * 32}, {&s.qrot_ext, c.B * T * H * 128}, {&s.qkdot, BL * H},
        {&s.v_ext, c.B * T * H * 64}, {&s.dacs, c.B * H * c.nc * 64}, {&s.seg_l, c.B * c.nc * H * 4096},
        {&s.chunk_states, c.B * c.nc * H * 8192}, {&s.gated, BL * H * 64}, {&s.residual_out, BL * c.dm},
        {&s.h_last, c.B * H * 8192}, {&s.theta_last, c.B * H * 32}};
    for (const auto& [buf, n] : want) {
      ASSERT_EQ(buf->length(), n);
      // The bit compare also rejects −0, so the records must start as exact +0.
      for (float v : host(*buf)) ASSERT_EQ(bitsof(v), 0u);
    }
    // A new state has no open rows and no pending input, yet its row buffers already have full
    // size: buf_v holds 64 rows of 64 values per block and head.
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
  // The field has to equal a name in the by_name table below, as the value is stored only on a
  // match. The index is flat over the whole buffer, across blocks and rows.
  struct Poison { const char* field; I index; float value; };
  struct Case {
    std::vector<Poison> poison;
    bool pending;
    bool short_out_proj;
    std::string want;
  };
  // One head follows from dm = 32 (2 · 32 / 64). It places the buf_v poison at 2 · 4096 · 1 − 1 =
  // 8191, the very last element.
  const I H = 1;
  // The rows pin down these rules: x comes before the weights and D before the state; within a
  // buffer the lowest index wins, so an infinity at 4 is named before a NaN at 5; the whole of
  // buf_v is scanned although the open length is 0; input_states count only while pending is set.
  // The out_proj length check falls after C_bias and before state.h: 64 · 32 = 2048 values are
  // needed and 2047 are there.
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
  // Weights, input and state are built anew for each row, so poison from one case can't reach the
  // next.
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    // Works on a copy, because pop_back would otherwise shorten out_proj for the cases that
    // follow.
    auto wc = w;
    if (c.short_out_proj) wc.out_proj_weight.pop_back();
    m3::Mamba3DeviceWeights dw(ctx, wc);
    DeviceBuffer x = mt::m3_upload(ctx, x0);
    m3::Mamba3DeviceState st(B, w.dims);
    st.pending = c.pending;
    // The table points at the live buffers, so poison goes in after the upload and is what the
    // check reads.
    const std::pair<const char*, DeviceBuffer*> by_name[] = {
        {"x", &x}, {"norm.weight", &dw.norm_weight}, {"in_proj.weight", &dw.in_proj_weight}, {"D", &dw.D},
        {"C_bias", &dw.C_bias}, {"state.theta", &st.theta}, {"state.h", &st.h}, {"state.buf_v", &st.buf_v},
        {"state.buf_adt", &st.buf_adt}, {"input_states.k", &st.input_k}, {"input_states.v", &st.input_v}};
    for (const Poison& p : c.poison)
      for (const auto& [name, buf] : by_name)
        if (std::string(name) == p.field) buf->data()[p.index] = p.value;
    // Taken after the poison is written: the compare below then tests only what the refusal call
    // itself did.
    const std::vector<float> before_h = host(st.h), before_x = host(x);
    EXPECT_EQ(refusal_of([&] { m3::mamba3_refuse_bad_inputs(ctx, dw, x, st, B, L); }), c.want) << "case " << ci;
    EXPECT_TRUE(same_bits(host(st.h), before_h));
    EXPECT_TRUE(same_bits(host(x), before_x));
  }
}

TEST(Mamba3Device, WorkSliceKeepsTheNewRowsOfEachBlock) {
  std::vector<float> v(18);
  for (int i = 0; i < 18; ++i) v[i] = static_cast<float>(i);
  // The arguments after v are blocks, new rows, carried rows and row width. Here a block is (2 +
  // 1) · 3 = 9 values; skipping two carried rows leaves 6..8 of the first block and 15..17 of the
  // second.
  EXPECT_EQ(m3::_work_slice_rows(v, 2, 1, 2, 3), (std::vector<float>{6, 7, 8, 15, 16, 17}));
  // Three blocks of (1 + 2) · 2 = 6 values: the first two of each are the carried row and drop
  // out, leaving 2..5, 8..11 and 14..17.
  EXPECT_EQ(m3::_work_slice_rows(v, 3, 2, 1, 2), (std::vector<float>{2, 3, 4, 5, 8, 9, 10, 11, 14, 15, 16, 17}));
  // With no carried rows the slice is the whole input.
  EXPECT_EQ(m3::_work_slice_rows(v, 1, 6, 0, 3), v);
  // The trace is off: a buffer far too short is not even looked at.
  const DeviceContext ctx;
  const DeviceBuffer tiny(1);
  // With the trace on, these sizes would call for 2 · 103 · 128 = 26368 values.
  EXPECT_EQ(refusal_of([&] {
              m3::_record_work_slice(ctx, deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled(), ".rot.q",
                                     tiny, 2, 100, 3, 128);
            }),
            "(no refusal)");
}

TEST(Mamba3Device, ADtCellEdgeValues) {
  // The bounds put on A: lo is −infinity, so nothing is cut on that side, and hi is the float
  // nearest −1e-4, which keeps A strictly negative.
  const float lo = fb(0xff800000u), hi = fb(0xb8d1b717u);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // One head, a row of [dt, a]: dt at column 0, a at column 1.
  struct Case { float a, dt_raw, bias; std::uint32_t want_a, want_dt; };
  // The next float above 20, where the step size changes form: up to and including 20 it is
  // log1p(exp(x)), above it x itself.
  const float after20 = std::nextafter(20.0f, 30.0f);
  // The expected step sizes come from the portable functions and not from std::log1p or std::exp,
  // whose last bits may differ between platforms.
  const float ln2 = deruzo::checks::numerics::portable_log1pf(1.0f);
  const float sp20 = deruzo::checks::numerics::portable_log1pf(deruzo::checks::numerics::portable_expf(20.0f));
  // A is −(1 + a) for a at or above zero and −1 / (1 − a) below it: a = 1 gives −2, a = −1 gives
  // −0.5, and a = −9999 gives −1e-4, just at the cap. The step size uses dt_raw + bias, so 3 with
  // bias −1 is taken at 2 and 30 with bias 1 comes out as 31. A NaN in a becomes the default NaN
  // whatever its payload, while a NaN in dt_raw or in the bias keeps its payload in dt.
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
    // The step-size column comes first, the reverse of the order in Case; the two column arguments
    // 0 and 1 in the call match this layout.
    const float row[2] = {c.dt_raw, c.a};
    // 7 is not an expected result of any row, so an output that the cell leaves unwritten fails
    // the compare.
    float A = 7.0f, dt = 7.0f;
    m3::m3_a_dt_kernel(0, &A, &dt, row, &c.bias, 1, 1, 2, 0, 1, lo, hi);
    EXPECT_EQ(bitsof(A), c.want_a) << "case " << i;
    EXPECT_EQ(bitsof(dt), c.want_dt) << "case " << i;
    m3::m3_a_dt_kernel(1, &A, &dt, row, &c.bias, 1, 1, 2, 0, 1, lo, hi);  // past n: nothing written
  }
  // The cap is exact from a = −9999 down; just above, A is −1 / (1 − a) itself.
  for (float a : {-9999.0f, -1e30f}) EXPECT_EQ(bitsof(mc::mamba3_decay_rate(a)), 0xb8d1b717u) << a;
  // For a = −9000 the result is −1/9001, about −1.111e-4. That is below the −1e-4 cap, so the cap
  // must leave its bits alone.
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
    // 65 rows are one more than a chunk of 64. The cell works row by row, so the chunk edge must
    // not show in its results.
    const I B = 2, L = 65, H = w.dims.nheads, di = w.dims.d_inner, W = w.dims.in_proj_width();
    std::mt19937 g(3);
    const std::vector<float> x = mamba_test::rnd(g, B * L * dm, -2.0f, 2.0f);
    mc::Mamba3State st(B, w.dims);
    // The reference runs once, outside the worker loop, and each worker count is held against the
    // same result.
    const mc::Mamba3Stages ref = mc::mamba3_block_oracle(w, x, B, L, st);
    for (const char* t : kThreads) {
      set_threads(t);
      std::vector<float> A(B * L * H, 9.0f), dt(B * L * H, 9.0f);
      ds::host_launch(
          [&](I gid) {
            // In a projection row the step-size columns start after 2 · di + 256 values and the a
            // columns follow, one per head. For dm 128, di is 256 and there are four heads: dt
            // sits in 768..771 and a in 772..775.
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
  // Clears the variable for the tests that run after this one in the same process.
  set_threads(nullptr);
}

namespace {

// The device block and the reference block side by side on the same weights and state.
struct Pair {
  DeviceContext ctx;
  // Members are initialised in the order they are declared, and dw, rs and ds_ all read w in the
  // constructor. So w has to stay above them.
  mc::Mamba3Weights w;
  m3::Mamba3DeviceWeights dw;
  mc::Mamba3State rs;
  m3::Mamba3DeviceState ds_;
  I B;
  Pair(I dm, I B_, unsigned seed)
      : w(mamba_test::mamba3_weights(dm, seed)), dw(DeviceContext{}, w), rs(B_, w.dims), ds_(B_, w.dims), B(B_) {}

  // Gives both blocks the same random starting state. Per block and head that is 32 angles, 8192
  // values of h, 128 of k and 64 of v. Call it before step, which uses the state up.
  void set_input_states(unsigned seed) {
    std::mt19937 g(seed);
    const I H = w.dims.nheads;
    const auto th = mamba_test::rnd(g, B * H * 32, 0.0f, 6.0f), h = mamba_test::rnd(g, B * H * 8192, -0.3f, 0.3f),
               k = mamba_test::rnd(g, B * H * 128, -1.0f, 1.0f), v = mamba_test::rnd(g, B * H * 64, -1.0f, 1.0f);
    rs.set_input_states(th, h, k, v);
    std::copy(th.begin(), th.end(), ds_.theta.data());
    std::copy(h.begin(), h.end(), ds_.h.data());
    std::copy(k.begin(), k.end(), ds_.input_k.data());
    std::copy(v.begin(), v.end(), ds_.input_v.data());
    // Without this flag the forward ignores input_k and input_v. The step that takes them in
    // clears it, which step checks at its end.
    ds_.pending = true;
  }

  // One call of both; every stage both keep is compared bit for bit.
  void step(I L, unsigned seed, const std::string& what) {
    std::mt19937 g(seed);
    // q0 has to be read before the forward runs, because the forward moves buf_len on. The stages
    // must be built for the length the state holds at the start of the call, or the forward
    // refuses them.
    const I dm = w.dims.d_model, H = w.dims.nheads, q0 = ds_.buf_len;
    const std::vector<float> x = mamba_test::rnd(g, B * L * dm, -2.0f, 2.0f);
    const mc::Mamba3Stages r = mc::mamba3_block_oracle(w, x, B, L, rs);
    m3::Mamba3DeviceStages s(B, L, q0, w.dims);
    const DeviceBuffer xd = mt::m3_upload(ctx, x);
    m3::mamba3_block_forward(ctx, s, ds_, dw, xd, B, L,
                             deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled(), "m3");
    // The device's extended buffers begin each block with the q0 carried rows, while the reference
    // stages hold new rows only. The carried part is cut off before comparing.
    auto newrows = [&](const DeviceBuffer& b, I width) { return m3::_work_slice_rows(host(b), B, L, q0, width); };
    // Built after both blocks have run: the device side is copied out here, the reference side is
    // only pointed to and must outlive the table. The state rows at the end compare what the next
    // call will start from, so a wrong carry is seen in the call that causes it.
    const std::pair<const char*, std::pair<std::vector<float>, const std::vector<float>*>> cmp[] = {
        {"norm_sumsq", {host(s.norm_sumsq), &r.nsq}},
        {"norm_out", {host(s.norm_out), &r.nout}},
        {"in_proj_out", {host(s.in_proj_out), &r.proj}},
        {"A_out", {host(s.A_out), &r.aout}},
        {"dt_out", {host(s.dt_out), &r.dtout}},
        {"adt_ext", {newrows(s.adt_ext, H), &r.adtout}},
        {"sigma_ext", {newrows(s.sigma_ext, H), &r.tsig}},
        {"gamma", {newrows(s.gamma, H), &r.scl_new}},
        {"bn", {host(s.bn), &r.bcb}},
        {"cn", {host(s.cn), &r.bcc}},
        {"angles", {host(s.angles), &r.ang}},
        {"qrot_ext", {newrows(s.qrot_ext, H * 128), &r.rotq_out}},
        {"krot_ext", {newrows(s.krot_ext, H * 128), &r.rotk_out}},
        {"qkdot", {host(s.qkdot), &r.qkd}},
        {"kscaled", {newrows(s.kscaled, H * 128), &r.kso}},
        {"dacs", {host(s.dacs), &r.dacs}},
        {"seg_l", {host(s.seg_l), &r.segl}},
        {"chunk_states", {host(s.chunk_states), &r.pass}},
        {"yintra", {host(s.yintra), &r.yintra}},
        {"ystate", {host(s.ystate), &r.ystate}},
        {"y", {host(s.y), &r.skip}},
        {"gated", {host(s.gated), &r.gate}},
        {"out_proj_out", {host(s.out_proj_out), &r.outp}},
        {"residual_out", {host(s.residual_out), &r.y}},
        {"h_last", {host(s.h_last), &r.hlast}},
        {"k_last", {host(s.k_last), &r.k_last}},
        {"v_last", {host(s.v_last), &r.v_last}},
        {"theta_last", {host(s.theta_last), &r.thl}},
        {"state.h", {host(ds_.h), &r.h_after}},
        {"state.theta", {host(ds_.theta), &r.theta_after}},
        {"state.buf_qrot", {host(ds_.buf_qrot), &rs.buf_qrot}},
        {"state.buf_krot", {host(ds_.buf_krot), &rs.buf_krot}},
        {"state.buf_v", {host(ds_.buf_v), &rs.buf_v}},
        {"state.buf_dt", {host(ds_.buf_dt), &rs.buf_dt}},
        {"state.buf_sig", {host(ds_.buf_sig), &rs.buf_sig}},
        {"state.buf_adt", {host(ds_.buf_adt), &rs.buf_adt}},
    };
    // EXPECT and not ASSERT, so that one run names every stage that differs and the spread of an
    // error can be followed down the table.
    for (const auto& [name, p] : cmp) EXPECT_TRUE(same_bits(p.first, *p.second)) << what << ": " << name;
    EXPECT_EQ(ds_.buf_len, rs.buf_len) << what;
    EXPECT_FALSE(ds_.pending);
  }
};

}  // namespace

TEST(Mamba3Device, ForwardEqualsTheReferenceBlockOnAFreshState) {
  // These widths give one, two and four heads, and the lengths 1, 64, 65 and 300 give one, one,
  // two and five chunks.
  for (I dm : {32, 64, 128})
    for (I L : {1, 64, 65, 300}) {
      if (dm == 128 && L == 300) continue;  // the largest pair adds time and no new path
      Pair p(dm, 2, static_cast<unsigned>(dm + L));
      p.step(L, 7, "dm " + std::to_string(dm) + " L " + std::to_string(L));
    }
}

TEST(Mamba3Device, ForwardCarriesTheOpenChunkAndPendingInput) {
  // The second call adds 70 rows to the open ones, 80, 130 and 134 in all, so two, three and three
  // chunks. Each time the first chunk mixes carried and new rows, except at 64, where it is made
  // of carried rows alone.
  for (I q0 : {10, 60, 64}) {
    Pair p(64, 2, static_cast<unsigned>(q0));
    p.step(q0, 1, "first call q0 " + std::to_string(q0));
    // An exactly full chunk stays open: after 64 rows buf_len is 64, not 0. If this did not hold,
    // the second call would not test the carry it is meant to.
    ASSERT_EQ(p.ds_.buf_len, q0);
    p.step(70, 2, "second call q0 " + std::to_string(q0));
  }
  Pair p(32, 2, 99);
  p.set_input_states(5);
  p.step(65, 3, "pending input");
  // Pending is cleared by now, so this call must go on from the carried state and not take the
  // input states a second time.
  p.step(5, 4, "after the pending input");
}

TEST(Mamba3Device, ForwardBitsDoNotDependOnTheWorkerCount) {
  std::vector<std::vector<float>> outs;
  for (const char* t : kThreads) {
    set_threads(t);
    // The same seeds for weights and input in every round leave the worker count as the only
    // difference. The 130 rows make three chunks.
    Pair p(64, 2, 4);
    p.step(130, 8, std::string("threads ") + (t ? t : "unset"));
    // The state h is kept for comparing between rounds; the other stages are already checked
    // against the reference inside step.
    outs.push_back(host(p.ds_.h));
  }
  set_threads(nullptr);
  EXPECT_TRUE(same_bits(outs[0], outs[1]));
  EXPECT_TRUE(same_bits(outs[0], outs[2]));
}

namespace ms = deruzo::mamba::host::gen::mamba3_siso;

TEST(Mamba3Device, ScanCellEdgeValues) {
  // Sigma at the ends of its range and for NaN.
  EXPECT_EQ(bitsof(ms::m3_sigmoid(100.0f)), bitsof(1.0f));
  // The true value, about 3.7e-44, could still be held as a subnormal float, but the cell has to
  // give exactly +0.
  EXPECT_EQ(bitsof(ms::m3_sigmoid(-100.0f)), 0u);
  EXPECT_TRUE(std::isnan(ms::m3_sigmoid(std::numeric_limits<float>::quiet_NaN())));
  // Sine keeps the sign of −0; a non-finite angle gives the default NaN for both.
  float s = 1, c = 1;
  // s and c are passed by reference and overwritten. The cosine of −0 is exactly 1.
  ms::m3_sincos(-0.0f, s, c);
  EXPECT_EQ(bitsof(s), 0x80000000u);
  EXPECT_EQ(bitsof(c), bitsof(1.0f));
  ms::m3_sincos(std::numeric_limits<float>::infinity(), s, c);
  EXPECT_EQ(bitsof(s), 0x7fc00000u);
  EXPECT_EQ(bitsof(c), 0x7fc00000u);

  // Running angles: a sum reaching 2π becomes 0, a sum of −1 gains one turn.
  struct AngleCase { float theta0, inc, want; };
  const float two_pi = fb(0x40c90fdbu);
  // 2π − 1 plus 1 reaches 2π and wraps to 0, 0 plus −1 becomes −1 + 2π = 5.2831855, and 1 plus 0.5
  // stays 1.5.
  for (const AngleCase a : {AngleCase{two_pi - 1.0f, 1.0f, 0.0f}, AngleCase{0.0f, -1.0f, 5.2831855f},
                            AngleCase{1.0f, 0.5f, 1.5f}}) {
    // The angles array is both input and output: it goes in as the increment and comes back as the
    // running angle.
    float angles[1] = {a.inc}, theta[1] = {a.theta0}, last[1] = {9};
    ms::m3_angle_kernel(0, angles, theta, last, 1, 1, 1);
    if (std::fabs(a.theta0 + a.inc - two_pi) < 1e-6f) {
      EXPECT_EQ(bitsof(angles[0]), 0u) << a.theta0;
    } else {
      EXPECT_EQ(bitsof(angles[0]), bitsof(a.want)) << a.theta0;
    }
    // The carried angle and the last angle must be the wrapped value, not the raw sum, or the next
    // call would start a turn off.
    EXPECT_EQ(bitsof(theta[0]), bitsof(angles[0]));
    EXPECT_EQ(bitsof(last[0]), bitsof(angles[0]));
  }

  // B row of zeros, and one holding 1e20 (square +inf: the row becomes signed zeros); C unaffected.
  {
    const I W = 256;
    std::vector<float> proj(2 * W, 0.5f), wB(128, 1.0f), wC(128, 2.0f), bn(256, 9.0f), cn(256, 9.0f);
    std::fill(proj.begin(), proj.begin() + 128, 0.0f);
    // 1e20 squared is 1e40, past the float maximum of about 3.4e38. The mean square is then
    // +infinity and the row's scale becomes 0.
    proj[W + 3] = 1e20f;
    proj[W + 4] = -2.0f;
    for (I g = 0; g < 2; ++g) m3::m3_bcnorm_kernel(g, bn.data(), cn.data(), proj.data(), wB.data(), wC.data(), 2, W, 0, 128, fb(0x3727c5acu));
    // The eps under the root keeps 0 / sqrt(0) from turning this row into NaN.
    for (I j = 0; j < 128; ++j) ASSERT_EQ(bitsof(bn[j]), 0u) << j;
    // A float compare, which takes zeros of either sign. The sign is checked on its own below,
    // where −2 times 0 must give −0.
    for (I j = 0; j < 128; ++j) ASSERT_EQ(bn[128 + j], 0.0f) << j;
    EXPECT_EQ(bitsof(bn[128 + 4]), 0x80000000u);
    EXPECT_EQ(cn[0], cn[128]);  // the C blocks are the same 0.5 rows
    // 0.5 / sqrt(0.25001) · 2 is about 1.99996, which the tolerance of 1e-4 allows for.
    EXPECT_NEAR(cn[0], 2.0f, 1e-4f);  // eps 1e-5 against a mean square of 0.25
  }

  // A·dt = 0 everywhere: seg_l is 1 strictly below the diagonal, +0 on and above; a −0 first
  // A·dt stays −0 in dacs while a later −0 does not change the sum.
  {
    const I T = 64;
    std::vector<float> adt(T, 0.0f), seg(64 * 64, 9.0f), dacs(64, 9.0f);
    adt[0] = -0.0f;
    // These 64 calls together have to fill all 4096 entries; one left out would still hold 9.
    for (I i = 0; i < 64; ++i) ms::m3_seg_l_kernel(i, seg.data(), adt.data(), 1, T, 1, 1, 64);
    for (I j = 0; j < 64; ++j)
      for (I i = 0; i < 64; ++i) ASSERT_EQ(bitsof(seg[j * 64 + i]), j > i ? bitsof(1.0f) : 0u) << j << " " << i;
    ms::m3_dacs_kernel(0, dacs.data(), adt.data(), 1, T, 1, 1, 64);
    // The running sum has to start from the first value itself: adding −0 to a start of +0 would
    // give +0 and lose the sign.
    EXPECT_EQ(bitsof(dacs[0]), 0x80000000u);
    // −0 plus +0 is +0, so the sign lasts for the first entry only.
    EXPECT_EQ(bitsof(dacs[1]), 0u);
    // A short chunk repeats its full sum past its end.
    std::vector<float> adt2 = {-1.0f, -2.0f, -0.5f};
    // The running sums are −1, −3 and −3.5; positions 3 to 63 have no row of their own and take
    // −3.5.
    ms::m3_dacs_kernel(0, dacs.data(), adt2.data(), 1, 3, 1, 1, 64);
    EXPECT_EQ(dacs[2], -3.5f);
    EXPECT_EQ(dacs[63], -3.5f);
  }
}

TEST(Mamba3Device, ForwardRefusesAMismatchedCallFirst) {
  const DeviceContext ctx;
  const auto w = mamba_test::mamba3_weights(32, 1);
  const m3::Mamba3DeviceWeights dw(ctx, w);
  const auto w64 = mamba_test::mamba3_weights(64, 1);
  const m3::Mamba3DeviceWeights dw64(ctx, w64);
  std::vector<float> x(2 * 3 * 32, 0.25f);
  x[0] = std::numeric_limits<float>::quiet_NaN();  // the input refusal comes after the shape checks
  const DeviceBuffer xd = mt::m3_upload(ctx, x);
  const auto off = deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled();
  // sB and sL size the stages, stB the state, B and L are what the call claims. Setting them apart
  // lets a row break one agreement at a time.
  struct Case { I sB, sL, stB, B, L; bool wide_weights; std::string want; };
  // Every row runs with the NaN in x, so the first five also show that their check comes before
  // the input scan. The first row's B=0 does not match the stages either, which puts the sign
  // check ahead of the stage check.
  const std::vector<Case> cases = {
      {2, 3, 2, 0, 3, false, "mamba3_block_forward: B and L must be positive, got B=0 L=3"},
      {2, 3, 2, 2, -1, false, "mamba3_block_forward: B and L must be positive, got B=2 L=-1"},
      {2, 4, 2, 2, 3, false, "mamba3_block_forward: stages were built for B=2 L=4 q0=0 but the call is B=2 L=3 q0=0"},
      {2, 3, 1, 2, 3, false, "mamba3_block_forward: the state's shape is not the call's"},
      {2, 3, 2, 2, 3, true, "mamba3_block_forward: the weights' d_model is not the stages'"},
      {2, 3, 2, 2, 3, false, nan_text("x", 0)},
  };
  for (const Case& c : cases) {
    m3::Mamba3DeviceStages s(c.sB, c.sL, 0, w.dims);
    m3::Mamba3DeviceState st(c.stB, w.dims);
    EXPECT_EQ(refusal_of([&] { m3::mamba3_block_forward(ctx, s, st, c.wide_weights ? dw64 : dw, xd, c.B, c.L, off, "m3"); }),
              c.want);
    // A refused call must leave the output, the carried angles and the open length as they were
    // when built.
    for (float v : host(s.residual_out)) ASSERT_EQ(bitsof(v), 0u);
    for (float v : host(st.theta)) ASSERT_EQ(bitsof(v), 0u);
    EXPECT_EQ(st.buf_len, 0);
  }
}

namespace mf = deruzo::mamba::host::mamba3_fwd_host;

// The chunk-block lane forms (8 and 16 lanes) against the plain cells, on operands holding
// signed zeros, subnormals and a short last chunk, with and without carried rows.
TEST(Mamba3Device, ChunkBlockFormsEqualTheCells) {
  using I32 = std::int32_t;
  struct Case { I B, L, q0, H; };
  for (const Case k : {Case{2, 130, 0, 3}, Case{1, 64, 0, 2}, Case{2, 5, 60, 1}, Case{1, 70, 10, 2}}) {
    // The four cases have 130, 64, 65 and 80 rows, so the last chunk holds 2, 64, 1 and 16 of
    // them.
    const I T = k.q0 + k.L, nc = (T + 63) / 64, H = k.H, B = k.B;
    std::mt19937 g(static_cast<unsigned>(T * 7 + H));
    // Every 37th value is replaced, in turn by −0, a positive and a negative subnormal: index 0,
    // 37, 74, then −0 again at 111. As 37 is odd, the replaced values move through all positions
    // of an 8- or 16-lane group.
    auto seasoned = [&](I n, float lo, float hi) {
      std::vector<float> v = mamba_test::rnd(g, n, lo, hi);
      for (I e = 0; e < n; e += 37) v[e] = (e / 37) % 3 == 0 ? -0.0f : ((e / 37) % 3 == 1 ? fb(0x00000123u) : fb(0x80400000u));
      return v;
    };
    const auto ks = seasoned(B * T * H * 128, -1.0f, 1.0f), q = seasoned(B * T * H * 128, -1.0f, 1.0f),
               v = seasoned(B * T * H * 64, -1.0f, 1.0f), dec = seasoned(B * H * nc * 65, 0.0f, 1.0f),
               seg = seasoned(B * nc * H * 4096, 0.0f, 1.0f), dacs = seasoned(B * H * nc * 64, -3.0f, 0.0f),
               states = seasoned(B * nc * H * 8192, -1.0f, 1.0f);
    const I32 b32 = static_cast<I32>(B), l32 = static_cast<I32>(k.L), q32 = static_cast<I32>(k.q0),
              t32 = static_cast<I32>(T), h32 = static_cast<I32>(H), nc32 = static_cast<I32>(nc);
    // The cells' outputs start at 7 and the lane forms' at 9. An element that neither form writes
    // therefore differs, so the compare also proves that masked entries are written.
    std::vector<float> inc_c(B * nc * H * 8192, 7.0f), sc_c(B * nc * H * 4096, 7.0f), yi_c(B * k.L * H * 64, 7.0f),
        ys_c(B * k.L * H * 64, 7.0f);
    for (I e = 0; e < static_cast<I>(inc_c.size()); ++e)
      ms::m3_state_increment_kernel(e, inc_c.data(), ks.data(), v.data(), dec.data(), b32, t32, h32, nc32, 64);
    for (I e = 0; e < static_cast<I>(sc_c.size()); ++e)
      ms::m3_qk_s_kernel(e, sc_c.data(), q.data(), ks.data(), b32, t32, h32, nc32, 64);
    // The outputs read real scores (the cells' own), so masked and live cells both matter.
    for (I e = 0; e < static_cast<I>(yi_c.size()); ++e) {
      ms::m3_yintra_kernel(e, yi_c.data(), sc_c.data(), seg.data(), v.data(), b32, l32, q32, h32, nc32, 64);
      ms::m3_ystate_kernel(e, ys_c.data(), q.data(), states.data(), dacs.data(), b32, l32, q32, h32, nc32, 64);
    }
    // The skip and gate rows, z reaching both ends of SiLU's range.
    {
      // The extra 5 columns and the start at column 2 keep the rows off lane boundaries: with
      // three heads a row is 581 values wide.
      const I Wd = 3 * H * 64 + 5, zc = 2;
      auto proj = seasoned(B * k.L * Wd, -3.0f, 3.0f);
      // The step of 53 is odd, so the extremes alternate: 95 at index 11, −95 at 64, 95 at 117.
      for (I e = 11; e < static_cast<I>(proj.size()); e += 53) proj[e] = (e % 2) ? 95.0f : -95.0f;
      const auto qk = seasoned(B * k.L * H, -1.0f, 1.0f), Dw = seasoned(H, 0.5f, 1.5f);
      std::vector<float> y_c(yi_c.size()), g_c(yi_c.size()), y(yi_c.size(), 9.0f), gt(yi_c.size(), 9.0f);
      for (I e = 0; e < static_cast<I>(y_c.size()); ++e)
        ms::m3_skip_gate_kernel(e, y_c.data(), g_c.data(), yi_c.data(), ys_c.data(), qk.data(), v.data(), proj.data(),
                                Dw.data(), b32, l32, q32, h32, static_cast<I32>(Wd), static_cast<I32>(zc));
      mf::mamba3_skip_gate_host(y.data(), gt.data(), yi_c.data(), ys_c.data(), qk.data(), v.data(), proj.data(),
                                Dw.data(), b32, l32, q32, h32, static_cast<I32>(Wd), static_cast<I32>(zc));
      EXPECT_TRUE(same_bits(y, y_c)) << "skip T " << T;
      EXPECT_TRUE(same_bits(gt, g_c)) << "gate T " << T;
    }
    for (bool narrow : {true, false}) {
      // The wide form needs support from the processor; without it only the narrow form is
      // compared.
      if (!narrow && !deruzo::core::wide_kernels_supported()) continue;
      // A named object, so that it lives until the end of this round and covers the three host
      // calls; an unnamed temporary would be gone after this statement.
      const test_support::VectorWidth kernel_width(narrow);
      std::vector<float> inc(inc_c.size(), 9.0f), sc(sc_c.size(), 9.0f), yi(yi_c.size(), 9.0f), ys(ys_c.size(), 9.0f);
      mf::mamba3_state_increment_host(inc.data(), ks.data(), v.data(), dec.data(), b32, t32, h32, nc32);
      mf::mamba3_qk_scores_host(sc.data(), q.data(), ks.data(), b32, t32, h32, nc32);
      // Takes the cells' scores sc_c and not the sc computed just above, so an error in the scores
      // does not show up as an error in the outputs too.
      mf::mamba3_chunk_outputs_host(yi.data(), ys.data(), sc_c.data(), seg.data(), v.data(), q.data(), states.data(),
                                    dacs.data(), b32, l32, q32, h32, nc32);
      const std::string what = "T " + std::to_string(T) + " q0 " + std::to_string(k.q0) + " narrow " +
                               std::to_string(narrow);
      EXPECT_TRUE(same_bits(inc, inc_c)) << "increments " << what;
      EXPECT_TRUE(same_bits(sc, sc_c)) << "scores " << what;
      EXPECT_TRUE(same_bits(yi, yi_c)) << "yintra " << what;
      EXPECT_TRUE(same_bits(ys, ys_c)) << "ystate " << what;
    }
  }
}

// Eight-lane sines and cosines against the scalar ones: octant edges, large and huge angles
// (the octant's low bits past 2^24 and 2^31), signed zeros, subnormals and non-finite values;
// then the rotation rows against their cell on angles holding such values.
TEST(Mamba3Device, LaneSincosAndRotationEqualTheCells) {
  std::mt19937 g(17);
  std::vector<float> phi = mamba_test::rnd(g, 4000, -40.0f, 40.0f);
  const float quarter = fb(0x3f490fdbu);  // pi / 4
  // The octant changes at multiples of pi / 4, so each multiple is joined by the float just above
  // and just below it: 129 · 3 = 387 angles.
  for (int k = -64; k <= 64; ++k) {
    const float e = static_cast<float>(k) * quarter;
    phi.insert(phi.end(), {e, std::nextafter(e, 1e30f), std::nextafter(e, -1e30f)});
  }
  for (float v : {0.0f, -0.0f, fb(0x00000001u), fb(0x80400000u), 1e5f, -3e7f, 2.1e7f, 1.7e8f, 3e9f, -5e12f, 1e19f,
                  1e20f, 3.4e38f, -3.4e38f, std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), fb(0xffc00001u)})
    phi.push_back(v);
  // Spreads 64 different fractions over the exponents 24 to 31; i = 9 gives 1.140625 · 2^25 =
  // 38273024.
  for (I i = 0; i < 64; ++i) phi.push_back(std::ldexp(1.0f + static_cast<float>(i) / 64.0f, 24 + static_cast<int>(i % 8)));
  while (phi.size() % 8) phi.push_back(1.0f);
  // Each call reads eight floats from phi, so the length must be a multiple of eight: the 4469
  // angles were padded to 4472.
  for (std::size_t i = 0; i < phi.size(); i += 8) {
    float s8[8], c8[8];
    mf::_m3_sincos8(&phi[i], s8, c8);
    for (std::size_t k = 0; k < 8; ++k) {
      float s = 0, c = 0;
      ms::m3_sincos(phi[i + k], s, c);
      ASSERT_EQ(bitsof(s8[k]), bitsof(s)) << "sin " << phi[i + k];
      ASSERT_EQ(bitsof(c8[k]), bitsof(c)) << "cos " << phi[i + k];
    }
  }
  using I32 = std::int32_t;
  const I B = 2, L = 5, q0 = 3, H = 3, T = q0 + L;
  std::vector<float> ang = mamba_test::rnd(g, B * L * H * 32, 0.0f, 6.3f);
  // Every seventh angle is drawn from phi in strides of 91. The index passes the 4000 random
  // angles for the first time at e = 308, which reads phi[4004], so the octant edges and special
  // values reach the rotation as well.
  for (I e = 0; e < static_cast<I>(ang.size()); e += 7) ang[e] = phi[(e * 13) % phi.size()];
  const auto bn = mamba_test::rnd(g, B * L * 128, -2.0f, 2.0f), cn = mamba_test::rnd(g, B * L * 128, -2.0f, 2.0f),
             bb = mamba_test::rnd(g, H * 128, -0.5f, 0.5f), cb = mamba_test::rnd(g, H * 128, -0.5f, 0.5f);
  // Unlike in the chunk-block test, both sides start from the same filler. The q0 = 3 carried rows
  // of each block are not part of the work and must still hold 7 in both.
  std::vector<float> q_c(B * T * H * 128, 7.0f), k_c(q_c), q(q_c), k(q_c);
  // The count uses L and not T, since only new rows are rotated: 2 · 5 · 3 · 64 = 1920 calls for
  // 3840 new values in each output, so one call accounts for a pair in q and a pair in k.
  for (I e = 0; e < B * L * H * 64; ++e)
    ms::m3_rot_kernel(e, q_c.data(), k_c.data(), ang.data(), bn.data(), cn.data(), bb.data(), cb.data(),
                      static_cast<I32>(B), static_cast<I32>(L), static_cast<I32>(q0), static_cast<I32>(H));
  mf::mamba3_rot_host(q.data(), k.data(), ang.data(), bn.data(), cn.data(), bb.data(), cb.data(), static_cast<I32>(B),
                      static_cast<I32>(L), static_cast<I32>(q0), static_cast<I32>(H));
  // Compares the whole buffers, so a write into the carried rows fails as surely as a wrong
  // rotation.
  EXPECT_TRUE(same_bits(q, q_c));
  EXPECT_TRUE(same_bits(k, k_c));
}
