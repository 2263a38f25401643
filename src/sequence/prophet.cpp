/*
 * Fits a trend-plus-seasonality model to time series and evaluates it, one op index per call. Data
 * runs through four stages: prep turns days into scaled times and period fractions, features
 * expands the fractions into design rows, fit minimises a penalised objective by L-BFGS, and
 * predict evaluates the stored parameters. Predict needs the params and info that fit writes, and
 * both must agree on parameter order and trend formula. Sums run in a fixed order because float
 * addition is not associative, so regrouping them would change result bits.
 */
#include "sequence/prophet.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "common/flush.hpp"

namespace deruzo::sequence::prophet {

namespace {

namespace sf = checks::soft_f64;
using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr u64 kSign = 0x8000000000000000ull;
constexpr u64 kFrac = 0x000FFFFFFFFFFFFFull;
constexpr u64 kHidden = 0x0010000000000000ull;
constexpr u64 kOneF64 = 0x3FF0000000000000ull;

// Doubles arrive as pairs of floats, so element i starts at word 2 * i. The bytes are copied
// because a float array need not have the alignment a 64-bit load requires.
inline u64 read_f64(const float* words, i64 i) {
  u64 v;
  std::memcpy(&v, words + 2 * i, sizeof v);
  return v;
}

inline float qnan() { return std::bit_cast<float>(0x7FC00000u); }

inline float fl(i64 v) { return static_cast<float>(v); }

// Fixed-order sum over 32 lanes: term j joins lane j mod 32, the lanes fold by halving.
template <class Step>
float sum32(i64 n, Step step) {
  // Unused lanes stay zero, so n = 0 yields 0 and a short input folds correctly. With n = 33,
  // terms 0 and 32 share lane 0 and the others have a lane each.
  float acc[32] = {};
  for (i64 j = 0; j < n; ++j) acc[j & 31] = flush(step(acc[j & 31], j));
  for (int w = 16; w >= 1; w /= 2)
    for (int l = 0; l < w; ++l) acc[l] = flush(acc[l] + acc[l + w]);
  return acc[0];
}

inline float dot32(const float* a, const float* b, i64 n) {
  return sum32(n, [&](float acc, i64 j) { return std::fma(a[j], b[j], acc); });
}

// What one series' fit reads and where its vectors live.
struct Fit {
  // P = S + C + 3 is the parameter count. The vector is laid out as slope, offset, S slope
  // changes, log noise scale, then C feature weights.
  i64 N, C, S, P;
  bool mult;
  float tau;
  const float* t;
  const float* X;
  const float* cps;
  const float* prior;
  const float* ys;
};

// Gradient entries per row pass: the data sums of at most this many entries are kept at once.
constexpr i64 kBlock = 128;

// Objective at x; the gradient goes to g. One row pass per block of 128 entries (the last
// entry, P, is the residual sum of squares), each entry a 256-row sum.
float objective(const Fit& F, const float* x, float* g) {
  const i64 S = F.S, C = F.C, P = F.P;
  const float k = x[0], m = x[1], theta = x[S + 2];
  const float* delta = x + 2;
  const float* beta = x + S + 3;
  // The noise scale is optimised as its logarithm, which keeps sigma from going negative without
  // constraining the search.
  const float sigma = flush(checks::numerics::portable_expf(theta));
  const float s2 = flush(sigma * sigma);
  float ssr = 0.0f;
  for (i64 b0 = 0; b0 <= P; b0 += kBlock) {
    // The range is inclusive of P, so P = 130 gives blocks 0..127 and 128..130. Each block rereads
    // all the rows, trading repeated work for a bounded accumulator.
    const i64 b1 = b0 + kBlock < P + 1 ? b0 + kBlock : P + 1;
    const i64 nb = b1 - b0;
    // This takes 256 * 128 * 4 bytes, or 128 KiB, of stack; raising kBlock raises it in
    // proportion.
    float acc[256][kBlock];
    for (auto& row : acc)
      for (i64 e = 0; e < nb; ++e) row[e] = 0.0f;
    for (i64 i = 0; i < F.N; ++i) {
      const float ti = flush(F.t[i]);
      float trend = flush(std::fma(k, ti, m));
      for (i64 j = 0; j < S; ++j) {
        const float sj = flush(F.cps[j]);
        // The slope change acts on the distance past the changepoint, so its term is zero at ti ==
        // sj and the trend stays continuous there.
        if (ti >= sj) trend = flush(std::fma(delta[j], flush(ti - sj), trend));
      }
      float xb = 0.0f;
      const float* Xi = F.X + i * C;
      for (i64 c = 0; c < C; ++c) xb = flush(std::fma(flush(Xi[c]), beta[c], xb));
      // The multiplicative form is trend * (1 + xb), written as one fused operation.
      const float yhat = F.mult ? flush(std::fma(xb, trend, trend)) : flush(trend + xb);
      const float r = flush(F.ys[i] - yhat);
      // This is the derivative of r * r / (2 * s2) with respect to yhat; the entries below
      // multiply it by the derivative of yhat for each parameter.
      float e = flush(flush(-r) / s2);
      float eb = e;
      if (F.mult) {
        // By the product rule, weights see the residual term times trend, and trend parameters see
        // it times 1 + xb. eb must be taken before e is overwritten.
        eb = flush(trend * e);
        e = flush(flush(xb + 1.0f) * e);
      }
      float* row = acc[i & 255];
      auto A = [row, b0](i64 q) -> float& { return row[q - b0]; };  // entry q's accumulator
      if (b0 == 0) {
        A(0) = flush(std::fma(ti, e, A(0)));
        A(1) = flush(e + A(1));
      }
      const i64 d_end = S + 2 < b1 ? S + 2 : b1;
      // The bounds clip the slope-change entries to the current block. With S = 200 they are
      // entries 2..201, so block 0 handles 2..127 and block 1 handles 128..201.
      for (i64 q = b0 > 2 ? b0 : 2; q < d_end; ++q) {
        const float sj = flush(F.cps[q - 2]);
        if (ti >= sj) A(q) = flush(std::fma(e, flush(ti - sj), A(q)));
      }
      // Entry S + 2, the noise scale, has no data sum.
      const i64 c_end = P < b1 ? P : b1;
      for (i64 q = b0 > S + 3 ? b0 : S + 3; q < c_end; ++q) A(q) = flush(std::fma(eb, flush(Xi[q - S - 3]), A(q)));
      if (P < b1) A(P) = flush(std::fma(r, r, A(P)));
    }
    for (i64 q = b0; q < b1; ++q) {
      float total = 0.0f;
      // Rows fold in eight groups of 32 lanes, and the group totals are then added in order. Row
      // 300 lands in accumulator 44, which is group 1, lane 12.
      for (int grp = 0; grp < 8; ++grp) {
        float lane[32];
        for (int l = 0; l < 32; ++l) lane[l] = acc[32 * grp + l][q - b0];
        for (int w = 16; w >= 1; w /= 2)
          for (int l = 0; l < w; ++l) lane[l] = flush(lane[l] + lane[l + w]);
        total = flush(total + lane[0]);
      }
      if (q < P) {
        g[q] = total;
      } else {
        ssr = total;
      }
    }
  }
  const float nf = fl(F.N);
  // This is the derivative of ssr / (2 * s2) + N * theta + 2 * s2 by theta. It has to wait until
  // the last block has delivered ssr.
  const float g_theta = flush(flush(flush(4.0f * s2) + nf) - flush(ssr / s2));
  // Prior terms; the same pass finishes the gradient entries.
  const float psum = sum32(P, [&](float acc, i64 j) {
    const float xj = x[j];
    float p, o;
    if (j <= 1) {
      p = flush(xj / 25.0f);
      o = flush(flush(xj * xj) / 50.0f);
    } else if (j <= S + 1) {
      // The absolute-value penalty has no derivative at zero, so a slope change of exactly zero
      // gets a penalty gradient of 0.
      const float sg = xj > 0.0f ? 1.0f : (xj < 0.0f ? -1.0f : 0.0f);
      p = flush(sg / F.tau);
      o = flush(std::fabs(xj) / F.tau);
    } else if (j == S + 2) {
      // Replaces the zero total left by the data pass. The penalty on sigma is the 2 * s2 term in
      // the return value, so nothing is added to the sum here.
      g[j] = g_theta;
      return acc;
    } else {
      const float v = flush(F.prior[j - S - 3]);
      const float v2 = flush(v * v);
      p = flush(xj / v2);
      o = flush(flush(xj * xj) / flush(v2 * 2.0f));
    }
    g[j] = flush(g[j] + p);
    return acc + o;
  });
  const float two_s2 = flush(2.0f * s2);
  return flush(flush(ssr / two_s2) + flush(std::fma(nf, theta, flush(two_s2 + psum))));
}

}  // namespace

float sin32(float a) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(a);
  if (nonfinite(a)) return qnan();
  // Sine is odd, so the core works on the magnitude and the sign is put back from the sign bit,
  // which also distinguishes -0 from +0.
  const float v = checks::numerics::_cephes_sincosf_core(std::fabs(a), 1.0f, false);
  return (b >> 31) != 0 ? -v : v;
}

float cos32(float a) {
  if (nonfinite(a)) return qnan();
  return checks::numerics::_cephes_sincosf_core(std::fabs(a), 1.0f, true);
}

// Truncates to a whole number, so 3.9 gives 3. The cap at 2^40 also covers infinity and keeps the
// cast within the integer's range.
std::int64_t order_of(float v) {
  if (!(v >= 1.0f)) return 0;  // NaN, zeros, subnormals, negatives and fractions below one
  if (v >= 1099511627776.0f) return i64{1} << 40;
  return static_cast<i64>(v);
}

// Each order needs a sine and a cosine column, and H more columns follow: orders 10 and 3 with H =
// 2 give 2 * 13 + 2 = 28. Sums saturate at INT64_MAX instead of overflowing; H must not be
// negative.
std::int64_t design_columns(const float* orders, std::int64_t ns, std::int64_t H) {
  constexpr i64 kMax = INT64_MAX;
  i64 sum = 0;
  for (i64 s = 0; s < ns; ++s) {
    const i64 k = order_of(orders[s]);
    sum = sum > kMax - k ? kMax : sum + k;
  }
  const i64 twice = sum > kMax / 2 ? kMax : 2 * sum;
  return twice > kMax - H ? kMax : twice + H;
}

// Works on the bits of finite doubles and returns a remainder with the sign of x, without
// rounding. For 7 and 3 the significands are 1.75 and 1.5 with exponents one apart: 1.75 mod 1.5 =
// 0.25, one doubling gives 0.5, and renormalising yields 1.0.
std::uint64_t exact_remainder(std::uint64_t x, std::uint64_t y) {
  const u64 sign = x & kSign;
  const u64 ax = x & ~kSign, ay = y & ~kSign;
  if (ax < ay) return x;
  i64 ex = static_cast<i64>(ax >> 52), ey = static_cast<i64>(ay >> 52);
  u64 mx = ax & kFrac, my = ay & kFrac;
  // Subnormals have no hidden bit and share the scale of exponent field 1, so both cases fit the
  // same integer arithmetic.
  if (ex == 0) ex = 1; else mx |= kHidden;
  if (ey == 0) ey = 1; else my |= kHidden;
  // x = mx·2^ex', y = my·2^ey' on a common scale: reduce mx·2^(ex - ey) modulo my a bit at a time.
  u64 r = mx % my;
  // r stays below my, which is under 2^53, so the shift cannot overflow 64 bits.
  for (i64 e = ex; e > ey; --e) r = (r << 1) % my;
  if (r == 0) return sign;
  // Shifts the leading bit back to the hidden position, stopping at exponent 1, below which only a
  // subnormal can hold the value.
  while (r < kHidden && ey > 1) {
    r <<= 1;
    --ey;
  }
  if (r < kHidden) return sign | r;  // subnormal
  return sign | (static_cast<u64>(ey) << 52) | (r & kFrac);
}

F64Pieces split_f64(std::uint64_t bits) {
  return {static_cast<i64>(bits & 0xFFFF), static_cast<i64>((bits >> 16) & 0xFFFF),
          static_cast<i64>((bits >> 32) & 0xFFFF), static_cast<i64>((bits >> 48) & 0xFFFF)};
}

// The masks drop any higher bits, so a piece that was sign-extended on the way cannot spill into
// its neighbours.
std::uint64_t join_f64(std::int64_t p0, std::int64_t p1, std::int64_t p2, std::int64_t p3) {
  return (static_cast<u64>(p0) & 0xFFFF) | ((static_cast<u64>(p1) & 0xFFFF) << 16) |
         ((static_cast<u64>(p2) & 0xFFFF) << 32) | ((static_cast<u64>(p3) & 0xFFFF) << 48);
}

void op_prophet_prep(std::int64_t a, const ops::Args& args) {
  const auto rec = ops::slots_of<ProphetPrepSlots>(args);
  const i64 N = rec.i.n, ns = rec.i.seasons;
  // Each row owns one time slot plus one slot per season, with at least one season slot even when
  // there are none. For ns = 2, index 7 is row 2, slot 1, which writes frac[4].
  const i64 g = (ns > 1 ? ns : 1) + 1;
  const i64 v = a / g, p = a - v * g;
  if (v >= N) return;
  const float* days = rec.p.days;
  const u64 day = read_f64(days, v);
  if (p == 0) {
    const u64 start = join_f64(rec.i.start0, rec.i.start1, rec.i.start2, rec.i.start3);
    const u64 scale = join_f64(rec.i.scale0, rec.i.scale1, rec.i.scale2, rec.i.scale3);
    rec.p.t[v] = sf::sf64_to_f32(sf::sf64_div(sf::sf64_sub(day, start), scale));
    return;
  }
  if (ns == 0) {
    rec.p.frac[v] = 0.0f;
    return;
  }
  const i64 s = p - 1;
  const u64 period = read_f64(rec.p.periods, s);
  u64 r;
  // Infinities and NaNs are diverted because exact_remainder would treat their exponent field as
  // an ordinary one.
  if (nonfinite(std::bit_cast<double>(day))) {
    r = sf::kDefaultNaN;
  } else if (nonfinite(std::bit_cast<double>(period))) {
    r = day;  // |day| < infinity
  } else {
    r = exact_remainder(day, period);
  }
  u64 q = sf::sf64_div(r, period);
  // The remainder keeps the day's sign, so a negative day with a positive period gives a negative
  // quotient that needs adjusting. Negative zero has its sign bit set too, but is excluded.
  if ((q >> 63) != 0 && q != kSign) q = sf::_sub_mags(q, kOneF64, true);
  rec.p.frac[v * ns + s] = sf::sf64_to_f32(q);
}

void op_prophet_features(std::int64_t i, const ops::Args& args) {
  const auto rec = ops::slots_of<ProphetFeaturesSlots>(args);
  const i64 ns = rec.i.seasons, H = rec.i.holidays, C = rec.i.cols;
  const float* frac = rec.p.frac;
  const float* orders = rec.p.orders;
  const float* hol = rec.p.holidays;
  // A row holds sine and cosine pairs for k = 1..K, season by season, then the holiday values.
  // cols must equal that total, since it is the row stride.
  float* X = rec.p.x + i * C;
  i64 col = 0;
  for (i64 s = 0; s < ns; ++s) {
    const float x = flush(frac[i * ns + s]);
    const i64 K = order_of(flush(orders[s]));
    for (i64 k = 1; k <= K; ++k) {
      const float u = flush(fl(k) * 6.28318548f);
      const float angle = flush(x * u);
      X[col] = flush(sin32(angle));
      X[col + 1] = flush(cos32(angle));
      col += 2;
    }
  }
  for (i64 h = 0; h < H; ++h) X[col + h] = flush(hol[i * H + h]);
}

void op_prophet_fit(std::int64_t a, const ops::Args& args) {
  const auto rec = ops::slots_of<ProphetFitSlots>(args);
  Fit F{};
  F.N = rec.i.n;
  F.C = rec.i.cols;
  F.S = rec.i.changepoints;
  F.P = F.S + F.C + 3;
  F.mult = rec.i.mult != 0;
  F.tau = flush(rec.f.tau);
  F.t = rec.p.t;
  F.X = rec.p.x;
  F.cps = rec.p.cps;
  F.prior = rec.p.prior;
  const i64 N = F.N, P = F.P;
  const i64 limit = rec.i.limit < 0 ? 0 : rec.i.limit;
  const float* y = rec.p.y + a * N;
  // The slices below use N + 16 * P + 10 floats: ys, six vectors of P, two rings of 5 * P, and
  // five entries each for rho and alpha. work_per_series must be at least that.
  float* work = rec.p.work + a * rec.i.work_per_series;
  float* ys = work;
  float* x = ys + N;
  float* g = x + P;
  float* d = g + P;
  float* xn = d + P;
  float* gn = xn + P;
  float* q = gn + P;
  float* sring = q + P;
  float* yring = sring + 5 * P;
  float* rho = yring + 5 * P;
  float* alpha = rho + 5;
  F.ys = ys;

  // Start point: observations scaled by their largest magnitude, the line through the ends.
  float scale = 0.0f;
  for (i64 i = 0; i < N; ++i) {
    const float v = std::fabs(flush(y[i]));
    if (v > scale) scale = v;
  }
  // An all-zero series would otherwise divide zero by zero.
  if (scale == 0.0f) scale = 1.0f;
  for (i64 i = 0; i < N; ++i) ys[i] = flush(flush(y[i]) / scale);
  for (i64 j = 0; j < P; ++j) x[j] = 0.0f;
  const float t0 = flush(F.t[0]), tl = flush(F.t[N - 1]);
  float k = 0.0f;
  // Equal end times would make the divisor zero, so the slope stays 0. Scaled values 0.2 at t = 0
  // and 1.0 at t = 1 start with slope 0.8 and offset 0.2.
  if (!(tl == t0)) k = flush(flush(ys[N - 1] - ys[0]) / flush(tl - t0));
  x[0] = k;
  x[1] = flush(ys[0] - flush(t0 * k));

  float f = objective(F, x, g);
  i64 count = 0, h = 0, next = 0, small = 0;
  // C++ remainders of negative numbers are not positive, hence the second modulo. With next = 2
  // and age = 3, -2 becomes 3.
  auto slot = [&](i64 age) { return ((next - 1 - age) % 5 + 5) % 5; };  // age 0 = newest
  for (;;) {
    if (count == limit) break;
    // Two-loop recursion over the stored pairs.
    for (i64 j = 0; j < P; ++j) q[j] = g[j];
    // Runs from newest to oldest and saves each alpha; the second loop must go from oldest to
    // newest and reuse them.
    for (i64 age = 0; age < h; ++age) {
      const i64 sl = slot(age);
      const float* si = sring + sl * P;
      const float* yi = yring + sl * P;
      alpha[sl] = flush(rho[sl] * dot32(si, q, P));
      for (i64 j = 0; j < P; ++j) q[j] = flush(q[j] - flush(alpha[sl] * yi[j]));
    }
    float gamma = 1.0f;
    if (h == 0) {
      const float gn2 = checks::numerics::portable_sqrtf(dot32(g, g, P));
      // With no history the step is plain steepest descent, and a gradient longer than 1 is
      // shortened to about unit length.
      if (gn2 > 1.0f) gamma = flush(1.0f / gn2);
    } else {
      const i64 sl = slot(0);
      const float sy = dot32(sring + sl * P, yring + sl * P, P);
      const float yy = dot32(yring + sl * P, yring + sl * P, P);
      if (yy > 0.0f) gamma = flush(sy / yy);
    }
    for (i64 j = 0; j < P; ++j) q[j] = flush(gamma * q[j]);
    for (i64 age = h - 1; age >= 0; --age) {
      const i64 sl = slot(age);
      const float* si = sring + sl * P;
      const float* yi = yring + sl * P;
      const float b = flush(rho[sl] * dot32(yi, q, P));
      const float ab = flush(alpha[sl] - b);
      for (i64 j = 0; j < P; ++j) q[j] = flush(std::fma(ab, si[j], q[j]));
    }
    for (i64 j = 0; j < P; ++j) d[j] = -q[j];
    float W = dot32(g, d, P);
    // The negated test also catches NaN. A direction that does not descend drops the history and
    // falls back to the negative gradient.
    if (!(W < 0.0f)) {
      h = 0;
      for (i64 j = 0; j < P; ++j) d[j] = -g[j];
      W = -dot32(g, g, P);
    }
    // Backtracking line search with the sufficient-decrease test.
    float lambda = 1.0f, fn = 0.0f;
    bool accepted = false;
    for (int trial = 0; trial < 40; ++trial) {
      for (i64 j = 0; j < P; ++j) xn[j] = flush(std::fma(lambda, d[j], x[j]));
      fn = objective(F, xn, gn);
      // With f = 10, W = -4 and lambda = 1, fn must be at most 9.9996. A NaN fn fails the test and
      // halves the step like any other rejection.
      if (flush(std::fma(W, flush(lambda * 1e-4f), f)) >= fn) {
        accepted = true;
        break;
      }
      lambda = flush(lambda * 0.5f);
    }
    if (!accepted) {
      // The failed attempt counts as an iteration, while x and f keep the last accepted point.
      ++count;
      break;
    }
    float* sn = sring + next * P;
    float* yn = yring + next * P;
    for (i64 j = 0; j < P; ++j) {
      // Differences need the old x and g, so they are formed before the copy further down.
      sn[j] = flush(xn[j] - x[j]);
      yn[j] = flush(gn[j] - g[j]);
    }
    const float sy = dot32(sn, yn, P);
    // Requiring a clearly positive product keeps the reciprocal finite and its curvature positive.
    // Advancing next makes this pair age 0.
    if (sy > 1e-12f) {
      rho[next] = flush(1.0f / sy);
      next = (next + 1) % 5;
      h = h + 1 < 5 ? h + 1 : 5;
    }
    const float diff = flush(f - fn);
    ++count;
    for (i64 j = 0; j < P; ++j) {
      x[j] = xn[j];
      g[j] = gn[j];
    }
    float gmax = 0.0f;
    for (i64 j = 0; j < P; ++j) {
      const float v = std::fabs(flush(g[j]));
      if (v > gmax) gmax = v;
    }
    if (gmax < 1e-5f) {
      f = fn;
      break;
    }
    // The tolerance is relative to the larger of both objective values and at least 1e-7, so f
    // must not be replaced until it is computed.
    const float big = std::fabs(fn) > std::fabs(f) ? std::fabs(fn) : std::fabs(f);
    const float tol = flush((big > 1.0f ? big : 1.0f) * 1e-7f);
    f = fn;
    if (diff <= tol) {
      // Stops only after three small decreases in a row; a larger one resets the run.
      if (++small == 3) break;
    } else {
      small = 0;
    }
  }
  float* params = rec.p.params + a * P;
  for (i64 j = 0; j < P; ++j) params[j] = flush(x[j]);
  float* info = rec.p.info + 4 * a;
  // Predict multiplies by this scale to return to the units of y.
  info[0] = scale;
  info[1] = f;
  info[2] = fl(count);
  info[3] = 0.0f;
}

void op_prophet_predict(std::int64_t n, const ops::Args& args) {
  const auto rec = ops::slots_of<ProphetPredictSlots>(args);
  const i64 M = rec.i.times, C = rec.i.cols, S = rec.i.changepoints;
  const i64 P = S + C + 3;
  // Index n counts times within a series, so with M = 10, n = 23 is series 2, time 3.
  const i64 g = n / M, h = n - g * M;
  const float* x = rec.p.params + g * P;
  const float tau = flush(rec.p.t[h]);
  const float* cps = rec.p.cps;
  float trend = flush(std::fma(tau, flush(x[0]), flush(x[1])));
  for (i64 j = 0; j < S; ++j) {
    const float sj = flush(cps[j]);
    if (tau >= sj) trend = flush(std::fma(flush(tau - sj), flush(x[2 + j]), trend));
  }
  const float* Xh = rec.p.x + h * C;
  float xb = 0.0f;
  for (i64 c = 0; c < C; ++c) xb = flush(std::fma(flush(Xh[c]), flush(x[S + 3 + c]), xb));
  // The same combination as in the objective, or the fitted weights would not apply. In the
  // multiplicative case trend 0.5, xb 0.2 and scale 100 give yhat 60 and trend 50.
  const float yhat = rec.i.mult != 0 ? flush(std::fma(xb, trend, trend)) : flush(trend + xb);
  const float scale = flush(rec.p.info[4 * g]);
  rec.p.yhat[n] = flush(yhat * scale);
  rec.p.trend[n] = flush(trend * scale);
}

}  // namespace deruzo::sequence::prophet
