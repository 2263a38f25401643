/*
 * Checks the Mamba-3 block oracle against a plain binary64 recurrence, against itself under split
 * calls, worker counts and blockings, and against exact values for its small rules. Weights,
 * inputs and optional input states come from seeded generators, and a Mamba3State carries the
 * sequence from one oracle call to the next. That state holds h, the scan state entering the last
 * chunk of 64 rows, plus the rows of that still open chunk, so most tests pick lengths around
 * multiples of 64. Tests that steer the oracle through environment variables unset them at the
 * end, because the whole process shares them.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/flush.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba_test_support.hpp"
#include "test_support.hpp"

using namespace deruzo::mamba::checks;
using deruzo::flush;
using mamba_test::mamba3_weights;
using mamba_test::rnd;
using mamba_test::row_gap;
using mamba_test::same_bits;
using test_support::bits;
using test_support::refusal_of;

namespace {

constexpr double kPi = 3.14159265358979323846;


// Input states for B sequences. Per head these are 32 angles, a 64 × 128 state, a key of 128 and a
// value of 64.
struct Inputs {
  std::vector<float> theta, h, k, v;
};

// One generator feeds the four lists, and a braced list is evaluated left to right, so reordering
// the fields or draws changes the numbers a seed gives.
Inputs make_inputs(std::int64_t B, const Mamba3Dims& d, unsigned seed) {
  std::mt19937 g(seed);
  const std::int64_t nh = d.nheads;
  return {rnd(g, B * nh * 32, 0.0f, 6.0f), rnd(g, B * nh * 64 * 128, -0.3f, 0.3f), rnd(g, B * nh * 128, -1.0f, 1.0f),
          rnd(g, B * nh * 64, -1.0f, 1.0f)};
}

// The block in binary64 over whole sequences, the scan as the step recurrence
// H ← exp(adt)·H + v ⊗ (k_rot · scale), the own token through qkd.
struct Ref {
  // hlast is the state after the last row. h_entering_last_chunk is the state before the first row
  // of the last chunk, which is what the oracle keeps as st.h. k_last is the rotated but unscaled
  // key of the last row.
  std::vector<double> y, hlast, h_entering_last_chunk, k_last, v_last, thl;
};

// Works one sequence at a time: first the per-row projections for the whole sequence, then each
// head's recurrence, whose gated output is added into y. A null `in` means zero starting state and
// angles.
Ref reference(const Mamba3Weights& w, const std::vector<float>& x, std::int64_t B, std::int64_t L, const Inputs* in) {
  const std::int64_t dm = w.dims.d_model, di = w.dims.d_inner, nh = w.dims.nheads, W = w.dims.in_proj_width();
  // Column starts within one projected row: gate at 0, values at di, then 128 for B, 128 for C,
  // one step size, one rate and one σ input per head, and the angles. With di = 128 and nh = 2
  // these are 256, 384, 512, 514, 516 and 518.
  const std::int64_t c_b = 2 * di, c_c = c_b + 128, c_dt = c_b + 256, c_a = c_dt + nh, c_tr = c_a + nh, c_an = c_tr + nh;
  auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
  // Above 20 the result is v itself, which also keeps exp from overflowing. The term dropped at 20
  // is only about 2e-9.
  auto softplus = [](double v) { return v > 20 ? v : std::log1p(std::exp(v)); };
  Ref ref;
  ref.y.assign(B * L * dm, 0.0);
  ref.hlast.assign(B * nh * 8192, 0.0);
  ref.h_entering_last_chunk.assign(B * nh * 8192, 0.0);
  ref.k_last.assign(B * nh * 128, 0.0);
  ref.v_last.assign(B * nh * 64, 0.0);
  ref.thl.assign(B * nh * 32, 0.0);
  // The L − 1 makes a full final chunk count as the last one: L = 64 gives 0, L = 65 gives 64 and
  // L = 200 gives 192.
  const std::int64_t last_chunk_start = (L - 1) / 64 * 64;
  for (std::int64_t b = 0; b < B; ++b) {
    // Kept for the whole sequence because the scale of row t needs dt and σ of row t + 1.
    std::vector<double> proj(L * W), dt(L * nh), sig(L * nh), rate(L * nh), bn(L * 128), cn(L * 128);
    for (std::int64_t t = 0; t < L; ++t) {
      const float* xr = x.data() + (b * L + t) * dm;
      double ss = 0;
      for (std::int64_t j = 0; j < dm; ++j) ss += double(xr[j]) * xr[j];
      // Root-mean-square norm. The 1e-5 sits inside the root, so a row of zeros does not divide by
      // zero.
      const double inv = 1.0 / std::sqrt(ss / dm + 1e-5);
      for (std::int64_t o = 0; o < W; ++o) {
        double a = 0;
        for (std::int64_t j = 0; j < dm; ++j) a += inv * xr[j] * w.norm_weight[j] * w.in_proj_weight[o * dm + j];
        proj[t * W + o] = a;
      }
      const double* pr = proj.data() + t * W;
      for (std::int64_t h = 0; h < nh; ++h) {
        dt[t * nh + h] = softplus(pr[c_dt + h] + w.dt_bias[h]);
        const double a = pr[c_a + h];
        // The rate stays negative and at most −1e-4, so exp(adt) is below 1 for a positive step.
        // For example a = 3 gives −4, a = −1 gives −0.5, and a = −20000 gives about −5e-5, which
        // the min moves to −1e-4.
        rate[t * nh + h] = std::min(-(a >= 0 ? a + 1 : 1 / (1 - a)), -1e-4);
        sig[t * nh + h] = 1 / (1 + std::exp(-pr[c_tr + h]));
      }
      double sb = 0, sc = 0;
      for (int n = 0; n < 128; ++n) sb += pr[c_b + n] * pr[c_b + n], sc += pr[c_c + n] * pr[c_c + n];
      // B and C are normalised apart from each other, each over its own 128 columns, and shared by
      // the heads; only the biases added later are per head.
      const double ib = 1 / std::sqrt(sb / 128 + 1e-5), ic = 1 / std::sqrt(sc / 128 + 1e-5);
      for (int n = 0; n < 128; ++n) {
        bn[t * 128 + n] = pr[c_b + n] * ib * w.B_norm_weight[n];
        cn[t * 128 + n] = pr[c_c + n] * ic * w.C_norm_weight[n];
      }
    }
    for (std::int64_t h = 0; h < nh; ++h) {
      const std::int64_t pr = b * nh + h;
      std::vector<double> H(8192, 0.0), theta(32, 0.0);
      if (in) {
        for (int i = 0; i < 8192; ++i) H[i] = in->h[pr * 8192 + i];
        for (int k = 0; k < 32; ++k) theta[k] = in->theta[pr * 32 + k];
        // The input k and v act as the token before row 0. They enter H with dt·(1 − σ) of row 0,
        // the share that row t + 1 gives to row t in `scale` below, and must be in place before
        // row 0 reads H.
        const double coef = dt[h] * (1 - sig[h]);
        for (int p = 0; p < 64; ++p)
          for (int n = 0; n < 128; ++n) H[p * 128 + n] += coef * double(in->v[pr * 64 + p]) * in->k[pr * 128 + n];
      }
      std::vector<double> gate(L * 64);
      for (std::int64_t t = 0; t < L; ++t) {
        // Copied before row t changes H. For L ≤ 64 this happens at row 0, so the copy is the
        // starting state with the input k and v already folded in.
        if (t == last_chunk_start) std::copy(H.begin(), H.end(), ref.h_entering_last_chunk.begin() + pr * 8192);
        const double d = dt[t * nh + h], adt = d * rate[t * nh + h];
        double q[128], k[128], qk = 0;
        for (int n = 0; n < 128; ++n) {
          q[n] = cn[t * 128 + n] + w.C_bias[h * 128 + n];
          k[n] = bn[t * 128 + n] + w.B_bias[h * 128 + n];
          // The product is taken on the unrotated pair. Turning q and k by the same angle would
          // leave it unchanged up to rounding.
          qk += q[n] * k[n];
        }
        // 32 angles turn the first 64 entries as pairs (2a, 2a + 1). Entries 64 to 127 stay as
        // they are.
        for (int a = 0; a < 32; ++a) {
          double& th = theta[a];
          th += std::tanh(proj[t * W + c_an + a]) * kPi * d;
          // Wraps into one turn from 0 to 2π. An angle of −0.5 has floor −1 and becomes about
          // 5.783.
          th -= std::floor(th / (2 * kPi)) * 2 * kPi;
          const double c = std::cos(th), s = std::sin(th);
          // Both lanes are saved first, since the second assignment of each pair still needs the
          // old value of the first lane.
          const double q0 = q[2 * a], q1 = q[2 * a + 1], k0 = k[2 * a], k1 = k[2 * a + 1];
          q[2 * a] = q0 * c - q1 * s, q[2 * a + 1] = q1 * c + q0 * s;
          k[2 * a] = k0 * c - k1 * s, k[2 * a + 1] = k1 * c + k0 * s;
        }
        const double gam = d * sig[t * nh + h];
        // A token's full weight is its own dt·σ plus dt·(1 − σ) of the row after it. The last row
        // has no successor yet, so hlast holds it with its own part only.
        const double scale = gam + (t + 1 < L ? dt[(t + 1) * nh + h] * (1 - sig[(t + 1) * nh + h]) : 0.0);
        const double e = std::exp(adt);
        const double* v = proj.data() + t * W + di + h * 64;
        for (int p = 0; p < 64; ++p) {
          double acc = 0;
          for (int n = 0; n < 128; ++n) acc += q[n] * H[p * 128 + n];
          // The output reads H as it was before this token, decayed by one step. The token's own
          // contribution comes through qk · gam, not through `scale`, so the output does not
          // depend on the next row.
          const double yv = e * acc + (w.D[h] + qk * gam) * v[p];
          gate[t * 64 + p] = yv * silu(proj[t * W + h * 64 + p]);
          // Must follow the read of H above; updating first would count the token twice in its own
          // output.
          for (int n = 0; n < 128; ++n) H[p * 128 + n] = e * H[p * 128 + n] + v[p] * k[n] * scale;
        }
        if (t == L - 1) {
          for (int n = 0; n < 128; ++n) ref.k_last[pr * 128 + n] = k[n];
          for (int p = 0; p < 64; ++p) ref.v_last[pr * 64 + p] = v[p];
        }
      }
      std::copy(H.begin(), H.end(), ref.hlast.begin() + pr * 8192);
      std::copy(theta.begin(), theta.end(), ref.thl.begin() + pr * 32);
      // Each head adds its 64 columns of the output projection, so y is complete only after the
      // loop over heads.
      for (std::int64_t t = 0; t < L; ++t)
        for (std::int64_t j = 0; j < dm; ++j) {
          double a = 0;
          for (int p = 0; p < 64; ++p) a += gate[t * 64 + p] * w.out_proj_weight[j * di + h * 64 + p];
          ref.y[(b * L + t) * dm + j] += a;
        }
    }
    // The residual is added outside the head loop, so x enters once and not once per head.
    for (std::int64_t i = b * L * dm; i < (b + 1) * L * dm; ++i) ref.y[i] += x[i];
  }
  return ref;
}

// Angles compare on the circle: 0 and 2π are the same rotation.
double angle_gap(const std::vector<float>& got, const std::vector<double>& want) {
  double worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = std::fabs(double(got[i]) - want[i]);
    worst = std::max(worst, std::min(d, 2 * kPi - d) / (2 * kPi));
  }
  return worst;
}

// Cuts rows t0 up to but not including t1 out of each sequence and packs them again as B shorter
// sequences, the layout a call of length t1 − t0 takes.
std::vector<float> rows_of(const std::vector<float>& v, std::int64_t B, std::int64_t L, std::int64_t d, std::int64_t t0,
                           std::int64_t t1) {
  std::vector<float> out;
  for (std::int64_t b = 0; b < B; ++b) out.insert(out.end(), v.begin() + (b * L + t0) * d, v.begin() + (b * L + t1) * d);
  return out;
}

Mamba3State fresh_state(std::int64_t B, const Mamba3Dims& d, const Inputs* in) {
  Mamba3State st(B, d);
  if (in) st.set_input_states(in->theta, in->h, in->k, in->v);
  return st;
}

}  // namespace

TEST(Mamba3, AgreesWithAStepRecurrenceInBinary64) {
  const std::int64_t B = 2;
  double gy = 0, ghl = 0, gh = 0, gk = 0, gv = 0, gth = 0;
  for (std::int64_t dm : {64, 128}) {
    const Mamba3Weights w = mamba3_weights(dm, static_cast<unsigned>(dm));
    const Inputs in = make_inputs(B, w.dims, 3);
    // The lengths sit on both sides of the chunk size: a single row, one short of a chunk, exactly
    // one, one over, and three full chunks with 8 rows left.
    for (std::int64_t L : {1, 63, 64, 65, 200}) {
      std::mt19937 g(static_cast<unsigned>(L));
      const std::vector<float> x = rnd(g, B * L * dm, -1.0f, 1.0f);
      for (bool pending : {false, true}) {
        Mamba3State st = fresh_state(B, w.dims, pending ? &in : nullptr);
        const Mamba3Stages s = mamba3_block_oracle(w, x, B, L, st);
        const Ref ref = reference(w, x, B, L, pending ? &in : nullptr);
        gy = std::max(gy, row_gap(s.y.data(), ref.y.data(), B * L * dm, dm));
        // A state row is one head's 64 × 128 block: a row of 128 shares one value factor, whose
        // float32 rounding alone can be large beside a tiny value.
        ghl = std::max(ghl, row_gap(s.hlast.data(), ref.hlast.data(), B * w.dims.nheads * 8192, 8192));
        // The state kept for the next call excludes the open chunk. For L = 65 it covers rows 0 to
        // 63 while hlast covers row 64 as well.
        gh = std::max(gh, row_gap(st.h.data(), ref.h_entering_last_chunk.data(), B * w.dims.nheads * 8192, 8192));
        gk = std::max(gk, row_gap(s.k_last.data(), ref.k_last.data(), B * w.dims.nheads * 128, 128));
        gv = std::max(gv, row_gap(s.v_last.data(), ref.v_last.data(), B * w.dims.nheads * 64, 64));
        gth = std::max(gth, angle_gap(s.thl, ref.thl));
        EXPECT_TRUE(same_bits(s.thl, st.theta));
        EXPECT_TRUE(same_bits(s.h_after, st.h));
        // The open chunk holds 1 to 64 rows and is never empty after a call: L = 64 leaves 64, L =
        // 65 leaves 1 and L = 200 leaves 8.
        EXPECT_EQ(st.buf_len, L - (L - 1) / 64 * 64);
      }
    }
  }
  // Each figure is the worst over both widths, the five lengths and both kinds of start.
  for (double gap : {gy, ghl, gh, gk, gv, gth}) EXPECT_LT(gap, 1e-4);
  std::printf("largest relative gaps: y %.3g, hlast %.3g, h %.3g, k_last %.3g, v_last %.3g, theta %.3g\n", gy, ghl, gh,
              gk, gv, gth);
}

// The sequence is run once in a single call and then again in pieces from an equal starting state.
// Outputs and carried state must match bit for bit, so a row's output may not depend on later rows
// or on where a call ends.
TEST(Mamba3, SplitCallsCarryTheSameBits) {
  const std::int64_t dm = 64, B = 2, total = 137;
  const Mamba3Weights w = mamba3_weights(dm, 7);
  const Inputs in = make_inputs(B, w.dims, 8);
  std::mt19937 g(9);
  const std::vector<float> x = rnd(g, B * total * dm, -1.0f, 1.0f);
  Mamba3State whole = fresh_state(B, w.dims, &in);
  const Mamba3Stages all = mamba3_block_oracle(w, x, B, total, whole);
  const std::int64_t nh = w.dims.nheads, live = whole.buf_len;
  ASSERT_EQ(live, 137 - 128);
  for (const char* how : {"100+37", "token by token"}) {
    Mamba3State st = fresh_state(B, w.dims, &in);
    // After 100 rows the open chunk has 36. The second call works on 36 + 37 = 73 rows, closes a
    // chunk part-way and leaves 9, the same as the single call. The other case crosses both chunk
    // edges one token at a time.
    const std::vector<std::int64_t> calls = std::string(how) == "100+37" ? std::vector<std::int64_t>{100, 37}
                                                                          : std::vector<std::int64_t>(total, 1);
    std::int64_t t0 = 0;
    for (std::int64_t L : calls) {
      const Mamba3Stages s = mamba3_block_oracle(w, rows_of(x, B, total, dm, t0, t0 + L), B, L, st);
      EXPECT_TRUE(same_bits(s.y, rows_of(all.y, B, total, dm, t0, t0 + L))) << how << " rows from " << t0;
      t0 += L;
    }
    EXPECT_EQ(st.buf_len, live) << how;
    EXPECT_TRUE(same_bits(st.theta, whole.theta)) << how;
    EXPECT_TRUE(same_bits(st.h, whole.h)) << how;
    EXPECT_FALSE(st.pending);
    for (std::int64_t b = 0; b < B; ++b) {
      // Each sequence owns 64 buffer rows of the given width, and only the first `live` are
      // compared. What lies past them is not part of the carried sequence, so it may differ
      // between the ways of splitting.
      auto live_rows = [&](const std::vector<float>& a, const std::vector<float>& c, std::int64_t width) {
        return std::memcmp(a.data() + b * 64 * width, c.data() + b * 64 * width, live * width * 4) == 0;
      };
      EXPECT_TRUE(live_rows(st.buf_qrot, whole.buf_qrot, nh * 128) && live_rows(st.buf_krot, whole.buf_krot, nh * 128) &&
                  live_rows(st.buf_v, whole.buf_v, nh * 64) && live_rows(st.buf_dt, whole.buf_dt, nh) &&
                  live_rows(st.buf_sig, whole.buf_sig, nh) && live_rows(st.buf_adt, whole.buf_adt, nh))
          << how;
    }
  }
}

TEST(Mamba3, OpenChunkEdges) {
  const std::int64_t dm = 64;
  const Mamba3Weights w = mamba3_weights(dm, 11);
  const std::int64_t nh = w.dims.nheads;
  std::mt19937 g(12);
  const std::vector<float> x = rnd(g, 130 * dm, -1.0f, 1.0f);
  // Feeds rows t0 to t0 + L of the single sequence. Consecutive ranges on one state continue that
  // sequence.
  auto feed = [&](Mamba3State& st, std::int64_t t0, std::int64_t L) {
    return mamba3_block_oracle(w, std::vector<float>(x.begin() + t0 * dm, x.begin() + (t0 + L) * dm), 1, L, st);
  };
  {  // fresh, one token: h untouched, hlast holds the token
    Mamba3State st(1, w.dims);
    const Mamba3Stages s = feed(st, 0, 1);
    EXPECT_EQ(s.t_work, 1);
    EXPECT_EQ(s.nc, 1);
    EXPECT_EQ(st.buf_len, 1);
    for (float v : st.h) ASSERT_EQ(v, 0.0f);
    bool moved = false;
    for (float v : s.hlast) moved |= v != 0.0f;
    EXPECT_TRUE(moved);
    // Pair 31 rotates, pair 32 is stored as the biased query.
    for (std::int64_t h = 0; h < nh; ++h) {
      // Each operand and the sum are flushed as separate steps, because the comparison is on bits
      // and a subnormal kept anywhere would show.
      const float qa = flush(flush(s.bcc[64]) + flush(w.C_bias[h * 128 + 64]));
      EXPECT_EQ(bits(s.rotq_out[h * 128 + 64]), bits(qa));
      const float q62 = flush(flush(s.bcc[62]) + flush(w.C_bias[h * 128 + 62]));
      EXPECT_NE(bits(s.rotq_out[h * 128 + 62]), bits(q62));
    }
  }
  {  // a full open chunk and one token: T = 65, two chunks, one row left
    Mamba3State st(1, w.dims);
    feed(st, 0, 64);
    // A full chunk stays open. It is folded into h only once a later token arrives, and row 63's
    // full weight includes that token's dt·(1 − σ).
    EXPECT_EQ(st.buf_len, 64);
    const Mamba3Stages s = feed(st, 64, 1);
    EXPECT_EQ(s.t_work, 65);
    EXPECT_EQ(s.nc, 2);
    EXPECT_EQ(st.buf_len, 1);
    // The skipped nh · 8192 values are the state entering the first chunk. The remainder, the
    // state entering the second, is what the call stores as h.
    EXPECT_TRUE(same_bits(std::vector<float>(s.pass.begin() + nh * 8192, s.pass.end()), st.h));
  }
  {  // T = 128: the buffers keep a full chunk
    Mamba3State st(1, w.dims);
    const Mamba3Stages s = feed(st, 0, 128);
    EXPECT_EQ(s.nc, 2);
    EXPECT_EQ(st.buf_len, 64);
  }
  {  // q0 = 63, L = 1: the new token is the last work row, its scale is its own dt·σ
    Mamba3State st(1, w.dims);
    feed(st, 0, 63);
    const Mamba3Stages s = feed(st, 63, 1);
    // q0 is the number of open rows carried in, so the new token lands in work row 63.
    EXPECT_EQ(s.q0, 63);
    for (std::int64_t h = 0; h < nh; ++h)
      EXPECT_EQ(bits(s.scl_new[h]), bits(flush(flush(s.dtout[h]) * flush(s.tsig[h]))));
  }
  {  // pending input states fold once and are cleared
    const Inputs in = make_inputs(1, w.dims, 13);
    Mamba3State st = fresh_state(1, w.dims, &in);
    feed(st, 0, 2);
    EXPECT_FALSE(st.pending);
    for (float v : st.input_states_k) ASSERT_EQ(v, 0.0f);
    for (float v : st.input_states_v) ASSERT_EQ(v, 0.0f);
  }
}

TEST(Mamba3, RowRules) {
  const float cap = std::bit_cast<float>(0xb8d1b717u);
  // A raw value and the exact bits of its rate. −9999 gives −1/10000, right at the limit, and
  // −20000 lies beyond it, yet both must give the same bits. NaN must come out as one fixed bit
  // pattern.
  struct Rate {
    float a;
    std::uint32_t want;
  } rates[] = {{0.0f, bits(-1.0f)},      {-9999.0f, bits(cap)}, {-20000.0f, bits(cap)}, {3.0f, bits(-4.0f)},
               {NAN, 0x7fc00000u},       {INFINITY, bits(-INFINITY)}, {-1.0f, bits(-0.5f)}};
  for (const Rate& r : rates) EXPECT_EQ(bits(mamba3_decay_rate(r.a)), r.want) << r.a;

  // The sine and cosine steps written out, swept over [0, 2π].
  auto steps = [](float th, float& s, float& c) {
    const float a = std::fabs(th);
    std::int64_t j = static_cast<std::int64_t>(std::floor(a * std::bit_cast<float>(0x3fa2f983u)));
    // An odd j moves up to the next even one, so the remainder r can fall on either side of zero
    // and stays small enough for the short polynomials.
    if (j & 1) ++j;
    const float y = static_cast<float>(j);
    const int o = static_cast<int>(j & 7), o2 = o % 4;
    // Subtracts y times a constant split into three parts, largest first, with one rounding per
    // fma. Folding the parts into one product would change the last bits of r.
    const float r = std::fma(y, std::bit_cast<float>(0xb3222169u),
                             std::fma(y, std::bit_cast<float>(0xb97da000u), std::fma(y, std::bit_cast<float>(0xbf490000u), a)));
    const float z = r * r;
    const float ps = std::fma(r * z, std::fma(z, std::fma(z, -0.000195152956f, 0.00833216123f), -0.166666552f), r);
    const float pc = std::fma(z * z, std::fma(z, std::fma(z, 2.44331568e-5f, -0.00138873165f), 0.0416666456f),
                              std::fma(z, -0.5f, 1.0f));
    // Since j is even, o is 0, 2, 4 or 6 and o2 is 0 or 2; o2 = 2 swaps the two polynomials. With
    // o = 4, half a turn, nothing swaps and both results change sign for a positive angle.
    const bool first = o2 == 0 || o2 == 3;
    s = first ? ps : pc;
    c = first ? pc : ps;
    if ((th < 0) != (o >= 4)) s = -s;
    if ((o >= 4) != (o2 >= 2)) c = -c;
    s = flush(s);
    c = flush(c);
  };
  const float two_pi = std::bit_cast<float>(0x40c90fdbu);
  int mismatches = 0;
  for (int i = 0; i <= 400000; ++i) {
    const float th = i == 400000 ? two_pi : two_pi * (static_cast<float>(i) / 400000.0f);
    float s, c, ws, wc;
    mamba3_sincos(th, s, c);
    steps(th, ws, wc);
    // Counts differing angles, so a fault shows as one number rather than thousands of failures.
    mismatches += bits(s) != bits(ws) || bits(c) != bits(wc);
  }
  EXPECT_EQ(mismatches, 0);
  float s, c;
  mamba3_sincos(INFINITY, s, c);
  EXPECT_TRUE(std::isnan(s) && std::isnan(c));

  // Inter-chunk blocking: explicit values round down to a power of two ≤ 8; others use the workers.
  struct Blocks {
    const char* env;
    const char* workers;
    std::int64_t want;
  } blocks[] = {{"5", "1", 4}, {"100", "1", 8}, {"1", "64", 1}, {"2", "64", 2}, {"-1", "8", 4},
                {"x", "7", 1}, {"0", "8", 4},   {"0", "64", 8}};
  for (const Blocks& b : blocks) {
    setenv("DERUZO_M3_INTER_PBLOCKS", b.env, 1);
    setenv("DERUZO_CPU_THREADS", b.workers, 1);
    // The variables change on each pass within one process, so this holds only if they are read at
    // each call and not cached.
    EXPECT_EQ(mamba3_inter_pblocks(1, 2), b.want) << b.env << " " << b.workers;
  }
  unsetenv("DERUZO_M3_INTER_PBLOCKS");
  unsetenv("DERUZO_CPU_THREADS");
}

// A refused call must name the first bad value in a fixed order of checks and change nothing, so
// the caller can go on with the same state.
TEST(Mamba3, RefusalsLeaveTheStateAsItWas) {
  const std::int64_t dm = 64;
  const Mamba3Weights w0 = mamba3_weights(dm, 17);
  const Inputs in = make_inputs(1, w0.dims, 18);
  std::mt19937 g(19);
  {
    Mamba3State st(1, w0.dims);
    EXPECT_EQ(refusal_of([&] { st.set_input_states(in.theta, std::vector<float>(8191), in.k, in.v); }),
              "Mamba3State.set_input_states: theta/h size mismatch");
    EXPECT_EQ(refusal_of([&] { st.set_input_states(in.theta, in.h, in.k, std::vector<float>(63)); }),
              "Mamba3State.set_input_states: k/v size mismatch");
    EXPECT_FALSE(st.pending);
    // Three accepted rows leave buf_len at 3, which makes the same well-sized inputs refusable in
    // the next call.
    mamba3_block_oracle(w0, rnd(g, 3 * dm, -1.0f, 1.0f), 1, 3, st);
    EXPECT_EQ(refusal_of([&] { st.set_input_states(in.theta, in.h, in.k, in.v); }),
              "Mamba3State.set_input_states: the state is mid-sequence (buf_len = 3); Input_States only has upstream "
              "meaning on a fresh state");
    for (float v : st.input_states_k) ASSERT_EQ(v, 0.0f);
  }
  const std::string nan_tail = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)";
  using Spoil = std::function<void(Mamba3Weights&, std::vector<float>&, Mamba3State&)>;
  // `spoil` damages one good set-up, and an empty `want` means the call must succeed. The cases
  // fix the order: x before weights and state, C_bias before out_proj_weight, theta before the
  // buffers. Buffer rows are checked even when not live (row 63, head 1 is index 127), but input
  // states only while pending.
  struct Case {
    const char* what;
    bool pending;
    Spoil spoil;
    std::string want;
  } cases[] = {
      {"x first", true, [](auto& w, auto& x, auto& s) { x[5] = NAN; w.D[0] = NAN; s.input_states_k[0] = NAN; },
       "mamba: NaN in x at flat index 5" + nan_tail},
      {"x short", false, [](auto&, auto& x, auto&) { x.pop_back(); },
       "mamba3_block_oracle: 127 input values for B = 1, l = 2, d_model = 64"},
      {"weights in order", false, [](auto& w, auto&, auto&) { w.C_bias[4] = INFINITY; w.out_proj_weight[0] = NAN; },
       "mamba: infinity in C_bias at flat index 4 REFUSED (row 39)"},
      {"state before buffers", false, [](auto&, auto&, auto& s) { s.theta[2] = -INFINITY; s.buf_adt[1] = NAN; },
       "mamba: infinity in state.theta at flat index 2 REFUSED (row 39)"},
      {"stale buffer row", false, [](auto&, auto&, auto& s) { s.buf_sig[63 * 2 + 1] = NAN; },
       "mamba: NaN in state.buf_sig at flat index 127" + nan_tail},
      {"input states while pending", true, [](auto&, auto&, auto& s) { s.input_states_v[9] = INFINITY; },
       "mamba: infinity in input_states.v at flat index 9 REFUSED (row 39)"},
      {"input states not pending", false, [](auto&, auto&, auto& s) { s.input_states_v[9] = INFINITY; }, ""},
  };
  for (const Case& c : cases) {
    Mamba3Weights w = w0;
    std::vector<float> x = rnd(g, 2 * dm, -1.0f, 1.0f);
    Mamba3State st = fresh_state(1, w.dims, c.pending ? &in : nullptr);
    c.spoil(w, x, st);
    // Taken after the spoiling, so it holds the bad values too. The comparisons below go by bits
    // because a NaN never equals itself.
    const Mamba3State before = st;
    EXPECT_EQ(refusal_of([&] { mamba3_block_oracle(w, x, 1, 2, st); }), c.want) << c.what;
    // An accepted call advances the state, so there is nothing unchanged to compare.
    if (c.want.empty()) continue;
    EXPECT_EQ(st.buf_len, before.buf_len);
    EXPECT_EQ(st.pending, before.pending);
    EXPECT_TRUE(same_bits(st.theta, before.theta) && same_bits(st.h, before.h) &&
                same_bits(st.buf_qrot, before.buf_qrot) && same_bits(st.input_states_k, before.input_states_k))
        << c.what;
  }
}

TEST(Mamba3, SameBitsForEveryWorkerCountAndBlocking) {
  const std::int64_t dm = 64, B = 2, L = 200;
  const Mamba3Weights w = mamba3_weights(dm, 23);
  const Inputs in = make_inputs(B, w.dims, 24);
  std::mt19937 g(25);
  const std::vector<float> x = rnd(g, B * L * dm, -1.0f, 1.0f);
  std::vector<std::vector<float>> first;
  auto check = [&](const std::string& label) {
    Mamba3State st = fresh_state(B, w.dims, &in);
    const Mamba3Stages s = mamba3_block_oracle(w, x, B, L, st);
    const std::vector<std::vector<float>> got = {s.pass, s.hlast, st.h, s.y, s.ang, s.segl};
    // The first run becomes the yardstick for all later ones, across both the worker sweep and the
    // blocking sweep. The list number in a failure is the position in `got`.
    if (first.empty()) first = got;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_bits(got[i], first[i])) << label << " list " << i;
  };
  test_support::for_each_worker_count([&](const std::string& workers) { check("workers " + workers); });
  // The worker count is fixed for this sweep, so the values that fall back to it, −1 and x, do so
  // from a known number.
  setenv("DERUZO_CPU_THREADS", "16", 1);
  for (const char* v : {"1", "2", "4", "8", "5", "100", "-1", "x"}) {
    setenv("DERUZO_M3_INTER_PBLOCKS", v, 1);
    check(std::string("blocks ") + v);
  }
  unsetenv("DERUZO_M3_INTER_PBLOCKS");
  unsetenv("DERUZO_CPU_THREADS");
}

TEST(Mamba3, StageTimingLines) {
  const Mamba3Weights w = mamba3_weights(64, 29);
  std::mt19937 g(30);
  const std::vector<float> x = rnd(g, 2 * 64, -1.0f, 1.0f);
  // The order matters: line i of the output must belong to label i.
  const char* labels[] = {"m3.norm",         "m3.in_proj",     "m3.a_dt",     "m3.bc_norm",        "m3.working_seq",
                          "m3.adt_sigma",    "m3.gamma_scale", "m3.angle",    "m3.rotation",       "m3.qkdot",
                          "m3.kscale",       "m3.cumsum",      "m3.decay",    "m3.pending",        "m3.inter_chunk",
                          "m3.chunk_attention", "m3.reports_buffer", "m3.out_proj", "m3.residual"};
  // An empty value must act like an unset one. The cast gives the null the same type as the two
  // literals, without which the list's element type could not be deduced.
  for (const char* env : {"1", "", static_cast<const char*>(nullptr)}) {
    if (env) setenv("DERUZO_HOST_BLOCK_TIMING", env, 1);
    else unsetenv("DERUZO_HOST_BLOCK_TIMING");
    Mamba3State st(1, w.dims);
    testing::internal::CaptureStdout();
    mamba3_block_oracle(w, x, 1, 2, st);
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> got;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    if (env && *env) {
      // Stops here on a wrong count, so the indexing below stays in range.
      ASSERT_EQ(got.size(), 19u);
      // A prefix test: rfind from position 0 can match only at the start. The space after the
      // label rules out a longer stage name, and the measured time that follows is not compared.
      for (int i = 0; i < 19; ++i) EXPECT_EQ(got[i].rfind(std::string("timing hblk.") + labels[i] + " ", 0), 0u) << got[i];
    } else {
      EXPECT_TRUE(got.empty()) << (env ? "empty" : "unset");
    }
  }
  unsetenv("DERUZO_HOST_BLOCK_TIMING");
}
