// The Mamba-1 block on the device shim against the reference block, bit for bit: output,
// every stage both keep, the carried state, and the stored scan states of the backward.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba/host/gen/modeling_mamba_backward.hpp"
#include "mamba/host/gen/selective_scan_backward.hpp"
#include "mamba_test_support.hpp"

namespace mc = deruzo::mamba::checks;
namespace mm = deruzo::mamba::host::gen::modeling_mamba;
namespace sb = deruzo::mamba::host::gen::selective_scan_backward;
using deruzo::mamba::host::device_shim::DeviceBuffer;
using deruzo::mamba::host::device_shim::DeviceContext;

using mamba_test::refusal_of;

namespace {

// Draws all tensors from one generator, so the order of the calls is part of what a seed means.
// dt_rank rounds up: d_model 16, 24 and 80 give 1, 2 and 5.
mc::MambaWeights weights(std::int64_t dm, unsigned seed) {
  std::mt19937 g(seed);
  mc::MambaWeights w;
  const std::int64_t di = 2 * dm, r = (dm + 15) / 16;
  w.dims = {dm, di, r};
  const float s = 1.0f / std::sqrt(static_cast<float>(dm));
  w.norm_weight = mamba_test::rnd(g, dm, 0.5f, 1.5f);
  w.in_proj_weight = mamba_test::rnd(g, 2 * di * dm, -s, s);
  w.conv1d_weight = mamba_test::rnd(g, di * 4, -0.5f, 0.5f);
  w.conv1d_bias = mamba_test::rnd(g, di, -0.1f, 0.1f);
  w.x_proj_weight = mamba_test::rnd(g, (r + 32) * di, -0.3f, 0.3f);
  w.dt_proj_weight = mamba_test::rnd(g, di * r, -0.5f, 0.5f);
  // Before the projection is added, softplus of this bias lies between about 0.05 and 0.31, so the
  // step sizes start small and positive.
  w.dt_proj_bias = mamba_test::rnd(g, di, -3.0f, -1.0f);
  w.A_log = mamba_test::rnd(g, di * 16, 0.0f, 1.5f);
  w.D = mamba_test::rnd(g, di, 0.5f, 1.5f);
  w.out_proj_weight = mamba_test::rnd(g, dm * di, -s, s);
  return w;
}

// Copies n floats back from the device buffer; n is the caller's count, so it must match the shape
// being compared.
std::vector<float> host(const DeviceBuffer& b, std::int64_t n) { return mm::mamba_download(DeviceContext{}, b, n); }

// Copies the three dimensions by hand, then uploads the ten tensors. A tensor added to the weights
// needs a line here too.
mm::MambaDeviceWeights upload(const mc::MambaWeights& w) {
  const DeviceContext ctx;
  mm::MambaDeviceWeights d;
  d.d_model = w.dims.d_model, d.d_inner = w.dims.d_inner, d.dt_rank = w.dims.dt_rank;
  d.norm_weight = mm::mamba_upload(ctx, w.norm_weight);
  d.in_proj_weight = mm::mamba_upload(ctx, w.in_proj_weight);
  d.conv1d_weight = mm::mamba_upload(ctx, w.conv1d_weight);
  d.conv1d_bias = mm::mamba_upload(ctx, w.conv1d_bias);
  d.x_proj_weight = mm::mamba_upload(ctx, w.x_proj_weight);
  d.dt_proj_weight = mm::mamba_upload(ctx, w.dt_proj_weight);
  d.dt_proj_bias = mm::mamba_upload(ctx, w.dt_proj_bias);
  d.A_log = mm::mamba_upload(ctx, w.A_log);
  d.D = mm::mamba_upload(ctx, w.D);
  d.out_proj_weight = mm::mamba_upload(ctx, w.out_proj_weight);
  return d;
}


}  // namespace

// Runs the device block and the reference from equal weights, input and carried state, then
// compares stage by stage in roughly the order of computation, so the first failing line points
// near the stage that diverged. The outer loop repeats it all for 1 thread, 3 threads and the
// default.
TEST(Mamba1Device, ForwardEqualsTheReferenceBlock) {
  const DeviceContext ctx;
  // The null entry means the variable is unset; the cast lets the list have one element type.
  for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
    if (threads) setenv("DERUZO_CPU_THREADS", threads, 1);
    else unsetenv("DERUZO_CPU_THREADS");
    for (std::int64_t dm : {16, 24, 80}) {
      // L = 1 and 3 are shorter than the window of 4, so old window entries survive into the new
      // one; 300 is long enough to span several scan blocks of 64.
      for (std::int64_t L : {1, 3, 300}) {
        const std::int64_t B = 2, di = 2 * dm, r = (dm + 15) / 16, M = B * L;
        const mc::MambaWeights w = weights(dm, static_cast<unsigned>(dm + L));
        std::mt19937 g(static_cast<unsigned>(7 * L));
        const std::vector<float> x = mamba_test::rnd(g, M * dm, -1.0f, 1.0f);
        // A carried state from an earlier call, so the window and h paths are exercised.
        mc::MambaState ref_state(B, w.dims);
        // Replaces the state's initial contents, keeping the sizes B * d_inner * 4 and B * d_inner
        // * 16.
        ref_state.conv_win = mamba_test::rnd(g, B * di * 4, -1.0f, 1.0f);
        ref_state.h = mamba_test::rnd(g, B * di * 16, -0.5f, 0.5f);
        mm::MambaDeviceState st;
        // The forward compares these two fields with the call's shape, so they must be set along
        // with the buffers.
        st.B = B, st.d_inner = di;
        // The device copies are taken while ref_state still holds the starting state; after the
        // reference call they would start from the wrong one.
        st.conv_win = mm::mamba_upload(ctx, ref_state.conv_win);
        st.h = mm::mamba_upload(ctx, ref_state.h);
        // Keeps the starting h, which the checkpoint scan below needs after the reference call has
        // advanced ref_state.h.
        const std::vector<float> h_in = ref_state.h;
        const mc::MambaStages want = mc::mamba_block_oracle(w, x, B, L, ref_state);

        mm::MambaDeviceWeights dw = upload(w);
        // The stages are sized for this exact B and L; a call with another shape is refused.
        mm::MambaDeviceStages s(B, L, dm, di, r);
        const DeviceBuffer xd = mm::mamba_upload(ctx, x);
        mm::mamba_block_forward(ctx, s, st, dw, xd, B, L, deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled(),
                                "t");
        // Names the failing shape. The thread setting is not part of the label.
        const std::string at = "dm " + std::to_string(dm) + " L " + std::to_string(L);
        EXPECT_TRUE(mamba_test::same_bits(host(s.residual_out, M * dm), want.out)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.norm_sumsq, M), want.norm_sumsq)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.norm_out, M * dm), want.norm_out)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.xz, M * 2 * di), want.in_proj_out)) << at;
        // A depends on the weights alone, so it has 16 * d_inner values and no factor of M.
        EXPECT_TRUE(mamba_test::same_bits(host(s.A, 16 * di), want.A)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.conv_out, M * di), want.conv_pre)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.u, M * di), want.conv_out)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.x_proj_out, M * (r + 32)), want.x_proj_out)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.dt_raw, M * di), want.dt_proj_out)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.delta, M * di), want.delta)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.scan_y, M * di), want.scan_y)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.skip_out, M * di), want.skip_out)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.gate_out, M * di), want.gate_out)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.out_proj_out, M * dm), want.out_proj_out)) << at;
        // ref_state now holds the advanced state. The forward has to leave the same bits both in
        // the carried st.h and in the stage h_last.
        EXPECT_TRUE(mamba_test::same_bits(host(st.h, B * di * 16), ref_state.h)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(st.conv_win, B * di * 4), ref_state.conv_win)) << at;
        EXPECT_TRUE(mamba_test::same_bits(host(s.h_last, B * di * 16), ref_state.h)) << at;

        // The stored states: slot L is the forward's last state; slot t + 1 the state after a
        // forward of t + 1 positions.
        const DeviceBuffer h_ckpt = mm::zeros(B * (L + 1) * di * 16);
        // Replays the scan from the forward's own u, delta, A and ssm_B, starting at h_in. The
        // last argument is the block size: 300 positions make four blocks of 64 and one of 44.
        sb::selective_scan_checkpoint_fn(ctx, h_ckpt, mm::mamba_upload(ctx, h_in), s.u, s.delta, s.A, s.ssm_B, B, L,
                                         di, 64);
        const std::vector<float> ck = host(h_ckpt, B * (L + 1) * di * 16);
        for (std::int64_t b = 0; b < B; ++b) {
          // Each sequence owns L + 1 slots, so slot L of sequence b starts at (b * (L + 1) + L) *
          // d_inner * 16. With L = 3 and b = 1 that is slot 7 of the whole buffer.
          const float* last = ck.data() + (b * (L + 1) + L) * di * 16;
          EXPECT_EQ(std::memcmp(last, ref_state.h.data() + b * di * 16, di * 16 * 4), 0) << at;
        }
      }
    }
  }
  // Clears the setting so that later tests in the process do not inherit it.
  unsetenv("DERUZO_CPU_THREADS");
}

TEST(Mamba1Device, CheckpointSlotsArePrefixStates) {
  // Slot t + 1 of a scan over L positions equals the last state of a scan over t + 1.
  const DeviceContext ctx;
  // Two sequences catch a slot stride that forgets the batch, and the sizes 9 and 5 are not
  // multiples of a power of two above 1.
  const std::int64_t B = 2, L = 9, dim = 5;
  std::mt19937 g(3);
  const auto u = mamba_test::rnd(g, B * L * dim, -1, 1), delta = mamba_test::rnd(g, B * L * dim, 0.01f, 0.5f),
             A = mamba_test::rnd(g, dim * 16, -2, -0.1f), Bm = mamba_test::rnd(g, B * L * 16, -1, 1),
             h0 = mamba_test::rnd(g, B * dim * 16, -1, 1);
  const DeviceBuffer ck = mm::zeros(B * (L + 1) * dim * 16);
  sb::selective_scan_checkpoint_fn(ctx, ck, mm::mamba_upload(ctx, h0), mm::mamba_upload(ctx, u),
                                   mm::mamba_upload(ctx, delta), mm::mamba_upload(ctx, A), mm::mamba_upload(ctx, Bm), B,
                                   L, dim, 64);
  // The full scan is done once, and its slots serve as the expected values for every prefix
  // length.
  const auto all = host(ck, B * (L + 1) * dim * 16);
  for (std::int64_t t = 0; t < L; ++t) {
    // Sequences of t + 1 positions: the first t + 1 rows of each.
    std::vector<float> u2, d2, B2;
    // The inputs are packed by sequence, so a prefix is cut from each one separately. Taking the
    // first B * (t + 1) rows of the whole buffer would mix in later positions of sequence 0.
    for (std::int64_t b = 0; b < B; ++b) {
      u2.insert(u2.end(), u.begin() + b * L * dim, u.begin() + (b * L + t + 1) * dim);
      d2.insert(d2.end(), delta.begin() + b * L * dim, delta.begin() + (b * L + t + 1) * dim);
      B2.insert(B2.end(), Bm.begin() + b * L * 16, Bm.begin() + (b * L + t + 1) * 16);
    }
    const DeviceBuffer ck2 = mm::zeros(B * (t + 2) * dim * 16);
    // Uses block size 1 where the full scan used 64, so equal bits also show that the blocking
    // does not affect the result.
    sb::selective_scan_checkpoint_fn(ctx, ck2, mm::mamba_upload(ctx, h0), mm::mamba_upload(ctx, u2),
                                     mm::mamba_upload(ctx, d2), mm::mamba_upload(ctx, A), mm::mamba_upload(ctx, B2), B,
                                     t + 1, dim, 1);
    const auto part = host(ck2, B * (t + 2) * dim * 16);
    // The two buffers have different strides, t + 2 and L + 1 slots per sequence. For t = 2 and b
    // = 1, slot 7 of the short scan is compared with slot 13 of the full one.
    for (std::int64_t b = 0; b < B; ++b)
      EXPECT_EQ(std::memcmp(part.data() + (b * (t + 2) + t + 1) * dim * 16,
                            all.data() + (b * (L + 1) + t + 1) * dim * 16, dim * 16 * 4),
                0)
          << t;
  }
}

// Pins the refusal texts and, by planting several faults at once, the order in which the checks
// run.
TEST(Mamba1Device, RefusalsOfTheRecordsAndStages) {
  const DeviceContext ctx;
  const mc::MambaWeights w = weights(16, 1);
  const std::int64_t B = 2, L = 3, di = 32;
  struct Case {
    // B and L are the call's shape, sB and sL the shape the stages are built for, and stB and stdi
    // the shape written in the state record.
    std::int64_t B, L, sB, sL, stB, stdi;
    const char* text;
  };
  // The first two rows also disagree with the stages, so they show that the positivity check comes
  // first.
  for (const Case& c : {Case{0, 3, 2, 3, 2, 32, "mamba_block_forward: B and L must be positive, got B=0 L=3"},
                        Case{2, -1, 2, 3, 2, 32, "mamba_block_forward: B and L must be positive, got B=2 L=-1"},
                        Case{2, 3, 2, 8, 2, 32,
                             "mamba_block_forward: stages were built for B=2 L=8 but the call is B=2 L=3"},
                        Case{2, 3, 2, 3, 2, 30,
                             "mamba_block_forward: the state's shape is not the call's (state B=2 d_inner=30)"}}) {
    // All records are rebuilt per case, so nothing carries over from one refusal to the next.
    mm::MambaDeviceWeights dw = upload(w);
    mm::MambaDeviceStages s(c.sB, c.sL, 16, di, 1);
    mm::MambaDeviceState st;
    // The buffers keep the full size even when stdi is 30, so that refusal comes from the recorded
    // shape and not from a short buffer.
    st.B = c.stB, st.d_inner = c.stdi, st.conv_win = mm::zeros(B * di * 4), st.h = mm::zeros(B * di * 16);
    const DeviceBuffer x = mm::zeros(B * L * 16);
    EXPECT_EQ(refusal_of([&] {
                mm::mamba_block_forward(ctx, s, st, dw, x, c.B, c.L,
                                        deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled(), "t");
              }),
              c.text);
  }
  // The input scan: x first, then the weights (once per record), then the state; a short x
  // is the view's refusal.
  mm::MambaDeviceWeights dw = upload(w);
  mm::MambaDeviceState st;
  st.B = B, st.d_inner = di, st.conv_win = mm::zeros(B * di * 4), st.h = mm::zeros(B * di * 16);
  DeviceBuffer x = mm::zeros(B * L * 16);
  x.data()[7] = std::nanf("");
  // Planted below the NaN at index 7, so the infinity at 3 must be the one reported.
  x.data()[3] = -INFINITY;
  dw.norm_weight.data()[0] = NAN;
  EXPECT_EQ(refusal_of([&] { mm::mamba_refuse_bad_inputs(ctx, dw, x, st, B, L); }),
            "mamba: infinity in x at flat index 3 REFUSED (row 39)");
  // The scan stopped at x, so the weights have not been passed and the flag must stay false.
  EXPECT_FALSE(dw.finite_checked);
  // Clears both bad values in x, which lets the scan reach the NaN in norm.weight.
  x.fill(0.0f);
  EXPECT_EQ(refusal_of([&] { mm::mamba_refuse_bad_inputs(ctx, dw, x, st, B, L); }),
            "mamba: NaN in norm.weight at flat index 0 REFUSED (row 39: NaN payloads are vendor-shaped; no stage may "
            "record one)");
  dw.norm_weight.data()[0] = 1.0f;
  st.h.data()[5] = INFINITY;
  EXPECT_EQ(refusal_of([&] { mm::mamba_refuse_bad_inputs(ctx, dw, x, st, B, L); }),
            "mamba: infinity in state.h at flat index 5 REFUSED (row 39)");
  // The weights passed before the state was refused, and that result is kept even though the call
  // as a whole threw.
  EXPECT_TRUE(dw.finite_checked);
  dw.norm_weight.data()[0] = NAN;  // checked once: not scanned again
  // With the state repaired, the NaN just put back into norm_weight is the one bad value left, so
  // a second scan of the weights would show up as a refusal.
  st.h.data()[5] = 0.0f;
  EXPECT_EQ(refusal_of([&] { mm::mamba_refuse_bad_inputs(ctx, dw, x, st, B, L); }), "(no refusal)");
  // One float short of the 2 * 3 * 16 = 96 that the call needs.
  const DeviceBuffer short_x = mm::zeros(B * L * 16 - 1);
  EXPECT_EQ(refusal_of([&] { mm::mamba_refuse_bad_inputs(ctx, dw, short_x, st, B, L); }),
            "mamba host: sub-buffer [0, 96) outside a buffer of 95");
  // A negative count is refused with the same text as a range that is too long, while a count of
  // zero gives an empty vector.
  EXPECT_EQ(refusal_of([&] { mm::mamba_download(ctx, short_x, -1); }),
            "mamba host: sub-buffer [0, -1) outside a buffer of 95");
  EXPECT_TRUE(mm::mamba_download(ctx, short_x, 0).empty());
  EXPECT_EQ(mm::mamba_upload(ctx, std::vector<float>{}).length(), 0);

  // A single float stands in for each buffer argument. It is too small for the shapes below, so a
  // shape or block size message proves that check runs before the buffer sizes are looked at.
  const DeviceBuffer one = mm::zeros(1);
  // The block size of 0 is wrong here too; the negative batch is reported first.
  EXPECT_EQ(refusal_of([&] { sb::selective_scan_checkpoint_fn(ctx, one, one, one, one, one, one, -1, 2, 3, 0); }),
            "selective_scan_checkpoint_fn: negative shape (batch=-1 seqlen=2 dim=3)");
  EXPECT_EQ(refusal_of([&] { sb::selective_scan_checkpoint_fn(ctx, one, one, one, one, one, one, 1, 2, 3, 0); }),
            "selective_scan_checkpoint_fn: block_size must be >= 1, got 0");
  // With shape and block size valid, the buffer check is reached: u needs 1 * 2 * 3 = 6 floats.
  EXPECT_EQ(refusal_of([&] { sb::selective_scan_checkpoint_fn(ctx, one, one, one, one, one, one, 1, 2, 3, 64); }),
            "selective_scan_backward: buffer 'u' holds 1 floats, needs 6 for [M, dim]");
  namespace mb = deruzo::mamba::host::gen::modeling_mamba_backward;
  // Tap numbers run from 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(refusal_of([&] { mb::mamba_bwd_conv_tap_product_into(ctx, one, one, one, one, 1, 1, 1, 4); }),
            "mamba_bwd_conv_tap_product_into: tap k must be in [0, 4), got 4");
  EXPECT_EQ(refusal_of([&] { mb::mamba_bwd_gate_into(ctx, one, one, one, one, one, one, one, one, one, 2, 1); }),
            "modeling_mamba_backward: buffer 'dsk' holds 1 floats, needs 2 for [M, di]");
  // The SiLU derivative at its fixed points.
  EXPECT_EQ(mb::_silu_prime(0.0f), 0.5f);
  // Far to the right SiLU is close to x itself, so its slope rounds to exactly 1.
  EXPECT_EQ(mb::_silu_prime(100.0f), 1.0f);
  // Far to the left the slope is a tiny negative number. Only the sign is checked, so a subnormal
  // and -0.0 would both pass, but +0.0 would not.
  EXPECT_EQ(std::signbit(mb::_silu_prime(-100.0f)), true);
}
