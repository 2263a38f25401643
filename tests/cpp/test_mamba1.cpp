/*
 * Checks the reference Mamba-1 block and its numeric helpers in two ways. The helpers are held to
 * exact bit patterns and exact refusal texts. The whole block is compared with a separate binary64
 * computation within a tolerance, then with itself bit for bit across split calls and worker
 * counts. The block updates the MambaState it is given, so a test that needs the earlier state
 * must copy it, or compute from it, before the call.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "mamba/checks/mamba_oracle.hpp"
#include "mamba/checks/mamba_rms_fold.hpp"
#include "mamba_test_support.hpp"

using namespace deruzo::mamba::checks;
using deruzo::flush;
using mamba_test::rnd;

namespace {

float fb(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Gives the text of the Refusal thrown by f, or an empty string when f runs to its end. Other
// exception types pass through and fail the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}

}  // namespace

// The lowest bad index decides the message, whichever kind it is: {1, nan, inf} reports NaN at 1
// and {1, inf, nan} reports infinity at 1. Sign and NaN payload do not change the wording. Empty
// input, a subnormal, -0.0 and the largest finite float all pass.
TEST(MambaRules, NonFiniteRefusals) {
  const float inf = INFINITY, nan = NAN;
  struct Case {
    std::vector<float> v;
    std::string want;
  } cases[] = {
      {{1.0f, inf, nan}, "mamba: infinity in x at flat index 1 REFUSED (row 39)"},
      {{1.0f, nan, inf}, "mamba: NaN in x at flat index 1 REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"},
      {{-inf}, "mamba: infinity in x at flat index 0 REFUSED (row 39)"},
      {{fb(0xffc00001u)}, "mamba: NaN in x at flat index 0 REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"},
      {{}, ""},
      {{1.0f, fb(1u), -0.0f, fb(0x7f7fffffu)}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal([&] { refuse_nonfinite("x", c.v); }), c.want);
  // Past the first clean blocks of 8, the index is still the first one.
  std::vector<float> long_row(37, 1.0f);
  // Index 20 is in the third block of 8 (16 to 23) and 30 in the fourth, so a per-block scan must
  // add the block's start to its offset.
  long_row[20] = nan;
  long_row[30] = inf;
  EXPECT_EQ(refusal([&] { refuse_nonfinite("state.h", long_row); }),
            "mamba: NaN in state.h at flat index 20 REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)");
}

// Rebuilds the fold by hand: 32 lanes, then a pairwise tree. Float addition is not associative, so
// equal bits pin the order of the sums as well as their total.
TEST(MambaRules, RowSumOfSquaresFold) {
  std::mt19937 g(3);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  // The lengths cover an empty row, fewer values than lanes, one value wrapping back into lane 0
  // (33), whole rounds (64), and three rounds plus four values (100).
  for (std::int64_t n : {0, 3, 33, 64, 100}) {
    // The row starts at offset 5, so ignoring the start argument would read other values.
    std::vector<float> v(n + 5);
    for (float& x : v) x = u(g);
    float lanes[32] = {};
    // Lane j takes elements j, j + 32, j + 64 and so on, flushed after each fused step. Lanes past
    // n stay at zero but still enter the tree.
    for (std::int64_t j = 0; j < 32; ++j)
      for (std::int64_t i = j; i < n; i += 32) lanes[j] = flush(std::fma(v[5 + i], v[5 + i], lanes[j]));
    std::vector<float> level(lanes, lanes + 32);
    // Adjacent pairs are added, 32 to 16 to 8 and down to 1. Each size above 1 is even, so i + 1
    // stays in range.
    while (level.size() > 1) {
      std::vector<float> next;
      for (std::size_t i = 0; i < level.size(); i += 2) next.push_back(flush(level[i] + level[i + 1]));
      level = next;
    }
    EXPECT_EQ(bits(mamba_rms_row_sumsq_list(v, 5, n)), bits(level[0])) << n;
  }
  // The squares of these subnormals are far below the smallest float, so the sum must be exactly
  // +0.
  std::vector<float> sub(40, fb(0x00000007u));
  EXPECT_EQ(bits(mamba_rms_row_sumsq_list(sub, 0, 40)), 0u);
}

TEST(MambaRules, SoftplusInvRmsAndExp) {
  using deruzo::checks::numerics::portable_expf;
  using deruzo::checks::numerics::portable_log1pf;
  EXPECT_EQ(bits(softplus(20.0f)), bits(flush(portable_log1pf(portable_expf(20.0f)))));
  // 20 itself still takes the log1p(exp(x)) path; the next float up is returned unchanged.
  const float above = std::nextafter(20.0f, 100.0f);
  EXPECT_EQ(bits(softplus(above)), bits(above));
  // The two bit patterns are neighbouring floats: exp is finite at the first and overflows to
  // infinity at the second.
  EXPECT_TRUE(std::isfinite(portable_expf(fb(0x42b17217u))));
  EXPECT_EQ(portable_expf(fb(0x42b17218u)), INFINITY);
  // exp(-87.34) lies just under the smallest normal float, so the result is +0 and not a
  // subnormal.
  EXPECT_EQ(bits(portable_expf(-87.34f)), 0u);
  EXPECT_EQ(bits(inv_rms(0.0f, 64, kRmsEps)),
            bits(flush(1.0f / deruzo::checks::numerics::portable_sqrtf(kRmsEps))));
  EXPECT_EQ(inv_rms(INFINITY, 4, kRmsEps), 0.0f);
  // A sum of 4 over 4 elements is a mean square of 1, leaving 1 / sqrt(1 + eps).
  EXPECT_NEAR(inv_rms(4.0f, 4, kRmsEps), 1.0 / std::sqrt(1.0 + 1e-5), 1e-7);
  // The result vanishes but keeps its sign: the expected bits are those of -0.0, which a plain
  // comparison with 0.0f could not tell apart.
  EXPECT_EQ(bits(silu(-100.0f)), 0x80000000u);
  EXPECT_EQ(silu(100.0f), 100.0f);
}

namespace {

struct Fixture {
  MambaWeights w;
  std::vector<float> x;
};

// Builds random weights and M input rows. One generator serves all the draws, so reordering them
// or changing a size alters the later tensors for the same seed.
Fixture make(std::int64_t dm, std::int64_t M, unsigned seed) {
  std::mt19937 g(seed);
  Fixture f;
  // dt_rank is d_model / 16 rounded up: 24 gives 2 and 64 gives 4.
  const std::int64_t di = 2 * dm, r = (dm + 15) / 16;
  f.w.dims = {dm, di, r};
  const float s = 1.0f / std::sqrt(static_cast<float>(dm));
  f.w.norm_weight = rnd(g, dm, 0.5f, 1.5f);
  f.w.in_proj_weight = rnd(g, 2 * di * dm, -s, s);
  f.w.conv1d_weight = rnd(g, di * 4, -0.5f, 0.5f);
  f.w.conv1d_bias = rnd(g, di, -0.1f, 0.1f);
  f.w.x_proj_weight = rnd(g, (r + 32) * di, -0.2f, 0.2f);
  f.w.dt_proj_weight = rnd(g, di * r, -0.5f, 0.5f);
  f.w.dt_proj_bias = rnd(g, di, -4.0f, -2.0f);
  // The block uses A = -exp(A_log), so these values give rates between about -12.2 and -1 and the
  // state decays.
  f.w.A_log = rnd(g, di * 16, 0.0f, 2.5f);
  f.w.D = rnd(g, di, 0.5f, 1.5f);
  f.w.out_proj_weight = rnd(g, dm * di, -s, s);
  f.x = rnd(g, M * dm, -1.0f, 1.0f);
  return f;
}

// The block in binary64, from the float32 state: output rows and the new state.
struct Ref {
  std::vector<double> out, conv_win, h;
};

// Takes the state as const and returns the advanced one in Ref, so it must run before the block
// under test changes that state.
Ref reference(const MambaWeights& w, const std::vector<float>& x, std::int64_t B, std::int64_t L,
              const MambaState& st) {
  const std::int64_t dm = w.dims.d_model, di = w.dims.d_inner, r = w.dims.dt_rank, M = B * L;
  auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
  std::vector<double> xz(M * 2 * di), u(M * di), out(M * dm);
  for (std::int64_t m = 0; m < M; ++m) {
    double ss = 0;
    for (std::int64_t j = 0; j < dm; ++j) ss += double(x[m * dm + j]) * x[m * dm + j];
    const double inv = 1.0 / std::sqrt(ss / dm + 1e-5);
    // The first d_inner columns of a row feed the convolution; the second d_inner become the gate.
    for (std::int64_t o = 0; o < 2 * di; ++o) {
      double a = 0;
      for (std::int64_t j = 0; j < dm; ++j) a += inv * x[m * dm + j] * w.norm_weight[j] * w.in_proj_weight[o * dm + j];
      xz[m * 2 * di + o] = a;
    }
  }
  Ref ref;
  ref.conv_win.resize(B * di * 4);
  ref.h.resize(B * di * 16);
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t c = 0; c < di; ++c) {
      // Negative positions read the carried window: p = -1 is slot 3 and p = -3 is slot 1. With L
      // >= 1 nothing reaches further back, so old slot 0 is not used.
      auto input = [&](std::int64_t p) { return p < 0 ? double(st.conv_win[(b * di + c) * 4 + 4 + p]) : xz[(b * L + p) * 2 * di + c]; };
      for (std::int64_t t = 0; t < L; ++t) {
        double a = w.conv1d_bias[c];
        for (int k = 0; k < 4; ++k) a += double(w.conv1d_weight[c * 4 + k]) * input(t - 3 + k);
        u[(b * L + t) * di + c] = silu(a);
      }
      // The new window is the last four inputs, including old ones when L < 4: L = 1 gives old
      // slots 1, 2, 3 and then the new input.
      for (int s = 0; s < 4; ++s) ref.conv_win[(b * di + c) * 4 + s] = input(L - 4 + s);
    }
  std::vector<double> g(M * di);
  for (std::int64_t b = 0; b < B; ++b) {
    std::vector<double> h(st.h.begin() + b * di * 16, st.h.begin() + (b + 1) * di * 16);
    for (std::int64_t t = 0; t < L; ++t) {
      const std::int64_t m = b * L + t;
      // Row layout: r values for the step size, then 16 for the input term, then 16 for the output
      // sum.
      std::vector<double> xp(r + 32);
      for (std::int64_t o = 0; o < r + 32; ++o) {
        double a = 0;
        for (std::int64_t c = 0; c < di; ++c) a += u[m * di + c] * w.x_proj_weight[o * di + c];
        xp[o] = a;
      }
      for (std::int64_t c = 0; c < di; ++c) {
        double dt = w.dt_proj_bias[c];
        for (std::int64_t j = 0; j < r; ++j) dt += xp[j] * w.dt_proj_weight[c * r + j];
        const double delta = dt > 20 ? dt : std::log1p(std::exp(dt));
        double y = 0;
        for (int n = 0; n < 16; ++n) {
          const double A = -std::exp(double(w.A_log[c * 16 + n]));
          double& hn = h[c * 16 + n];
          // The state is advanced before it is read, so y at position t already includes the input
          // at t.
          hn = std::exp(delta * A) * hn + delta * xp[r + n] * u[m * di + c];
          y += xp[r + 16 + n] * hn;
        }
        const double skip = y + double(w.D[c]) * u[m * di + c];
        g[m * di + c] = skip * silu(xz[m * 2 * di + di + c]);
      }
    }
    std::copy(h.begin(), h.end(), ref.h.begin() + b * di * 16);
  }
  for (std::int64_t m = 0; m < M; ++m)
    for (std::int64_t j = 0; j < dm; ++j) {
      double a = x[m * dm + j];
      for (std::int64_t c = 0; c < di; ++c) a += g[m * di + c] * w.out_proj_weight[j * di + c];
      out[m * dm + j] = a;
    }
  ref.out = out;
  return ref;
}

double row_gap(const std::vector<float>& got, const std::vector<double>& want, std::int64_t width) {
  return mamba_test::row_gap(got.data(), want.data(), static_cast<std::int64_t>(want.size()), width);
}

// Compares bytes, so 0.0 and -0.0 differ. The fatal size check returns first, which keeps memcmp
// inside both buffers.
void expect_same(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << what;
}

}  // namespace

TEST(Mamba1, AgreesWithABinary64Forward) {
  double worst_out = 0, worst_h = 0, worst_win = 0;
  for (std::int64_t dm : {24, 64}) {
    for (std::int64_t L : {1, 2, 3, 5, 64}) {
      const std::int64_t B = 2;
      Fixture f = make(dm, B * L, static_cast<unsigned>(dm * 100 + L));
      MambaState st(B, f.w.dims);
      std::mt19937 g(9);
      st.conv_win = rnd(g, st.conv_win.size(), -1.0f, 1.0f);  // a carried, non-zero state
      st.h = rnd(g, st.h.size(), -0.5f, 0.5f);
      // Must come before the oracle call, which overwrites st with the new state.
      const Ref ref = reference(f.w, f.x, B, L, st);
      const MambaStages s = mamba_block_oracle(f.w, f.x, B, L, st);
      worst_out = std::max(worst_out, row_gap(s.out, ref.out, dm));
      worst_h = std::max(worst_h, row_gap(st.h, ref.h, 16));
      worst_win = std::max(worst_win, row_gap(st.conv_win, ref.conv_win, 4));
      expect_same(s.h_final, st.h, "h_final");
      expect_same(s.conv_win_new, st.conv_win, "conv_win_new");
    }
  }
  EXPECT_LT(worst_out, 1e-4);
  EXPECT_LT(worst_h, 1e-4);
  EXPECT_LT(worst_win, 1e-4);
  std::printf("largest relative gaps: out %.3g, h %.3g, conv_win %.3g\n", worst_out, worst_h, worst_win);
}

TEST(Mamba1, FreshWindowAndShortCalls) {
  Fixture f = make(24, 2, 5);
  const std::int64_t di = 48;
  MambaState st(1, f.w.dims);
  // Passes one of the two input rows, since B * L is 1 here.
  const MambaStages s = mamba_block_oracle(f.w, std::span<const float>(f.x).subspan(0, 24), 1, 1, st);
  for (std::int64_t c = 0; c < di; ++c) {
    EXPECT_EQ(s.conv_win_new[c * 4 + 0], 0.0f);
    EXPECT_EQ(s.conv_win_new[c * 4 + 2], 0.0f);
    EXPECT_EQ(bits(s.conv_win_new[c * 4 + 3]), bits(s.in_proj_out[c]));
  }
  // L = 2 from the window [w0 w1 w2 w3] leaves [w2 w3 in0 in1].
  MambaState st2(1, f.w.dims);
  // Distinct values per slot make a wrong shift or a mixed-up channel visible.
  for (std::size_t i = 0; i < st2.conv_win.size(); ++i) st2.conv_win[i] = 0.01f * static_cast<float>(i);
  const auto old = st2.conv_win;
  Fixture f2 = make(24, 2, 6);
  const MambaStages s2 = mamba_block_oracle(f.w, f2.x, 1, 2, st2);
  for (std::int64_t c = 0; c < di; ++c) {
    EXPECT_EQ(st2.conv_win[c * 4 + 0], old[c * 4 + 2]);
    EXPECT_EQ(st2.conv_win[c * 4 + 1], old[c * 4 + 3]);
    EXPECT_EQ(bits(st2.conv_win[c * 4 + 2]), bits(s2.in_proj_out[c]));
    EXPECT_EQ(bits(st2.conv_win[c * 4 + 3]), bits(s2.in_proj_out[2 * di + c]));
  }
  EXPECT_EQ(s.x_proj_out.size(), 34u);  // dt_rank 2 for d_model 24
}

TEST(Mamba1, PrefillThenDecodeEqualsOnePrefill) {
  const std::int64_t dm = 24, B = 2, L = 7, split = 4;
  Fixture f = make(dm, B * L, 11);
  MambaState whole(B, f.w.dims);
  const MambaStages all = mamba_block_oracle(f.w, f.x, B, L, whole);
  MambaState part(B, f.w.dims);
  // Rows are stored sequence by sequence, so a time slice has to be gathered from each sequence in
  // turn.
  auto rows = [&](std::int64_t t0, std::int64_t t1) {
    std::vector<float> v;
    for (std::int64_t b = 0; b < B; ++b)
      v.insert(v.end(), f.x.begin() + (b * L + t0) * dm, f.x.begin() + (b * L + t1) * dm);
    return v;
  };
  const MambaStages first = mamba_block_oracle(f.w, rows(0, split), B, split, part);
  std::vector<std::vector<float>> outs = {first.out};
  for (std::int64_t t = split; t < L; ++t) outs.push_back(mamba_block_oracle(f.w, rows(t, t + 1), B, 1, part).out);
  for (std::int64_t b = 0; b < B; ++b) {
    for (std::int64_t t = 0; t < L; ++t) {
      // The prefill output has 4 rows per sequence; a decode output has one. For t = 5 the row is
      // in outs[2], at row b.
      const float* got = t < split ? outs[0].data() + (b * split + t) * dm : outs[t - split + 1].data() + b * dm;
      EXPECT_EQ(std::memcmp(got, all.out.data() + (b * L + t) * dm, dm * 4), 0) << b << " " << t;
    }
  }
  expect_same(part.h, whole.h, "h");
  expect_same(part.conv_win, whole.conv_win, "conv_win");
}

// Plants three bad values and repairs them one at a time, which shows the order: x, then weights,
// then state.
TEST(Mamba1, RefusalsInOrderLeaveTheStateUnchanged) {
  Fixture f = make(24, 2, 13);
  MambaState st(2, f.w.dims);
  st.h[5] = NAN;
  f.w.D[3] = INFINITY;
  f.x[7] = -INFINITY;
  const auto h0 = st.h, w0 = st.conv_win;
  EXPECT_EQ(refusal([&] { mamba_block_oracle(f.w, f.x, 2, 1, st); }),
            "mamba: infinity in x at flat index 7 REFUSED (row 39)");
  f.x[7] = 0.5f;
  EXPECT_EQ(refusal([&] { mamba_block_oracle(f.w, f.x, 2, 1, st); }),
            "mamba: infinity in D at flat index 3 REFUSED (row 39)");
  f.w.D[3] = 1.0f;
  EXPECT_EQ(refusal([&] { mamba_block_oracle(f.w, f.x, 2, 1, st); }),
            "mamba: NaN in state.h at flat index 5 REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record "
            "one)");
  // h still holds the planted NaN, which is unequal to itself, so only a byte comparison can show
  // it unchanged.
  EXPECT_EQ(std::memcmp(st.h.data(), h0.data(), h0.size() * 4), 0);
  EXPECT_EQ(std::memcmp(st.conv_win.data(), w0.data(), w0.size() * 4), 0);
}

TEST(Mamba1, SameBitsForEveryWorkerCount) {
  const std::int64_t dm = 64, B = 2, L = 64;
  Fixture f = make(dm, B * L, 17);
  std::vector<float> ref_out, ref_h;
  // The null entry stands for the variable being unset. The cast gives the list a single element
  // type, without which it would not compile.
  for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
    if (threads) setenv("DERUZO_CPU_THREADS", threads, 1);
    else unsetenv("DERUZO_CPU_THREADS");
    MambaState st(B, f.w.dims);
    const MambaStages s = mamba_block_oracle(f.w, f.x, B, L, st);
    // The first pass, with one thread, supplies the bits the later passes must match.
    if (ref_out.empty()) {
      ref_out = s.out;
      ref_h = st.h;
    } else {
      expect_same(s.out, ref_out, "out");
      expect_same(st.h, ref_h, "h");
    }
  }
  unsetenv("DERUZO_CPU_THREADS");
}
