/*
 * Checks the Mamba-2 block oracle against a float64 step recurrence, and against itself under
 * different call splits and worker counts. Input rows go to mamba2_block_oracle together with a
 * Mamba2State, which carries the committed scan state, the four-row convolution window and the
 * buffered rows of an unfinished 256-row chunk into the next call. Calls that share a state must
 * therefore follow row order, and a new sequence needs a freshly built state. Comparisons with the
 * reference allow a small gap, while comparisons between two oracle runs demand equal bits.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba_test_support.hpp"
#include "test_support.hpp"

using namespace deruzo::mamba::checks;
using test_support::bits;
using test_support::refusal_of;
using mamba_test::mamba2_weights;
using mamba_test::rnd;
using mamba_test::row_gap;
using mamba_test::same_bits;

namespace {


// Bounds of the step size dt. The reference clamps to the same pair that the oracle is given,
// otherwise their states would drift apart.
constexpr float kLo = 1e-3f, kHi = 0.1f;

// Rows t0..t1 of every sequence of a [B, L, d] array.
std::vector<float> rows_of(const std::vector<float>& v, std::int64_t B, std::int64_t L, std::int64_t d, std::int64_t t0,
                           std::int64_t t1) {
  // The range is half-open and the pieces are joined in sequence order, giving [B, t1 - t0, d].
  // With L = 512, d = 64 and rows 255..256, sequence 1 supplies floats 49088 up to 49152.
  std::vector<float> out;
  for (std::int64_t b = 0; b < B; ++b) out.insert(out.end(), v.begin() + (b * L + t0) * d, v.begin() + (b * L + t1) * d);
  return out;
}

// The block in binary64 over whole sequences from a zero state, with the scan as the plain
// step recurrence: h ← exp(dt·A)·h + dt·x⊗B, y = C·h + D·x.
struct Ref {
  std::vector<double> out;                 // [B, L, dm]
  // Filled only when keep_h is set. The state after row t starts at t·nh·64·128, so "after n rows"
  // is found at index n - 1.
  std::vector<std::vector<double>> h_at;   // per sequence: h after each row, [L][nh·64·128]
  std::vector<double> raw_xbc;             // [B, L, conv_dim]
};

// Normalises and projects all rows first, because the convolution at row t reads projected rows
// back to t - 3. The second pass then walks each sequence in time order, carrying h from row to
// row.
Ref reference(const Mamba2Weights& w, const std::vector<float>& x, std::int64_t B, std::int64_t L, bool keep_h) {
  // A projected row holds di gate values, then cd = di + 256 convolution inputs (di for x, 128 for
  // B, 128 for C), then one raw step per head. The offsets di and 2·di + 256 used below depend on
  // this order.
  const std::int64_t dm = w.dims.d_model, di = w.dims.d_inner, nh = w.dims.nheads, cd = w.dims.conv_dim(),
                     dp = w.dims.d_proj();
  auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
  Ref ref;
  ref.out.assign(B * L * dm, 0.0);
  ref.raw_xbc.assign(B * L * cd, 0.0);
  ref.h_at.resize(B);
  std::vector<double> proj(B * L * dp);
  for (std::int64_t m = 0; m < B * L; ++m) {
    double ss = 0;
    for (std::int64_t j = 0; j < dm; ++j) ss += double(x[m * dm + j]) * x[m * dm + j];
    // The 1e-5 sits inside the root, so an all-zero row gets the finite factor 316.2 instead of a
    // division by zero.
    const double inv = 1.0 / std::sqrt(ss / dm + 1e-5);
    for (std::int64_t o = 0; o < dp; ++o) {
      double a = 0;
      for (std::int64_t j = 0; j < dm; ++j) a += inv * x[m * dm + j] * w.norm_weight[j] * w.in_proj_weight[o * dm + j];
      proj[m * dp + o] = a;
    }
    for (std::int64_t c = 0; c < cd; ++c) ref.raw_xbc[m * cd + c] = proj[m * dp + di + c];
  }
  for (std::int64_t b = 0; b < B; ++b) {
    std::vector<double> h(nh * 64 * 128, 0.0), u(cd), g(di);
    for (std::int64_t t = 0; t < L; ++t) {
      const std::int64_t m = b * L + t;
      for (std::int64_t c = 0; c < cd; ++c) {
        double a = w.conv1d_bias[c];
        for (int k = 0; k < 4; ++k) {
          // Tap 3 meets the current row and tap 0 the row three back. Row 1 therefore uses taps 2
          // and 3 only, as rows before the start count as zero.
          const std::int64_t tau = t - 3 + k;
          if (tau >= 0) a += double(w.conv1d_weight[c * 4 + k]) * proj[(b * L + tau) * dp + di + c];
        }
        u[c] = silu(a);
      }
      for (std::int64_t hd = 0; hd < nh; ++hd) {
        const double v = proj[m * dp + 2 * di + 256 + hd] + w.dt_bias[hd];
        // Above 20, softplus differs from its argument by less than 3e-9, so the argument is used
        // directly, which also keeps exp from overflowing. The upper bound is applied last.
        const double dt = std::min(std::max(v > 20 ? v : std::log1p(std::exp(v)), double(kLo)), double(kHi));
        const double decay = std::exp(-dt * std::exp(double(w.A_log[hd])));
        for (int p = 0; p < 64; ++p) {
          double y = 0;
          for (int n = 0; n < 128; ++n) {
            double& hv = h[(hd * 64 + p) * 128 + n];
            // The state is updated before it is read, so the output of a row already contains that
            // row's own input.
            hv = decay * hv + dt * u[hd * 64 + p] * u[di + n];
            y += u[di + 128 + n] * hv;
          }
          const std::int64_t e = hd * 64 + p;
          g[e] = (y + double(w.D[hd]) * u[e]) * silu(proj[m * dp + e]);
        }
      }
      double ss = 0;
      for (double v : g) ss += v * v;
      const double inv = 1.0 / std::sqrt(ss / di + 1e-5);
      for (std::int64_t j = 0; j < dm; ++j) {
        // The sum starts from the unnormalised input, which is the residual connection around the
        // block.
        double a = x[m * dm + j];
        for (std::int64_t e = 0; e < di; ++e) a += g[e] * inv * w.norm_gated_weight[e] * w.out_proj_weight[j * di + e];
        ref.out[m * dm + j] = a;
      }
      if (keep_h) ref.h_at[b].insert(ref.h_at[b].end(), h.begin(), h.end());
    }
  }
  return ref;
}

}  // namespace

// Runs several call splits over the same 512 rows and keeps the worst gap of each kind, so one
// printed line and four limits cover both model widths.
TEST(Mamba2, AgreesWithThePlainRecurrenceInBinary64) {
  const std::int64_t B = 2;
  double worst_out = 0, worst_h = 0, worst_final = 0, worst_win = 0;
  for (std::int64_t dm : {64, 128}) {
    const Mamba2Weights w = mamba2_weights(dm, static_cast<unsigned>(dm));
    const std::int64_t nh = w.dims.nheads, cd = w.dims.conv_dim(), hs = nh * 64 * 128;
    std::mt19937 g(7);
    const std::int64_t total = 512;
    const std::vector<float> x = rnd(g, B * total * dm, -1.0f, 1.0f);
    const Ref ref = reference(w, x, B, total, true);
    // Call splits: one long call over a chunk boundary, a chunk completed by one row, two
    // complete chunks in one call, and 300 + 212 completing the second chunk from the buffer.
    for (const std::vector<std::int64_t>& calls : std::vector<std::vector<std::int64_t>>{{300}, {255, 1}, {512}, {300, 212}}) {
      // Each split starts from a new state, since one left over from the previous split would
      // already contain those rows.
      Mamba2State st(B, w.dims);
      std::int64_t t0 = 0;
      for (std::int64_t L : calls) {
        const Mamba2Stages s = mamba2_block_oracle(w, rows_of(x, B, total, dm, t0, t0 + L), B, L, kLo, kHi, st);
        // t0 moves on before the comparisons, so from here it counts the rows consumed so far and
        // this call's rows are t0 - L up to t0.
        t0 += L;
        const std::vector<double> want_out = [&] {
          std::vector<double> v;
          for (std::int64_t b = 0; b < B; ++b)
            v.insert(v.end(), ref.out.begin() + (b * total + t0 - L) * dm, ref.out.begin() + (b * total + t0) * dm);
          return v;
        }();
        worst_out = std::max(worst_out, row_gap(s.out.data(), want_out.data(), B * L * dm, dm));
        for (std::int64_t b = 0; b < B; ++b) {
          worst_final = std::max(worst_final, row_gap(s.h_final.data() + b * hs, ref.h_at[b].data() + (t0 - 1) * hs, hs, 128));
          // st.h moves only at whole chunks, while h_final also includes the buffered rows. After
          // 300 rows the committed count is 256 and st.h is compared with the state after row 255;
          // after 255 rows it is 0 and st.h must still be exactly zero.
          const std::int64_t committed = t0 / 256 * 256;
          if (committed > 0)
            worst_h = std::max(worst_h, row_gap(st.h.data() + b * hs, ref.h_at[b].data() + (committed - 1) * hs, hs, 128));
          else
            for (std::int64_t i = 0; i < hs; ++i) ASSERT_EQ(st.h[b * hs + i], 0.0f);
          // The window holds the raw inputs of the last four rows, channel-major.
          std::vector<double> win(cd * 4);
          // The index t0 - 4 + j stays inside the sequence because the shortest prefix tested here
          // is 255 rows.
          for (std::int64_t c = 0; c < cd; ++c)
            for (int j = 0; j < 4; ++j) win[c * 4 + j] = ref.raw_xbc[(b * total + t0 - 4 + j) * cd + c];
          worst_win = std::max(worst_win, row_gap(st.conv_win.data() + b * cd * 4, win.data(), cd * 4, 4));
        }
        EXPECT_EQ(st.buf_len, t0 % 256);
        EXPECT_TRUE(same_bits(s.h_committed, st.h));
      }
    }
  }
  EXPECT_LT(worst_out, 1e-4);
  EXPECT_LT(worst_h, 1e-4);
  EXPECT_LT(worst_final, 1e-4);
  EXPECT_LT(worst_win, 1e-4);
  std::printf("largest relative gaps: out %.3g, committed h %.3g, h_final %.3g, conv_win %.3g\n", worst_out, worst_h,
              worst_final, worst_win);
}

// Cutting a sequence into calls must not change a bit of the output or of the live state. The
// 200+100 split crosses the chunk boundary inside its second call, and the other split reaches it
// with a single row.
TEST(Mamba2, SplitCallsCarryTheSameBits) {
  const std::int64_t dm = 32, B = 2, total = 300;
  const Mamba2Weights w = mamba2_weights(dm, 3);
  std::mt19937 g(11);
  const std::vector<float> x = rnd(g, B * total * dm, -1.0f, 1.0f);
  Mamba2State whole(B, w.dims);
  const Mamba2Stages all = mamba2_block_oracle(w, x, B, total, kLo, kHi, whole);
  const std::int64_t cd = w.dims.conv_dim(), nh = w.dims.nheads;
  for (const char* how : {"200+100", "row by row"}) {
    Mamba2State st(B, w.dims);
    // The name is turned into a std::string because == on two char pointers would compare
    // addresses.
    std::vector<std::int64_t> calls = std::string(how) == "200+100" ? std::vector<std::int64_t>{200, 100}
                                                                     : std::vector<std::int64_t>(total, 1);
    std::int64_t t0 = 0;
    for (std::int64_t L : calls) {
      const Mamba2Stages s = mamba2_block_oracle(w, rows_of(x, B, total, dm, t0, t0 + L), B, L, kLo, kHi, st);
      EXPECT_TRUE(same_bits(s.out, rows_of(all.out, B, total, dm, t0, t0 + L))) << how << " rows from " << t0;
      t0 += L;
    }
    // 300 rows are one complete chunk of 256 plus 44 buffered rows.
    EXPECT_EQ(st.buf_len, 44) << how;
    EXPECT_TRUE(same_bits(st.h, whole.h)) << how;
    EXPECT_TRUE(same_bits(st.conv_win, whole.conv_win)) << how;
    for (std::int64_t b = 0; b < B; ++b) {
      // Only the 44 live rows of each sequence are compared. What lies behind them in the 256-row
      // buffer may depend on how the calls were cut. The factor 4 is the byte size of a float.
      EXPECT_EQ(std::memcmp(st.buf_xbc.data() + b * 256 * cd, whole.buf_xbc.data() + b * 256 * cd, 44 * cd * 4), 0) << how;
      EXPECT_EQ(std::memcmp(st.buf_dtraw.data() + b * 256 * nh, whole.buf_dtraw.data() + b * 256 * nh, 44 * nh * 4), 0)
          << how;
    }
  }
}

// Looks at the padded part of an open chunk: 300 rows make two chunks, and the second has real
// rows at offsets 0..43 and padding from 44 on.
TEST(Mamba2, ChunkEdgesInTheStages) {
  const std::int64_t dm = 64, B = 2, L = 300;
  const Mamba2Weights w = mamba2_weights(dm, 5);
  const std::int64_t nh = w.dims.nheads, cd = w.dims.conv_dim();
  std::mt19937 g(13);
  const std::vector<float> x = rnd(g, B * L * dm, -1.0f, 1.0f);
  Mamba2State st(B, w.dims);
  const Mamba2Stages s = mamba2_block_oracle(w, x, B, L, kLo, kHi, st, true);
  ASSERT_EQ(s.n_chunks, 2);
  EXPECT_EQ(s.t_work, 300);
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t hd = 0; hd < nh; ++hd) {
      // These two stages are ordered sequence, head, chunk, offset, so ·2 + 1 picks chunk 1. The
      // states_in stage below puts the chunk before the head.
      const float* cum = s.dA_cumsum.data() + ((b * nh + hd) * 2 + 1) * 256;
      const float* ds = s.decay_states.data() + ((b * nh + hd) * 2 + 1) * 256;
      // Padding adds nothing to the running sum, so it stays at the value reached by the last real
      // row, offset 43.
      for (int t = 43; t < 256; ++t) EXPECT_EQ(bits(cum[t]), bits(cum[255]));
      for (int t = 44; t < 256; ++t) EXPECT_EQ(ds[t], 1.0f);
      // A contribution from offset 42 still has the decay of row 43 ahead of it, so its factor to
      // the chunk end cannot be 1.
      EXPECT_NE(ds[42], 1.0f);
      // The state entering chunk 0 is the given one; chunk 1 gets the committed state.
      const float* in1 = s.states_in.data() + ((b * 2 + 1) * nh + hd) * 8192;
      EXPECT_EQ(std::memcmp(in1, st.h.data() + (b * nh + hd) * 8192, 8192 * 4), 0);
    }
  // The buffer holds rows 256..299 of the convolution output.
  for (std::int64_t b = 0; b < B; ++b)
    EXPECT_EQ(std::memcmp(st.buf_xbc.data() + b * 256 * cd, s.conv_out.data() + (b * L + 256) * cd, 44 * cd * 4), 0);

  // A one-row window: every decay element on and below the diagonal is 1, h stays zero.
  Mamba2State fresh(1, w.dims);
  const Mamba2Stages one = mamba2_block_oracle(w, std::vector<float>(x.begin(), x.begin() + dm), 1, 1, kLo, kHi, fresh, true);
  for (std::int64_t hd = 0; hd < nh; ++hd)
    for (int t = 0; t < 256; ++t)
      for (int c = 0; c <= t; ++c) ASSERT_EQ(one.seg_decay[(hd * 256 + t) * 256 + c], 1.0f);
  EXPECT_EQ(fresh.buf_len, 1);
  for (float v : fresh.h) ASSERT_EQ(v, 0.0f);
  // One row completes no chunk, so the committed state stays zero while h_final must already
  // reflect the buffered row.
  bool moved = false;
  for (float v : one.h_final) moved |= v != 0.0f;
  EXPECT_TRUE(moved);
}

// Results are compared as bit patterns because == treats -0 and +0 as equal and a NaN as different
// from itself.
TEST(Mamba2, StepSizeRule) {
  const float qnan = std::bit_cast<float>(0x7fc00000u);
  struct Case {
    float w, bias, lo, hi;
    std::uint32_t want;
  } cases[] = {
      {25.0f, 0.0f, 0.0f, 100.0f, bits(25.0f)},                    // above 20: softplus passes it
      {0.0f, 0.0f, 1.0f, 0.5f, bits(0.5f)},                        // lo > hi: hi
      {-200.0f, 0.0f, -0.0f, -0.0f, 0x80000000u},                  // +0 clamped to -0 from above
      {0.0f, 0.0f, qnan, 1.0f, 0x7fc00000u},                       // NaN bound
      {-0.5f, 0.25f, 0.0f, 1e9f, bits(softplus(-0.25f))},          // inside the bounds
  };
  // In the second case softplus(0) = 0.693 is raised to lo = 1 and then cut to hi = 0.5. In the
  // third, softplus(-200) is too small for a float and gives +0, and the result must carry the
  // sign of the -0 bound.
  for (const Case& c : cases) EXPECT_EQ(bits(mamba2_step_size(c.w, c.bias, c.lo, c.hi)), c.want) << c.w;
  const Mamba2Weights w = mamba2_weights(32, 17);
  Mamba2State st(1, w.dims);
  std::mt19937 g(1);
  const Mamba2Stages s = mamba2_block_oracle(w, rnd(g, 3 * 32, -1.0f, 1.0f), 1, 3, 0.2f, 0.1f, st);
  // The block is called with lo = 0.2 above hi = 0.1, so each step must end at the upper bound
  // whatever the input was.
  for (float d : s.dt) EXPECT_EQ(d, 0.1f);
}

// Several cases spoil more than one argument, and the expected message shows which check comes
// first: values of x, then its length, then the weights, then the state.
TEST(Mamba2, RefusalsInOrderLeaveTheStateAsItWas) {
  const Mamba2Weights w0 = mamba2_weights(32, 19);
  std::mt19937 g(2);
  Mamba2State st(1, w0.dims);
  // Five rows stay short of a chunk, so the cases start from a partly filled buffer with unused
  // rows behind it.
  mamba2_block_oracle(w0, rnd(g, 5 * 32, -1.0f, 1.0f), 1, 5, kLo, kHi, st);
  const Mamba2State before = st;
  const std::string nan_tail = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)";
  struct Case {
    const char* what;
    std::function<void(Mamba2Weights&, std::vector<float>&, Mamba2State&)> spoil;
    std::string want;
  } cases[] = {
      {"x first", [](auto& w, auto& x, auto& s) { x[3] = NAN; w.D[0] = INFINITY; s.h[0] = NAN; },
       "mamba: NaN in x at flat index 3" + nan_tail},
      {"x short with NaN", [](auto&, auto& x, auto&) { x.pop_back(); x[0] = -INFINITY; },
       "mamba: infinity in x at flat index 0 REFUSED (row 39)"},
      {"x short", [](auto&, auto& x, auto&) { x.pop_back(); },
       "mamba2_block_oracle: 63 input values for B = 1, l = 2, d_model = 32"},
      {"weight before state", [](auto& w, auto&, auto& s) { w.norm_gated_weight[9] = INFINITY; s.conv_win[0] = NAN; },
       "mamba: infinity in norm_gated.weight at flat index 9 REFUSED (row 39)"},
      {"stale buffer row", [](auto&, auto&, auto& s) { s.buf_xbc[200 * 320 + 1] = NAN; },
       "mamba: NaN in state.buf_xbc at flat index 64001" + nan_tail},
      {"raw step buffer", [](auto&, auto&, auto& s) { s.buf_dtraw[7] = -INFINITY; },
       "mamba: infinity in state.buf_dtraw at flat index 7 REFUSED (row 39)"},
  };
  // The snapshot is taken after spoiling, since spoiling may itself change the state. The call
  // must then leave those exact bits, NaN included. The index 64001 is row 200 · 320 + 1, which
  // shows that buffer rows beyond the five live ones are checked too.
  for (const Case& c : cases) {
    Mamba2Weights w = w0;
    std::vector<float> x = rnd(g, 2 * 32, -1.0f, 1.0f);
    Mamba2State s = st;
    c.spoil(w, x, s);
    const Mamba2State spoiled = s;
    EXPECT_EQ(refusal_of([&] { mamba2_block_oracle(w, x, 1, 2, kLo, kHi, s); }), c.want) << c.what;
    EXPECT_EQ(s.buf_len, spoiled.buf_len) << c.what;
    EXPECT_TRUE(same_bits(s.h, spoiled.h) && same_bits(s.conv_win, spoiled.conv_win) &&
                same_bits(s.buf_xbc, spoiled.buf_xbc) && same_bits(s.buf_dtraw, spoiled.buf_dtraw))
        << c.what;
  }
  EXPECT_EQ(before.buf_len, 5);
}

// The first worker count supplies the expected lists and later ones must match them bit for bit.
// With 300 rows, both a complete and an open chunk are covered.
TEST(Mamba2, SameBitsForEveryWorkerCount) {
  const std::int64_t dm = 64, B = 2, L = 300;
  const Mamba2Weights w = mamba2_weights(dm, 23);
  std::mt19937 g(29);
  const std::vector<float> x = rnd(g, B * L * dm, -1.0f, 1.0f);
  std::vector<std::vector<float>> first;
  test_support::for_each_worker_count([&](const std::string& workers) {
    Mamba2State st(B, w.dims);
    const Mamba2Stages s = mamba2_block_oracle(w, x, B, L, kLo, kHi, st, true);
    const std::vector<std::vector<float>> got = {s.out, st.h, s.h_final, s.y_ssd, s.seg_decay, s.gate_norm_out, st.buf_xbc};
    if (first.empty()) first = got;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_bits(got[i], first[i])) << workers << " list " << i;
  });
}
