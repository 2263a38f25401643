/*
 * Implements the numbered steps of the mixture fit on a state buffer of float pairs (FF), so that
 * parameters keep more than float32 precision between iterations. bgmm_host_step unpacks sizes and
 * flags into a Ctx, whose helpers map component and matrix indices to buffer entries, and calls
 * one operation. Data flows from counts (op1) to means and covariances (op2), inverse Cholesky
 * factors (op3), expected log weights (op6), scoring constants and bound terms (op7), the float32
 * export (op8) and the convergence test (op9). Since each operation trusts the entries left by
 * earlier ones, callers must keep that order.
 */
#include "x_cluster/bgmm_device.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "cluster/host/host_cells.hpp"
#include "common/flush.hpp"

namespace deruzo::x_cluster::bgmm_device {

namespace fl = x_linear::fl;
using x_linear::fast_two_sum;
using x_linear::ff_add;
using x_linear::ff_add_f;
using x_linear::ff_div;
using x_linear::ff_mul;
using x_linear::ff_mul_f;
using x_linear::ff_scale;
using x_linear::ff_sqrt;
using x_linear::ff_sub;
using x_linear::ff_to_f32;
using x_linear::i64_to_f32;

namespace {

constexpr FF ffb(std::uint32_t hi, std::uint32_t lo) { return {std::bit_cast<float>(hi), std::bit_cast<float>(lo)}; }

constexpr FF kZero{0.0f, 0.0f};
constexpr FF kOne{1.0f, 0.0f};
constexpr FF kLn2 = ffb(0x3f317218u, 0xb102e308u);
constexpr FF kLn2Pi = ffb(0x3feb3f8eu, 0x33064bebu);
constexpr FF kHalfLn2Pi = ffb(0x3f6b3f8eu, 0x32864bebu);
constexpr FF kInv12 = ffb(0x3daaaaabu, 0xb12aaaabu);
// Bounds the argument shifts in digamma_ff and lgamma_ff, which a very negative argument would
// otherwise keep running.
constexpr int kShiftCap = 64;

FF neg(FF a) { return {-a.hi, -a.lo}; }
FF from_f(float f) { return {f, 0.0f}; }

}  // namespace

// Offsets count entries of two floats: header and priors, twelve K-sized regions, two sets of
// means, five blocks of K matrices. For K = 2 and d = 3, R0 = 22, M = 46, Q = 58 and the total is
// 148 entries, or 296 floats.
BgmmLayout bgmm_layout(std::int64_t K, std::int64_t d) {
  const std::int64_t r0 = 10 + d + d * d, m = r0 + 12 * K, q = m + 2 * K * d;
  return {K, d, r0, m, q, q + 5 * K * d * d};
}

// Splits x into m · 2^k with m near 1 and uses ln m = 2 · atanh((m − 1) / (m + 1)). Expects a
// positive, normal x. For x = 3, the scaled m = 1.5 is halved to 0.75 and k = 2, so s = −1/7 and
// the result is 1.38629 − 0.28768 = 1.09861.
FF ff_log(FF x) {
  static constexpr FF kCoef[12] = {
      ffb(0x3d321643u, 0xb05e9bd3u), ffb(0x3d430c31u, 0xb073cf3du), ffb(0x3d579436u, 0xafd79436u),
      ffb(0x3d70f0f1u, 0xaf70f0f1u), ffb(0x3d888889u, 0xb16eeeefu), ffb(0x3d9d89d9u, 0xb144ec4fu),
      ffb(0x3dba2e8cu, 0xb13a2e8cu), ffb(0x3de38e39u, 0xb0638e39u), ffb(0x3e124925u, 0xb1db6db7u),
      ffb(0x3e4ccccdu, 0xb14ccccdu), ffb(0x3eaaaaabu, 0xb22aaaabu), ffb(0x3f800000u, 0x00000000u)};
  const std::int64_t e = (std::bit_cast<std::uint32_t>(x.hi) >> 23) & 0xff;
  FF m;
  // With e = 254 the general formula would build the bit pattern 0, a zero factor.
  if (e == 254) {
    // 2^-127 is below the normal range: two exact steps instead.
    m = {fl::mul(fl::mul(x.hi, 0x1p-126f), 0.5f), fl::mul(fl::mul(x.lo, 0x1p-126f), 0.5f)};
  } else {
    const std::uint32_t bits = e == 0 ? 0x7f000000u : e == 255 ? 0xff800000u : static_cast<std::uint32_t>(254 - e) << 23;
    const float f = std::bit_cast<float>(bits);
    m = {fl::mul(x.hi, f), fl::mul(x.lo, f)};
  }
  std::int64_t k = e - 127;
  // Halving from about 1.41421 upwards centres m around 1, which keeps |s| below about 0.172 so
  // that the twelve-term series suffices.
  if (m.hi >= std::bit_cast<float>(0x3fb504f3u)) {
    m = {fl::mul(m.hi, 0.5f), fl::mul(m.lo, 0.5f)};
    k = e - 126;
  }
  const FF s = ff_div(ff_add_f(m, -1.0f), ff_add_f(m, 1.0f));
  const FF t = ff_add(s, s);
  const FF s2 = ff_mul(s, s);
  FF p = kCoef[0];
  // Horner evaluation in s², from the highest power down to the constant term 1.
  for (int i = 1; i < 12; ++i) p = ff_add(kCoef[i], ff_mul(s2, p));
  return ff_add(ff_mul_f(kLn2, static_cast<float>(k)), ff_mul(t, p));
}

// Raises the argument with ψ(x) = ψ(x + 1) − 1/x until it reaches 6, then applies the asymptotic
// series. For x = 1, five steps give a = −2.28333 and y = 6; the series adds about 1.70612, for
// −0.57722. A NaN argument fails the loop test and passes through.
FF digamma_ff(FF x) {
  static constexpr FF kC[4] = {ffb(0x3b888889u, 0xaf6eeeefu), ffb(0x3b820821u, 0xaf7befbfu),
                               ffb(0x3c088889u, 0xafeeeeefu), kInv12};
  FF y{flush(x.hi), flush(x.lo)};
  FF a = kZero;
  for (int steps = 0; y.hi < 6.0f && steps < kShiftCap; ++steps) {
    a = ff_sub(a, ff_div(kOne, y));
    y = ff_add_f(y, 1.0f);
  }
  const FF t = ff_div(kOne, y);
  const FF t2 = ff_mul(t, t);
  FF p = ffb(0x3bf83e10u, 0xaf783e10u);
  for (const FF& c : kC) p = ff_sub(c, ff_mul(t2, p));
  const FF s = ff_mul(t2, p);
  const FF l = ff_log(y);
  const FF h = ff_scale(t, 0.5f);
  return ff_sub(ff_sub(ff_add(a, l), h), s);
}

// Shifts the argument up to at least 7 and applies Stirling's series there. The skipped factors
// are multiplied into m, so one logarithm undoes all the shifts. For x = 1, m = 1 · 2 · … · 6 =
// 720 and y = 7, and ln Γ(7) − ln 720 = 0. Meant for positive arguments, since ln m needs a
// positive product.
FF lgamma_ff(FF x) {
  static constexpr FF kC[3] = {ffb(0x3a500d01u, 0xad3fcbfdu), ffb(0x3b360b61u, 0xae93e93fu), kInv12};
  FF y{flush(x.hi), flush(x.lo)};
  FF m = kOne;
  for (int steps = 0; y.hi < 7.0f && steps < kShiftCap; ++steps) {
    m = ff_mul(m, y);
    y = ff_add_f(y, 1.0f);
  }
  const FF t = ff_div(kOne, y);
  const FF w = ff_add_f(y, -0.5f);
  const FF t2 = ff_mul(t, t);
  FF p = ffb(0x3a1c09c1u, 0xadc7ec7fu);
  for (const FF& c : kC) p = ff_sub(c, ff_mul(t2, p));
  const FF s = ff_mul(t, p);
  const FF l = ff_log(y);
  FF r = ff_mul(w, l);
  r = ff_sub(r, y);
  r = ff_add(r, kHalfLn2Pi);
  r = ff_add(r, s);
  return ff_sub(r, ff_log(m));
}

namespace {

// The state buffer as FF entries.
struct State {
  float* p;
  FF operator()(std::int64_t e) const { return {p[2 * e], p[2 * e + 1]}; }
  void put(std::int64_t e, FF v) const {
    p[2 * e] = v.hi;
    p[2 * e + 1] = v.lo;
  }
};

// The order is part of the buffer format: bgmm.cpp addresses the same regions as R0 + index · K
// with literal numbers, and bgmm_layout reserves twelve of them.
enum Region : std::int64_t {
  kCounts = 0, kConcA, kConcB, kMeanPrec, kDof, kLogWA, kLogWB, kWeightLogNorm, kLogProbConst, kBoundTerm,
  kWeights, kWeightsInit
};
// Also fixed by the buffer format, as bgmm.cpp uses blocks 0, 1 and 3 by number. Each covariance
// type stores K full d × d matrices.
enum Block : std::int64_t { kCov = 0, kPrecChol, kCovChol, kPrecInit, kInitChol };

struct Ctx {
  State s;
  BgmmLayout L;
  // c is d/2; D, H and P are d · ln 2, (d/2) · ln 2 and (d/2) · ln 2π, the parts of the Gaussian
  // and Wishart constants that depend only on d.
  float fK, fd, c;
  FF D, H, P;
  bool stick, variational;
  std::int64_t cov_type;
  std::int64_t reg(Region r, std::int64_t k) const { return L.R0 + r * L.K + k; }
  std::int64_t blk(Block b, std::int64_t k, std::int64_t r, std::int64_t col) const {
    return L.Q + b * L.K * L.d * L.d + k * L.d * L.d + r * L.d + col;
  }
  std::int64_t mean(std::int64_t k, std::int64_t j) const { return L.M + k * L.d + j; }
  std::int64_t mean_init(std::int64_t k, std::int64_t j) const { return L.M + L.K * L.d + k * L.d + j; }
  std::int64_t m0(std::int64_t j) const { return 10 + j; }
  std::int64_t w0(std::int64_t i, std::int64_t j) const { return 10 + L.d + i * L.d + j; }
};

// Items [0, count) in any grouping: each writes only its own outputs.
template <class Body>
void run_items(std::int64_t count, std::int64_t cost, Body&& body) {
  if (count <= 0) return;
  cluster::host::host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) body(j);
      },
      count, cost);
}

// Fills the priors the caller left out: bit 0 of arg keeps the stored mean, bit 1 the stored
// covariance, and bit 2 asks for the spherical form.
void op0(const Ctx& x, const float* mean, const float* cov, std::int64_t arg) {
  const std::int64_t d = x.L.d;
  const FF n = x.s(6);
  run_items(d + d * d, 4 * d, [&](std::int64_t j) {
    if (j < d) {
      if ((arg & 1) == 0) x.s.put(x.m0(j), from_f(mean[j]));
      return;
    }
    if ((arg & 2) != 0) return;
    const std::int64_t c = j - d, r = c / d, col = c % d;
    // Rescales a covariance divided by n to the n − 1 divisor: n = 5 gives 1.25. A single sample
    // keeps the factor 1 and avoids a division by zero.
    const FF f = n.hi > 1.0f ? ff_div(n, ff_add_f(n, -1.0f)) : kOne;
    if ((arg & 4) == 0) {
      x.s.put(10 + d + c, ff_mul(f, from_f(cov[c])));
    } else if (r != col) {
      x.s.put(10 + d + c, kZero);
    } else {
      FF s = kZero;
      // The spherical prior is the average variance on the diagonal. op2_cov reads it from entry
      // (0, 0).
      for (std::int64_t m = 0; m < d; ++m) s = ff_add(s, ff_mul(f, from_f(cov[m * d + m])));
      x.s.put(10 + d + c, ff_div(s, from_f(x.fd)));
    }
  });
}

// Writes the counts and what follows from them, which op2 needs. In plain mode region kConcA holds
// the mixture weight N_k / N instead of a concentration.
void op1(const Ctx& x, const float* counts) {
  const std::int64_t K = x.L.K;
  FF N = kZero;
  for (std::int64_t j = 0; j < K; ++j) N = ff_add_f(N, counts[j]);
  run_items(K, 4 * K, [&](std::int64_t k) {
    const float v = counts[k];
    FF a, b = kZero, beta = kOne, nu = kZero;
    if (x.variational) {
      if (x.stick) {
        FF S = kZero;
        // Sums the counts after k. For counts 5, 3 and 2, the first component gets the prior plus
        // 5 and the last just the prior.
        for (std::int64_t j = K - 1; j > k; --j) S = ff_add_f(S, counts[j]);
        a = ff_add_f(kOne, v);
        b = ff_add(x.s(0), S);
      } else {
        a = ff_add_f(x.s(0), v);
      }
      beta = ff_add_f(x.s(1), v);
      if (x.cov_type == 1) {
        // A tied covariance pools all samples, so each component gets the same share N / K.
        nu = ff_add(x.s(2), ff_div(N, from_f(x.fK)));
      } else {
        nu = ff_add_f(x.s(2), v);
      }
    } else {
      a = ff_div(from_f(v), N);
    }
    x.s.put(x.reg(kCounts, k), {v, 0.0f});
    x.s.put(x.reg(kConcA, k), a);
    x.s.put(x.reg(kConcB, k), b);
    x.s.put(x.reg(kMeanPrec, k), beta);
    x.s.put(x.reg(kDof, k), nu);
  });
}

// Covariance numerator or plain entry (k, i, j) of operation 2.
FF op2_cov(const Ctx& x, const float* xbar, const float* sk, std::int64_t k, std::int64_t i, std::int64_t j) {
  const std::int64_t K = x.L.K, d = x.L.d, dd = d * d;
  const bool diag = i == j;
  const FF r = x.s(3);
  const auto s_at = [&](std::int64_t kk, std::int64_t a, std::int64_t b) { return sk[kk * dd + a * d + b]; };
  // Difference of the component's sample mean and the prior mean.
  const auto delta = [&](std::int64_t kk, std::int64_t f) { return ff_add_f(neg(x.s(x.m0(f))), xbar[kk * d + f]); };
  if (!x.variational) {
    // The plain full covariance is the sample covariance as it stands.
    if (x.cov_type == 0) return {s_at(k, i, j), 0.0f};
    if (x.cov_type == 1) {
      FF N = kZero, S = kZero;
      for (std::int64_t kk = 0; kk < K; ++kk) {
        const FF nk = x.s(x.reg(kCounts, kk));
        N = ff_add(N, nk);
        // The regulariser is taken off each diagonal term before weighting and put back once after
        // the division, so the pooled average runs on unregularised values.
        const FF v = diag ? ff_add(neg(r), from_f(s_at(kk, i, j))) : from_f(s_at(kk, i, j));
        S = ff_add(ff_mul(nk, v), S);
      }
      const FF q = ff_div(S, N);
      return diag ? ff_add(r, q) : q;
    }
    if (!diag) return kZero;
    if (x.cov_type == 2) return {s_at(k, i, i), 0.0f};
    FF A = kZero;
    for (std::int64_t m = 0; m < d; ++m) A = ff_add_f(A, s_at(k, m, m));
    return ff_div(A, from_f(x.fd));
  }
  const FF beta0 = x.s(1), nk = x.s(x.reg(kCounts, k)), bk = x.s(x.reg(kMeanPrec, k));
  FF z;
  if (x.cov_type == 1) {
    FF M = kZero, S = kZero, N = kZero;
    for (std::int64_t kk = 0; kk < K; ++kk) {
      const FF nkk = x.s(x.reg(kCounts, kk));
      const FF v = diag ? ff_add(neg(r), from_f(s_at(kk, i, j))) : from_f(s_at(kk, i, j));
      const FF di = delta(kk, i);
      const FF dj = diag ? di : delta(kk, j);
      const FF w = ff_div(nkk, x.s(x.reg(kMeanPrec, kk)));
      M = ff_add(M, ff_mul(w, ff_mul(di, dj)));
      S = ff_add(S, ff_mul(nkk, v));
      N = ff_add(N, nkk);
    }
    FF q = ff_div(S, N);
    if (diag) q = ff_add(q, r);
    const FF F = from_f(x.fK);
    // The prior's pull is divided by K and the pooled covariance scaled by N / K, to match the N /
    // K share in the degrees of freedom.
    const FF nbar = ff_div(N, F), b = ff_div(beta0, F);
    const FF u = ff_add(ff_mul(q, nbar), x.s(x.w0(i, j)));
    z = ff_add(ff_mul(b, M), u);
  } else if (x.cov_type == 0) {
    // Weight of the mean's shift from the prior, β0 · N_k / β_k. With β0 = 1 and N_k = 3, β_k = 4
    // and the weight is 0.75.
    const FF c = ff_div(ff_mul(nk, beta0), bk);
    const FF u = ff_add(x.s(x.w0(i, j)), ff_mul(nk, from_f(s_at(k, i, j))));
    const FF o = ff_mul(delta(k, i), delta(k, j));
    z = ff_add(u, ff_mul(c, o));
  } else if (!diag) {
    // Storing zeros off the diagonal lets chol_component treat each covariance type as a full
    // matrix.
    return kZero;
  } else if (x.cov_type == 2) {
    const FF rr = ff_div(beta0, bk);
    const FF di = delta(k, i);
    const FF t = ff_mul(rr, ff_mul(di, di));
    const FF u = ff_add(from_f(s_at(k, i, i)), t);
    z = ff_add(x.s(x.w0(i, i)), ff_mul(nk, u));
  } else {
    const FF rr = ff_div(beta0, bk);
    FF A = kZero, B = kZero;
    for (std::int64_t f = 0; f < d; ++f) {
      A = ff_add_f(A, s_at(k, f, f));
      const FF df = delta(k, f);
      B = ff_add(B, ff_mul(df, df));
    }
    const FF D = from_f(x.fd);
    const FF u = ff_add(ff_div(A, D), ff_mul(rr, ff_div(B, D)));
    z = ff_add(ff_mul(nk, u), x.s(x.w0(0, 0)));
  }
  // The stored covariance is already divided by the degrees of freedom; op7 corrects for that with
  // the (d/2) · ln ν term.
  return ff_div(z, x.s(x.reg(kDof, k)));
}

void op2(const Ctx& x, const float* xbar, const float* sk) {
  const std::int64_t K = x.L.K, d = x.L.d, dd = d * d;
  const std::int64_t cost = x.cov_type == 1 ? 8 * K : x.cov_type == 3 ? 4 * d : 8;
  run_items(K * dd + K * d, cost, [&](std::int64_t J) {
    if (J < K * dd) {
      // With d = 3, J = 14 gives k = 1, i = 5 / 3 = 1 and j = 2. The last remainder can skip dd
      // because dd is a multiple of d.
      const std::int64_t k = J / dd, i = (J % dd) / d, j = J % d;
      x.s.put(x.blk(kCov, 0, 0, 0) + J, op2_cov(x, xbar, sk, k, i, j));
      return;
    }
    const std::int64_t t = J - K * dd, k = t / d, j = t % d;
    if (!x.variational) {
      x.s.put(x.L.M + t, {xbar[t], 0.0f});
      return;
    }
    // Average of prior mean and sample mean, weighted by β0 and N_k. With β0 = 1, prior mean 0,
    // N_k = 3 and sample mean 4, the result is 12 / 4 = 3.
    const FF num = ff_add(ff_mul(x.s(1), x.s(x.m0(j))), ff_mul(x.s(x.reg(kCounts, k)), from_f(xbar[t])));
    x.s.put(x.L.M + t, ff_div(num, x.s(x.reg(kMeanPrec, k))));
  });
}

// Factors component k of `src` into `dst`; returns false when a pivot was not positive.
bool chol_component(const Ctx& x, Block src, Block dst, std::int64_t k) {
  const std::int64_t d = x.L.d;
  const auto A = [&](std::int64_t i, std::int64_t j) { return x.s(x.blk(src, k, i, j)); };
  const auto Lix = [&](std::int64_t i, std::int64_t j) { return x.blk(kCovChol, k, i, j); };
  bool ok = true;
  for (std::int64_t j = 0; j < d; ++j) {
    FF s = A(j, j);
    for (std::int64_t m = 0; m < j; ++m) {
      const FF l = x.s(Lix(j, m));
      s = ff_sub(s, ff_mul(l, l));
    }
    // Written as a negation so that a NaN pivot fails as well. Using 1 instead lets the
    // factorisation run to its end, and the caller reports the failure through the flag.
    if (!(flush(s.hi) > 0.0f)) {
      ok = false;
      s = kOne;
    }
    const FF ljj = ff_sqrt(s);
    x.s.put(Lix(j, j), ljj);
    for (std::int64_t i = j + 1; i < d; ++i) {
      FF t = A(i, j);
      for (std::int64_t m = 0; m < j; ++m) t = ff_sub(t, ff_mul(x.s(Lix(i, m)), x.s(Lix(j, m))));
      x.s.put(Lix(i, j), ff_div(t, ljj));
    }
  }
  // V = L⁻¹ (lower) kept transposed in the destination: V[i][j] at U[j][i].
  for (std::int64_t j = 0; j < d; ++j) {
    x.s.put(x.blk(dst, k, j, j), ff_div(kOne, x.s(Lix(j, j))));
    for (std::int64_t i = j + 1; i < d; ++i) {
      FF s = kZero;
      // Forward substitution: row i needs the entries for j .. i − 1, so i must rise.
      for (std::int64_t m = j; m < i; ++m) s = ff_sub(s, ff_mul(x.s(Lix(i, m)), x.s(x.blk(dst, k, j, m))));
      x.s.put(x.blk(dst, k, j, i), ff_div(s, x.s(Lix(i, i))));
    }
    // Clears the lower half of the factor, which gauss_q on the exported copy takes to be zero.
    for (std::int64_t i = j + 1; i < d; ++i) x.s.put(x.blk(dst, k, i, j), kZero);
  }
  return ok;
}

void op3(const Ctx& x, std::int64_t arg) {
  const std::int64_t K = x.L.K, d = x.L.d;
  if (K <= 0 || d <= 0) return;
  const Block src = arg == 1 ? kPrecInit : kCov, dst = arg == 1 ? kInitChol : kPrecChol;
  // One byte per component, because the bits of a vector<bool> share words and concurrent writes
  // would collide. The header flag is set afterwards in the serial loop.
  std::vector<unsigned char> ok(static_cast<std::size_t>(K), 1);
  run_items(K, d * d * d, [&](std::int64_t k) { ok[static_cast<std::size_t>(k)] = chol_component(x, src, dst, k); });
  for (std::int64_t k = 0; k < K; ++k)
    if (!ok[static_cast<std::size_t>(k)]) x.s.p[kIllDefinedPos] = 1.0f;
}

// Multiplies the factor from op3 with arg 1 by its transpose, which gives the inverse of the
// initial precision. A 1 × 1 precision of 4 has factor 0.5 and yields the covariance 0.25.
void op4(const Ctx& x) {
  const std::int64_t K = x.L.K, d = x.L.d, dd = d * d;
  run_items(K * dd, 4 * d, [&](std::int64_t j) {
    const std::int64_t k = j / dd, r = (j / d) % d, c = j % d;
    FF s = kZero;
    for (std::int64_t m = 0; m < d; ++m) s = ff_add(s, ff_mul(x.s(x.blk(kInitChol, k, r, m)), x.s(x.blk(kInitChol, k, c, m))));
    x.s.put(x.blk(kCov, k, r, c), s);
  });
}

void op5(const Ctx& x, std::int64_t arg) {
  const std::int64_t K = x.L.K, d = x.L.d;
  float* p = x.s.p;
  // Lengths count two floats per entry. Source and destination are separate regions, so the
  // initial values survive for the next restart.
  if ((arg & 2) != 0) std::memcpy(p + 2 * x.mean(0, 0), p + 2 * x.mean_init(0, 0), 2 * K * d * sizeof(float));
  if ((arg & 1) != 0) std::memcpy(p + 2 * x.reg(kConcA, 0), p + 2 * x.reg(kWeightsInit, 0), 2 * K * sizeof(float));
}

void op6(const Ctx& x) {
  if (!x.variational) return;
  run_items(x.L.K, 2048, [&](std::int64_t k) {
    const FF a = x.s(x.reg(kConcA, k));
    if (!x.stick) {
      // Only the per-component parts. The terms in the sum of all concentrations are subtracted
      // later, by op7 for the expected log weight and by op9 for the normaliser.
      x.s.put(x.reg(kLogWA, k), digamma_ff(a));
      x.s.put(x.reg(kLogWB, k), kZero);
      x.s.put(x.reg(kWeightLogNorm, k), lgamma_ff(a));
      return;
    }
    const FF b = x.s(x.reg(kConcB, k));
    const FF s = ff_add(a, b);
    const FF ds = digamma_ff(s), da = digamma_ff(a), db = digamma_ff(b);
    // Expected logarithms of the stick fraction and of its remainder under Beta(a, b); below
    // follows the log of the Beta function.
    x.s.put(x.reg(kLogWA, k), ff_sub(da, ds));
    x.s.put(x.reg(kLogWB, k), ff_sub(db, ds));
    const FF ga = lgamma_ff(a), gb = lgamma_ff(b), gs = lgamma_ff(s);
    x.s.put(x.reg(kWeightLogNorm, k), ff_sub(ff_add(ga, gb), gs));
  });
}

void op7(const Ctx& x) {
  const std::int64_t K = x.L.K, d = x.L.d;
  // The digamma of the total concentration is the same for each component, so it is computed once.
  FF dS = kZero;
  if (x.variational && !x.stick) {
    FF S = kZero;
    for (std::int64_t l = 0; l < K; ++l) S = ff_add(S, x.s(x.reg(kConcA, l)));
    dS = digamma_ff(S);
  }
  run_items(K, 1024 * (d + 2), [&](std::int64_t k) {
    FF L = kZero;
    // Sum of the log diagonal of the factor, which is half the log determinant of the precision.
    for (std::int64_t j = 0; j < d; ++j) L = ff_add(L, ff_log(x.s(x.blk(kPrecChol, k, j, j))));
    if (!x.variational) {
      // Log weight plus the Gaussian normaliser; op8 exports it and HostOps::resp subtracts half
      // the squared distance from it.
      x.s.put(x.reg(kLogProbConst, k), ff_add(ff_sub(ff_log(x.s(x.reg(kConcA, k))), x.P), L));
      x.s.put(x.reg(kBoundTerm, k), kZero);
      return;
    }
    const FF E = ff_sub(L, x.P);
    FF w;
    if (!x.stick) {
      w = ff_sub(x.s(x.reg(kLogWA, k)), dS);
    } else {
      FF T = kZero;
      // Adds the expected log remainders of the sticks before k; for k = 0 the sum is empty.
      for (std::int64_t l = 0; l < k; ++l) T = ff_add(T, x.s(x.reg(kLogWB, l)));
      w = ff_add(x.s(x.reg(kLogWA, k)), T);
    }
    const FF nu = x.s(x.reg(kDof, k));
    FF G = x.D, Lg = kZero;
    for (std::int64_t j = 0; j < d; ++j) {
      // The degrees of freedom must exceed d − 1, so that the argument is still positive for the
      // last feature.
      const FF v = ff_scale(ff_add_f(nu, -i64_to_f32(j)), 0.5f);
      G = ff_add(G, digamma_ff(v));
      Lg = ff_add(Lg, lgamma_ff(v));
    }
    // Undoes the division of the covariance by ν: L − U is half the log determinant of the Wishart
    // scale matrix.
    const FF U = ff_mul_f(ff_log(nu), x.c);
    const FF Q = ff_div(from_f(x.fd), x.s(x.reg(kMeanPrec, k)));
    x.s.put(x.reg(kLogProbConst, k), ff_add(ff_add(ff_sub(E, U), ff_scale(ff_sub(G, Q), 0.5f)), w));
    const FF M = ff_sub(L, U);
    // Collects this component's negated Wishart log normaliser, its weight normaliser and −(d/2) ·
    // ln β; op9 adds these up.
    FF V = ff_add(ff_mul(nu, M), ff_mul(nu, x.H));
    V = ff_add(V, Lg);
    V = ff_add(V, x.s(x.reg(kWeightLogNorm, k)));
    x.s.put(x.reg(kBoundTerm, k), ff_sub(V, ff_mul_f(ff_log(x.s(x.reg(kMeanPrec, k))), x.c)));
  });
}

void op8(const Ctx& x, float* means, float* factors, float* consts) {
  const std::int64_t K = x.L.K, d = x.L.d, kdd = K * d * d, kd = K * d;
  // One index runs over factors, then means, then constants, so a single parallel loop serves the
  // three arrays.
  run_items(kdd + kd + K, 4, [&](std::int64_t j) {
    if (j < kdd) {
      factors[j] = ff_to_f32(x.s(x.blk(kPrecChol, 0, 0, 0) + j));
    } else if (j < kdd + kd) {
      means[j - kdd] = ff_to_f32(x.s(x.L.M + j - kdd));
    } else {
      consts[j - kdd - kd] = ff_to_f32(x.s(x.reg(kLogProbConst, j - kdd - kd)));
    }
  });
}

void op9(const Ctx& x, const float* fold) {
  const std::int64_t K = x.L.K;
  const FF R{fold[0], fold[1]};
  FF B;
  if (!x.variational) {
    // Plain mode: the folded row normalisers divided by n, a mean per sample.
    B = ff_div(R, x.s(6));
  } else {
    FF T = kZero;
    for (std::int64_t k = 0; k < K; ++k) T = ff_add(T, x.s(x.reg(kBoundTerm, k)));
    if (!x.stick) {
      FF S = kZero;
      for (std::int64_t k = 0; k < K; ++k) S = ff_add(S, x.s(x.reg(kConcA, k)));
      T = ff_sub(T, lgamma_ff(S));
    }
    B = ff_sub(T, R);
  }
  float* p = x.s.p;
  // The first bound of a cold restart has nothing to compare with, while a warm fit compares at
  // once with the caller's previous bound.
  if (p[kBoundValidPos] != 0.0f || p[kBoundValidPos] != p[kBoundValidPos]) {
    const FF C = ff_sub(B, x.s(5));
    const float a = -C.hi > C.hi ? -C.hi : C.hi;
    const FF tol = x.s(4);
    bool converged;
    // Compares |C| < tol on pairs: the high parts decide unless they are equal, and then the low
    // parts do, with C.lo negated when C is negative. The test is strict, so tol = 0 does not
    // converge, and neither does a NaN change.
    if (a != tol.hi) {
      converged = tol.hi > a;
    } else {
      const float b = C.hi < 0.0f ? -C.lo : C.lo;
      converged = tol.lo > b;
    }
    if (converged) p[kConvergedPos] = 1.0f;
  }
  p[kBoundValidPos] = 1.0f;
  x.s.put(5, B);
}

void op11(const Ctx& x) {
  const std::int64_t K = x.L.K;
  float* p = x.s.p;
  if (x.variational && x.stick) {
    // c is the stick length still unbroken. With a = (3, 2) and b = (1, 2), the weights are 0.75
    // and 0.25 · 0.5 = 0.125.
    FF c = kOne;
    for (std::int64_t k = 0; k < K; ++k) {
      const FF a = x.s(x.reg(kConcA, k)), b = x.s(x.reg(kConcB, k));
      const FF s = ff_add(a, b);
      x.s.put(x.reg(kWeights, k), ff_mul(ff_div(a, s), c));
      c = ff_mul(c, ff_div(b, s));
    }
  } else {
    for (std::int64_t k = 0; k < K; ++k) std::memcpy(p + 2 * x.reg(kWeights, k), p + 2 * x.reg(kConcA, k), 2 * sizeof(float));
    // Plain weights were already divided by the total count in op1.
    if (!x.variational) return;
  }
  // The truncated sticks do not add up to one: 0.75 and 0.125 sum to 0.875 and become about 0.857
  // and 0.143.
  FF T = kZero;
  for (std::int64_t k = 0; k < K; ++k) T = ff_add(T, x.s(x.reg(kWeights, k)));
  for (std::int64_t k = 0; k < K; ++k) x.s.put(x.reg(kWeights, k), ff_div(x.s(x.reg(kWeights, k)), T));
}

}  // namespace

void bgmm_host_step(std::int64_t op, float* p0, float* p1, float* p2, float* p3, std::int64_t i0, std::int64_t i1,
                    std::int64_t i2, std::int64_t i3) {
  Ctx x{};
  x.s = State{p0};
  x.L = bgmm_layout(i0, i1);
  x.fK = i64_to_f32(i0);
  x.fd = i64_to_f32(i1);
  x.c = fl::mul(x.fd, 0.5f);
  x.D = ff_mul_f(kLn2, x.fd);
  x.H = ff_mul_f(kLn2, x.c);
  x.P = ff_mul_f(kLn2Pi, x.c);
  x.stick = (i2 & 1) != 0;
  x.variational = (i2 & 2) != 0;
  // The inverse of the packing in bgmm_fit, where the type sits above the two mode bits.
  x.cov_type = i2 >> 2;
  const std::int64_t K = i0, d = i1;
  switch (op) {
    case 0:
      if (d > 0) op0(x, p1, p2, i3);
      break;
    case 1:
      op1(x, p1);
      break;
    case 2:
      if (K > 0 && d > 0) op2(x, p1, p2);
      break;
    case 3:
      op3(x, i3);
      break;
    case 4:
      if (K > 0 && d > 0) op4(x);
      break;
    case 5:
      if (K > 0) op5(x, i3);
      break;
    case 6:
      op6(x);
      break;
    case 7:
      op7(x);
      break;
    case 8:
      op8(x, p1, p2, p3);
      break;
    case 9:
      op9(x, p1);
      break;
    case 10:
      // Copies the whole buffer, header and priors included, so op11 and op8 can later run on the
      // copy as on the original.
      if (x.L.T > 0) std::memcpy(p1, p0, static_cast<std::size_t>(2 * x.L.T) * sizeof(float));
      break;
    case 11:
      op11(x);
      break;
    default:
      break;
  }
}

}  // namespace deruzo::x_cluster::bgmm_device
