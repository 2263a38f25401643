// The Mamba-2 device code against the reference block: the chunked SSD scan and the
// forward cells bit for bit, the dt clamp's edge values, the input refusal, the backward
// workspaces.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/gen/mamba2.hpp"
#include "mamba/host/gen/mamba2_backward.hpp"
#include "mamba/host/gen/mamba2_ssd_backward.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba/host/gen/ssd_minimal.hpp"
#include "mamba_test_support.hpp"

namespace mc = deruzo::mamba::checks;
namespace m2 = deruzo::mamba::host::gen::mamba2;
namespace mm = deruzo::mamba::host::gen::modeling_mamba;
namespace ds = deruzo::mamba::host::device_shim;
using ds::DeviceBuffer;
using ds::DeviceContext;
using mamba_test::refusal_of;
using mamba_test::same_bits;

namespace {

using I = std::int64_t;

std::vector<float> host(const DeviceBuffer& b) { return std::vector<float>(b.data(), b.data() + b.length()); }
DeviceBuffer up(const std::vector<float>& v) { return mm::mamba_upload(DeviceContext{}, v); }

// A null argument removes the variable, which is a different setting from any number; the final
// argument 1 makes setenv replace an earlier value.
void set_threads(const char* w) {
  if (w) setenv("DERUZO_CPU_THREADS", w, 1);
  else unsetenv("DERUZO_CPU_THREADS");
}

// Runs a cell kernel over the grid made from n. Here n is the kernel's own count of work items,
// which need not be its output length: the convolution kernel is launched for B * cd items and
// fills B * L * cd values.
template <class Cell>
void launch(I n, Cell&& cell) {
  ds::host_launch(cell, ds::grid_of(n));
}

}  // namespace

TEST(Mamba2Device, SsdForwardEqualsTheReferenceScan) {
  const DeviceContext ctx;
  // The null entry leaves the thread variable unset. The cast gives the list one element type.
  for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
    set_threads(threads);
    for (I nh : {1, 3}) {
      // One row, one short of a chunk, exactly one chunk, a chunk plus 44 rows, and two whole
      // chunks.
      for (I T : {1, 255, 256, 300, 512}) {
        // The null test has to come first, because building a std::string from a null pointer is
        // undefined.
        if (threads && std::string(threads) == "3" && T != 300) continue;  // the other worker counts on one shape
        // Chunk count rounded up: T = 256 gives 511 / 256 = 1 and T = 300 gives 555 / 256 = 2.
        const I B = 2, di = 64 * nh, cd = di + 256, nc = std::max<I>(1, (T + 255) / 256);
        const mc::Mamba2Dims dims{di / 2, di, nh};
        // The seed depends on T and nh but not on the thread setting, so a shape gets the same
        // inputs at each worker count.
        std::mt19937 g(static_cast<unsigned>(T * 7 + nh));
        const auto x = mamba_test::rnd(g, B * T * cd, -1.0f, 1.0f);
        const auto dt = mamba_test::rnd(g, B * T * nh, 0.001f, 0.1f);
        const auto A = mamba_test::rnd(g, nh, -3.0f, -0.5f);
        const auto h0 = mamba_test::rnd(g, B * nh * 8192, -0.5f, 0.5f);
        // The oracle takes the carried state by reference, so it works on a copy and h0 keeps the
        // starting values for the upload and the later comparison.
        std::vector<float> h_ref = h0;
        mc::Mamba2Stages s;
        mc::ssd_core_oracle(x, dt, A, B, T, dims, h_ref, s, true);

        auto z = [](I n) { return mm::zeros(n); };
        // The axis order differs between buffers: dacs and dec go by sequence, head, chunk, while
        // seg, cst and pass go by sequence, chunk, head. With nh = 3 and nc = 2 a swapped index
        // would read another head's or chunk's block.
        DeviceBuffer xd = z(B * T * di), adt = z(B * T * nh), dacs = z(B * nh * nc * 256),
                     seg = z(B * nc * nh * 65536), cb = z(B * nc * 65536), yd = z(B * T * di),
                     dec = z(B * nh * nc * 256), cst = z(B * nc * nh * 8192), pass = z(B * nc * nh * 8192),
                     yoff = z(B * T * di), y = z(B * T * di), hl = z(B * nh * 8192);
        const DeviceBuffer xb = up(x), dtb = up(dt), Ab = up(A), hc = up(h0);
        deruzo::mamba::host::gen::ssd_minimal::ssd_forward(ctx, xd, adt, dacs, seg, cb, yd, dec, cst, pass, yoff, y,
                                                           hl, xb, dtb, Ab, hc, B, T, di, cd, nh);
        const std::string at = "nh " + std::to_string(nh) + " L " + std::to_string(T);
        // The comparisons follow the order of the scan, so the first one to fail is the nearest to
        // the cause; the later ones may fail only because they build on it.
        EXPECT_TRUE(same_bits(host(xd), s.x_dt)) << at;
        EXPECT_TRUE(same_bits(host(dacs), s.dA_cumsum)) << at;
        EXPECT_TRUE(same_bits(host(seg), s.seg_decay)) << at;
        EXPECT_TRUE(same_bits(host(cb), s.cb)) << at;
        EXPECT_TRUE(same_bits(host(yd), s.y_diag)) << at;
        EXPECT_TRUE(same_bits(host(dec), s.decay_states)) << at;
        EXPECT_TRUE(same_bits(host(cst), s.chunk_states)) << at;
        EXPECT_TRUE(same_bits(host(pass), s.states_in)) << at;
        EXPECT_TRUE(same_bits(host(yoff), s.y_off)) << at;
        EXPECT_TRUE(same_bits(host(y), s.y_ssd)) << at;
        EXPECT_TRUE(same_bits(host(hl), s.h_final)) << at;
        EXPECT_TRUE(same_bits(host(hc), h_ref)) << at;
        // With fewer than 256 rows no chunk is completed, so the carried state must keep its
        // starting bits. The state after the last row is a separate output, hl.
        if (T < 256) {
          EXPECT_TRUE(same_bits(host(hc), h0)) << at;
        }
        // The padding of an open last chunk: dacs repeats the total, decays are 1, cb_G is
        // zero in padded rows and columns, seg_L has 1 on the diagonal and in padded columns.
        const I last = nc - 1, len = T - 256 * last;
        if (len < 256) {
          // Sequence 0, head 0, last chunk. Every padded entry must have the bits of the last real
          // one, so a difference taken across the padding is zero.
          const float* row = dacs.data() + (0 * nc + last) * 256;
          for (I i = len; i < 256; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(row[i]),
                                                  std::bit_cast<std::uint32_t>(row[len - 1]));
          EXPECT_EQ(dec.data()[last * 256 + 255], 1.0f);
          EXPECT_EQ(dec.data()[last * 256 + len], 1.0f);
          const float* m = cb.data() + last * 65536;
          // A padded row against a real column.
          EXPECT_EQ(m[255 * 256 + 0], 0.0f);
          // The last real diagonal entry must not be zero, which shows that the zeroing stops at
          // the padding and does not reach a real row.
          EXPECT_EQ(m[(len - 1) * 256 + len - 1] == 0.0f, false);
          const float* sm = seg.data() + (last * nh) * 65536;
          EXPECT_EQ(sm[255 * 256 + 255], 1.0f);
          // The first padded column, read in the last row. For T = 255, len is 255 and this is the
          // same element as the diagonal one above.
          EXPECT_EQ(sm[255 * 256 + len], 1.0f);
        }
      }
    }
  }
  // The variable belongs to the process, so it is cleared for the tests that run after this one.
  set_threads(nullptr);
}

TEST(Mamba2Device, ForwardCellsEqualTheReferenceBlock) {
  struct Case {
    I q0, L;
  };
  // The open chunk before the call (q0) and the new rows; 0, 10, 255 and q0 + L = 256.
  for (const Case& c : {Case{0, 7}, Case{10, 40}, Case{255, 3}, Case{200, 56}, Case{0, 1}}) {
    const I B = 2, dm = 64, di = 128, nh = 2, cd = di + 256, rs = 2 * di + 256 + nh, L = c.L, q0 = c.q0;
    const mc::Mamba2Weights w = mamba_test::mamba2_weights(dm, 5);
    std::mt19937 g(static_cast<unsigned>(q0 + 3 * L));
    mc::Mamba2State st(B, w.dims);
    // The oracle runs q0 rows first, which leaves the state with a filled convolution window and
    // q0 rows in the open chunk. At q0 = 0 the state stays as constructed.
    if (q0 > 0) mc::mamba2_block_oracle(w, mamba_test::rnd(g, B * q0 * dm, -1, 1), B, q0, 1e-3f, 0.1f, st);
    // Stops the test if it fails, since the row offsets below assume exactly q0 buffered rows.
    ASSERT_EQ(st.buf_len, q0);
    // The next oracle call advances st in place. The cells need the state from before that call,
    // and st afterwards holds the values they should produce.
    const mc::Mamba2State before = st;
    const auto x = mamba_test::rnd(g, B * L * dm, -1, 1);
    const mc::Mamba2Stages s = mc::mamba2_block_oracle(w, x, B, L, 1e-3f, 0.1f, st);
    // S counts the buffered rows joined with the new ones, and q0n the rows left in an open chunk:
    // 255 + 3 = 258 leaves 2, 200 + 56 = 256 leaves 0.
    const I S = q0 + L, q0n = S % 256;
    const std::string at = "q0 " + std::to_string(q0) + " L " + std::to_string(L);

    // Two row counts are in use. The convolution, skip and gate outputs cover the L new rows,
    // while xbc, dt_raw and dt cover all S joined rows.
    std::vector<float> A(nh), conv_out(B * L * cd), silu_out(B * L * cd), win(B * cd * 4), xbc(B * S * cd),
        dt_raw(B * S * nh), dt(B * S * nh), skip(B * L * di), gate(B * L * di);
    launch(nh, [&](I gid) { m2::m2_a_cell(gid, A.data(), w.A_log.data(), nh); });
    EXPECT_TRUE(same_bits(A, s.A)) << at;
    // Most cells are fed the oracle's own output of the stage before, so a mismatch points to the
    // cell under test. Outputs of earlier cells are passed on only where they have been compared
    // first or are compared below.
    launch(B * cd, [&](I gid) {
      m2::m2_conv_kernel(gid, conv_out.data(), silu_out.data(), s.in_proj_out.data(), w.conv1d_weight.data(),
                         w.conv1d_bias.data(), before.conv_win.data(), B, L, di, cd, rs);
    });
    EXPECT_TRUE(same_bits(conv_out, s.conv_pre)) << at;
    EXPECT_TRUE(same_bits(silu_out, s.conv_out)) << at;
    launch(4 * B * cd, [&](I gid) {
      m2::m2_window_cell(gid, win.data(), s.in_proj_out.data(), before.conv_win.data(), B, L, di, cd, rs);
    });
    EXPECT_TRUE(same_bits(win, s.conv_win_new)) << at;
    launch(B * S * cd, [&](I gid) {
      m2::m2_xbc_rows_cell(gid, xbc.data(), before.buf_xbc.data(), silu_out.data(), B, L, q0, cd, 256);
    });
    launch(B * S * nh, [&](I gid) {
      m2::m2_dt_raw_rows_cell(gid, dt_raw.data(), before.buf_dtraw.data(), s.in_proj_out.data(), B, L, q0, nh, di,
                              cd, rs, 256);
    });
    launch(B * S * nh, [&](I gid) {
      m2::m2_dt_kernel(gid, dt.data(), dt_raw.data(), w.dt_bias.data(), B * S * nh, nh, 1e-3f, 0.1f);
    });
    // In the joined arrays the new rows of sequence b start at row b * S + q0, while the oracle's
    // arrays hold new rows only and start at b * L. The factor 4 is the size of a float in bytes.
    for (I b = 0; b < B; ++b) {
      EXPECT_EQ(std::memcmp(dt.data() + (b * S + q0) * nh, s.dt.data() + b * L * nh, L * nh * 4), 0) << at;
      EXPECT_EQ(std::memcmp(xbc.data() + (b * S + q0) * cd, s.conv_out.data() + b * L * cd, L * cd * 4), 0) << at;
      if (q0 > 0) {
        // The buffered rows come first in the joined array. The buffer itself keeps room for 256
        // rows per sequence whatever q0 is, hence the different strides.
        EXPECT_EQ(std::memcmp(xbc.data() + b * S * cd, before.buf_xbc.data() + b * 256 * cd, q0 * cd * 4), 0);
      }
    }
    // The skip from the scan output of the joined rows (the reference keeps the new rows).
    std::vector<float> ywork(B * S * di, 0.0f);
    // Puts the oracle's scan output at the joined offsets. The q0 rows before it stay zero, so a
    // skip kernel that ignored q0 would read zeros and fail the comparison.
    for (I b = 0; b < B; ++b)
      std::memcpy(ywork.data() + (b * S + q0) * di, s.y_ssd.data() + b * L * di, L * di * 4);
    launch(B * L * di, [&](I gid) {
      m2::m2_skip_kernel(gid, skip.data(), ywork.data(), silu_out.data(), w.D.data(), B, L, q0, nh, cd);
    });
    EXPECT_TRUE(same_bits(skip, s.skip_out)) << at;
    launch(B * L * di, [&](I gid) {
      m2::m2_gate_kernel(gid, gate.data(), skip.data(), s.in_proj_out.data(), B * L * di, di, rs);
    });
    EXPECT_TRUE(same_bits(gate, s.gate_out)) << at;
    std::vector<float> bx = before.buf_xbc, bd = before.buf_dtraw;
    // With no rows left over there is nothing to store, so the launch is left out and the old
    // buffers must stay as they were. Otherwise one launch covers both buffers, cd + nh values per
    // row.
    if (q0n > 0) {
      launch(B * q0n * (cd + nh), [&](I gid) {
        m2::m2_open_chunk_cell(gid, bx.data(), bd.data(), xbc.data(), dt_raw.data(), B, S, q0n, cd, nh, 256);
      });
    }
    EXPECT_EQ(st.buf_len, q0n) << at;
    for (I b = 0; b < B; ++b) {
      // Only the first q0n rows of a sequence are compared. What lies after them is not part of
      // the open chunk.
      EXPECT_EQ(std::memcmp(bx.data() + b * 256 * cd, st.buf_xbc.data() + b * 256 * cd, q0n * cd * 4), 0) << at;
      EXPECT_EQ(std::memcmp(bd.data() + b * 256 * nh, st.buf_dtraw.data() + b * 256 * nh, q0n * nh * 4), 0) << at;
    }
    if (q0n == 0) {
      EXPECT_TRUE(same_bits(bx, before.buf_xbc)) << at;
    }
    std::vector<float> res(B * L * dm);
    launch(B * L * dm, [&](I gid) { m2::m2_residual_cell(gid, res.data(), x.data(), s.out_proj_out.data(), B * L * dm); });
    EXPECT_TRUE(same_bits(res, s.out)) << at;
  }
}

TEST(Mamba2Device, DtCellEdgeValues) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // The smallest float above 20. The first two cases sit on either side of the switch: at 20
  // softplus is still evaluated, just above it the input is returned unchanged.
  const float above20 = std::nextafter(20.0f, 30.0f);
  struct Case {
    float raw, lo, hi;
    // The expected result is held as bits because a float comparison cannot do this job: NaN is
    // unequal to itself, and -0 equals +0.
    std::uint32_t want;
  };
  const float sp20 = deruzo::mamba::checks::softplus(20.0f);
  for (const Case& c : {Case{20.0f, 0.0f, inf, std::bit_cast<std::uint32_t>(sp20)},
                        Case{above20, 0.0f, inf, std::bit_cast<std::uint32_t>(above20)},
                        Case{-100.0f, -1.0f, inf, 0u},           // exp underflows: softplus +0
                        Case{1.0f, 0.5f, 0.25f, std::bit_cast<std::uint32_t>(0.25f)},  // lo > hi gives hi
                        Case{1.0f, 0.0f, nan, 0x7fc00000u},
                        Case{nan, 0.0f, 1.0f, 0x7fc00000u},
                        Case{1.0f, -0.0f, -0.0f, 0x80000000u}}) {
    float out = 7.0f;
    const float bias = 0.0f;
    // With one item and a bias of zero, gid 0 computes c.raw alone, so the outcome depends only on
    // the softplus and the two bounds.
    m2::m2_dt_kernel(0, &out, &c.raw, &bias, 1, 1, c.lo, c.hi);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out), c.want) << c.raw << " " << c.lo << " " << c.hi;
  }
  float out = 7.0f, in = 1.0f, bias = 0.0f;
  m2::m2_dt_kernel(1, &out, &in, &bias, 1, 1, 0.0f, 1.0f);  // past its work count: nothing
  EXPECT_EQ(out, 7.0f);
  // At 100, 1 + exp(-100) rounds to 1, so the input comes back exactly. At -100 the result is a
  // negative zero, which only the comparison of bits can tell from +0.
  EXPECT_EQ(mc::silu(100.0f), 100.0f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(mc::silu(-100.0f)), 0x80000000u);
}

TEST(Mamba2Device, InputRefusalOrderAndTexts) {
  const DeviceContext ctx;
  const I B = 2, L = 3, dm = 32, di = 64, nh = 1, cd = di + 256;
  const mc::Mamba2Weights hw = mamba_test::mamba2_weights(dm, 1);
  // Builds a new set of device weights from the same host weights, so that a value planted below
  // never reaches hw.
  auto weights = [&] {
    m2::Mamba2DeviceWeights w;
    w.d_model = dm, w.d_inner = di, w.nheads = nh;
    w.norm_weight = up(hw.norm_weight), w.in_proj_weight = up(hw.in_proj_weight);
    w.conv1d_weight = up(hw.conv1d_weight), w.conv1d_bias = up(hw.conv1d_bias), w.dt_bias = up(hw.dt_bias);
    w.A_log = up(hw.A_log), w.D = up(hw.D), w.norm_gated_weight = up(hw.norm_gated_weight);
    w.out_proj_weight = up(hw.out_proj_weight);
    return w;
  };
  auto state = [&] {
    m2::Mamba2DeviceState s;
    s.B = B, s.conv_win = mm::zeros(B * cd * 4), s.h = mm::zeros(B * nh * 8192), s.buf_xbc = mm::zeros(B * 256 * cd);
    s.buf_dtraw = mm::zeros(B * 256 * nh);
    return s;
  };
  const std::string nan_tail = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)";
  {
    auto w = weights();
    auto s = state();
    DeviceBuffer x = mm::zeros(B * L * dm);
    // Two bad values at once, in D and in x. The message names x, so the input is scanned before
    // the weights.
    w.D.data()[0] = NAN;
    x.data()[4] = INFINITY;
    EXPECT_EQ(refusal_of([&] { m2::mamba2_refuse_bad_inputs(ctx, w, x, s, B, L); }),
              "mamba: infinity in x at flat index 4 REFUSED (row 39)");
    x.data()[4] = 0.0f;
    EXPECT_EQ(refusal_of([&] { m2::mamba2_refuse_bad_inputs(ctx, w, x, s, B, L); }), "mamba: NaN in D at flat index 0" + nan_tail);
    // The NaN is still in D, but the weight scan is off, so the state is reached and its last
    // element is reported: 2 * 256 * 1 - 1 = 511.
    w.skip_weight_scan = true;
    s.buf_dtraw.data()[B * 256 * nh - 1] = -INFINITY;
    EXPECT_EQ(refusal_of([&] { m2::mamba2_refuse_bad_inputs(ctx, w, x, s, B, L); }),
              "mamba: infinity in state.buf_dtraw at flat index 511 REFUSED (row 39)");
    w.skip_weight_scan = false;
    w.D.data()[0] = 1.0f;
    // The infinity in the state is still there, yet the weight is named, so the weights are
    // scanned before the state.
    w.in_proj_weight.data()[0] = NAN;
    EXPECT_EQ(refusal_of([&] { m2::mamba2_refuse_bad_inputs(ctx, w, x, s, B, L); }),
              "mamba: NaN in in_proj.weight at flat index 0" + nan_tail);
    w.in_proj_weight.data()[0] = std::ldexp(1.0f, -140);  // subnormals are finite
    // Clears the last bad value, so the next call can show that a subnormal weight is accepted.
    s.buf_dtraw.data()[B * 256 * nh - 1] = 0.0f;
    EXPECT_EQ(refusal_of([&] { m2::mamba2_refuse_bad_inputs(ctx, w, x, s, B, L); }), "(no refusal)");
    // One element short of B * L * dm = 192. The length error appears as the refusal, in place of
    // a read past the end.
    const DeviceBuffer short_x = mm::zeros(B * L * dm - 1);
    EXPECT_EQ(refusal_of([&] { m2::mamba2_refuse_bad_inputs(ctx, w, short_x, s, B, L); }),
              "mamba host: sub-buffer [0, 192) outside a buffer of 191");
  }
}

TEST(Mamba2Device, BackwardWorkspaces) {
  namespace tb = deruzo::mamba::host::gen::mamba2_backward;
  namespace sb = deruzo::mamba::host::gen::mamba2_ssd_backward;
  const DeviceContext ctx;
  const I nh = 2;
  const mc::Mamba2Dims dims{64, 128, nh};
  {
    // 300 rows need two chunks, and M = 600 rows need three blocks of 256 for the partial sums.
    const I B = 2, L = 300, nc = 2, M = B * L;
    sb::Mamba2SSDDiscretizeBackward d(ctx, B, L, nh);
    EXPECT_EQ(d.dcb_G.length(), B * nc * 65536);
    EXPECT_EQ(d.dseg_L.length(), B * nc * nh * 65536);
    EXPECT_EQ(d.da_partials.length(), 3 * nh);  // 600 rows: 3 blocks of 256
    sb::Mamba2SSDBackwardState st(ctx, B, nc, nh);
    EXPECT_EQ(st.dpass_direct.length(), B * nc * nh * 8192);
    // Sized by whole chunks, 2 * 256 rows per sequence, and not by L = 300, so the padded rows
    // have room as well.
    EXPECT_EQ(st.dc_off.length(), B * nc * 256 * 128);
    tb::Mamba2BackwardTail t(ctx, dims, M);
    EXPECT_EQ(t.d_in_proj.length(), M * (2 * 128 + 256 + nh));
    for (I i = 0; i < M; ++i) ASSERT_EQ(t.ones.data()[i], 1.0f);
    // Compared as bits, so a negative zero would fail too.
    for (float v : host(t.dx)) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    EXPECT_EQ(t.spare_1.length(), 1);
  }
  {
    // B·L = 257: two blocks of rows.
    sb::Mamba2ConvBackward c(ctx, 1, 257, 384);
    // 257 rows make two blocks, so 10 * 384 is five values per channel and block.
    EXPECT_EQ(c.dconv_partials.length(), 10 * 384);
    sb::Mamba2SSDDiscretizeBackward d(ctx, 1, 257, nh);
    EXPECT_EQ(d.da_partials.length(), 2 * nh);
    sb::Mamba2SSDScaleReduction r(ctx, 1, 2, nh, 256);
    EXPECT_EQ(r.ones.length(), 8192);
    for (float v : host(r.ones)) ASSERT_EQ(v, 1.0f);
    for (float v : host(r.ddacs_chunk)) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    EXPECT_EQ(r.spare.length(), 1);
  }
  {
    // The smallest case, a single row.
    tb::Mamba2BackwardTail t(ctx, dims, 1);
    EXPECT_EQ(t.ones.length(), 1);
    EXPECT_EQ(t.ones.data()[0], 1.0f);
  }
}

TEST(Mamba2Device, BlockForwardEqualsTheReferenceBlock) {
  const DeviceContext ctx;
  struct Case {
    I dm, q0, L;
  };
  // Prefills of 1, 255, 256, 300 and 512 rows, and continued calls from an open chunk.
  for (const Case& c : {Case{64, 0, 1}, Case{64, 0, 255}, Case{64, 0, 256}, Case{128, 0, 300}, Case{64, 0, 512},
                        Case{64, 40, 20}, Case{128, 200, 100}, Case{64, 255, 1}}) {
    // The other sizes follow from dm: at 128, di = 256, nh = 4 and cd = 512. The case with q0 =
    // 200 and L = 100 crosses a chunk boundary within one call.
    const I B = 2, dm = c.dm, di = 2 * dm, nh = di / 64, cd = di + 256, q0 = c.q0, L = c.L, T = q0 + L;
    const mc::Mamba2Weights w = mamba_test::mamba2_weights(dm, static_cast<unsigned>(dm + L));
    std::mt19937 g(static_cast<unsigned>(3 * L + q0));
    mc::Mamba2State ref(B, w.dims);
    if (q0 > 0) mc::mamba2_block_oracle(w, mamba_test::rnd(g, B * q0 * dm, -1, 1), B, q0, 1e-3f, 0.1f, ref);
    m2::Mamba2DeviceState st;
    st.B = B, st.d_model = dm, st.d_inner = di, st.nheads = nh, st.buf_len = ref.buf_len;
    // Uploaded before the next oracle call, which advances ref in place. Uploading later would
    // start the device from the state it is meant to reach.
    st.conv_win = up(ref.conv_win), st.h = up(ref.h), st.buf_xbc = up(ref.buf_xbc), st.buf_dtraw = up(ref.buf_dtraw);
    const auto x = mamba_test::rnd(g, B * L * dm, -1, 1);
    const mc::Mamba2Stages s = mc::mamba2_block_oracle(w, x, B, L, 1e-3f, 0.1f, ref, true);
    m2::Mamba2DeviceWeights dw;
    dw.d_model = dm, dw.d_inner = di, dw.nheads = nh;
    dw.norm_weight = up(w.norm_weight), dw.in_proj_weight = up(w.in_proj_weight);
    dw.conv1d_weight = up(w.conv1d_weight), dw.conv1d_bias = up(w.conv1d_bias), dw.dt_bias = up(w.dt_bias);
    dw.A_log = up(w.A_log), dw.D = up(w.D), dw.norm_gated_weight = up(w.norm_gated_weight);
    dw.out_proj_weight = up(w.out_proj_weight);
    // The stage buffers are built for one B, L and q0, and a call with other values is refused, as
    // the end of this test checks.
    m2::Mamba2DeviceStages ds2(B, L, q0, dm, di, nh);
    const DeviceBuffer xd = up(x);
    m2::mamba2_block_forward(ctx, ds2, st, dw, xd, B, L, 1e-3f, 0.1f,
                             deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled(), "t");
    const std::string at = "dm " + std::to_string(dm) + " q0 " + std::to_string(q0) + " L " + std::to_string(L);
    // The block's final output comes first, then the stages in order, so a failure can be followed
    // back to the first stage that differs.
    EXPECT_TRUE(same_bits(host(ds2.residual_out), s.out)) << at;
    EXPECT_TRUE(same_bits(host(ds2.norm_sumsq), s.norm_sumsq)) << at;
    EXPECT_TRUE(same_bits(host(ds2.norm_out), s.norm_out)) << at;
    EXPECT_TRUE(same_bits(host(ds2.in_proj_out), s.in_proj_out)) << at;
    EXPECT_TRUE(same_bits(host(ds2.A), s.A)) << at;
    EXPECT_TRUE(same_bits(host(ds2.conv_out), s.conv_pre)) << at;
    EXPECT_TRUE(same_bits(host(ds2.silu_out), s.conv_out)) << at;
    EXPECT_TRUE(same_bits(host(ds2.conv_window), s.conv_win_new)) << at;
    EXPECT_TRUE(same_bits(host(ds2.dacs), s.dA_cumsum)) << at;
    EXPECT_TRUE(same_bits(host(ds2.seg_L), s.seg_decay)) << at;
    EXPECT_TRUE(same_bits(host(ds2.cb_G), s.cb)) << at;
    EXPECT_TRUE(same_bits(host(ds2.decay_states), s.decay_states)) << at;
    EXPECT_TRUE(same_bits(host(ds2.cstate), s.chunk_states)) << at;
    EXPECT_TRUE(same_bits(host(ds2.pass_states), s.states_in)) << at;
    EXPECT_TRUE(same_bits(host(ds2.h_last), s.h_final)) << at;
    EXPECT_TRUE(same_bits(host(ds2.skip_out), s.skip_out)) << at;
    EXPECT_TRUE(same_bits(host(ds2.gnorm_gate), s.gate_out)) << at;
    EXPECT_TRUE(same_bits(host(ds2.gnorm_sumsq), s.gate_sumsq)) << at;
    EXPECT_TRUE(same_bits(host(ds2.gnorm_out), s.gate_norm_out)) << at;
    EXPECT_TRUE(same_bits(host(ds2.out_proj_out), s.out_proj_out)) << at;
    // The per-row stages of the scan over this call's rows.
    for (const auto& [ours, want, width] : {std::tuple{&ds2.xd, &s.x_dt, di}, std::tuple{&ds2.ydiag, &s.y_diag, di},
                                            std::tuple{&ds2.yoff, &s.y_off, di}, std::tuple{&ds2.y, &s.y_ssd, di},
                                            std::tuple{&ds2.dt, &s.dt, nh}}) {
      for (I b = 0; b < B; ++b)
        EXPECT_EQ(std::memcmp(ours->data() + (b * T + q0) * width, want->data() + b * L * width, L * width * 4), 0) << at;
    }
    // The advanced state.
    EXPECT_EQ(st.buf_len, ref.buf_len) << at;
    EXPECT_TRUE(same_bits(host(st.conv_win), ref.conv_win)) << at;
    EXPECT_TRUE(same_bits(host(st.h), ref.h)) << at;
    for (I b = 0; b < B; ++b) {
      // Only rows below buf_len count. When the call ends on a chunk boundary the length is zero
      // and the comparison passes with no bytes read.
      EXPECT_EQ(std::memcmp(st.buf_xbc.data() + b * 256 * cd, ref.buf_xbc.data() + b * 256 * cd, ref.buf_len * cd * 4), 0) << at;
      EXPECT_EQ(std::memcmp(st.buf_dtraw.data() + b * 256 * nh, ref.buf_dtraw.data() + b * 256 * nh, ref.buf_len * nh * 4), 0) << at;
    }
  }
  // Refusals, nothing written.
  const I B = 2, dm = 32, di = 64, nh = 1;
  // Only the sizes are set and no weight is uploaded, so the refusals have to come before a weight
  // is read.
  m2::Mamba2DeviceWeights dw;
  dw.d_model = dm, dw.d_inner = di, dw.nheads = nh;
  m2::Mamba2DeviceState st;
  // Three buffered rows against stages built for q0 = 0, which the second refusal below reports.
  st.B = B, st.d_model = dm, st.buf_len = 3;
  m2::Mamba2DeviceStages s8(B, 8, 0, dm, di, nh);
  const DeviceBuffer x = mm::zeros(B * 8 * dm);
  const auto off = deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled();
  // B = 0 also disagrees with the stages and the state, so the message shows that the check for
  // positive sizes runs first.
  EXPECT_EQ(refusal_of([&] { m2::mamba2_block_forward(ctx, s8, st, dw, x, 0, 8, 0, 1, off, "t"); }),
            "mamba2_block_forward: B and L must be positive, got B=0 L=8");
  EXPECT_EQ(refusal_of([&] { m2::mamba2_block_forward(ctx, s8, st, dw, x, B, 8, 0, 1, off, "t"); }),
            "mamba2_block_forward: stages were built for B=2 L=8 q0=0 but the call is B=2 L=8 q0=3");
  // Agrees with the stages again, so the call gets past that check and the wrong B in the state is
  // what gets reported.
  st.buf_len = 0;
  st.B = 3;
  EXPECT_EQ(refusal_of([&] { m2::mamba2_block_forward(ctx, s8, st, dw, x, B, 8, 0, 1, off, "t"); }),
            "mamba2_block_forward: the state's shape is not the call's");
  st.B = B;
  // With the state corrected, the weights' size is the one mismatch left to report.
  dw.d_model = 64;
  EXPECT_EQ(refusal_of([&] { m2::mamba2_block_forward(ctx, s8, st, dw, x, B, 8, 0, 1, off, "t"); }),
            "mamba2_block_forward: the weights' d_model is not the stages'");
}
