/*
 * Binary64 values travel here as uint64 bit patterns, and nearly all arithmetic on them goes
 * through the soft_f64 calls. One routine reduces a float vector to its sum of squares, level by
 * level. The other fills per-eigenvalue tables of logarithms and log-gamma values, scores the
 * candidate ranks in parallel from those read-only tables, and picks the winner in a serial scan.
 * Rounding depends on the order of operations, so regrouping a sum or moving a division can change
 * the result's bits.
 */
#include "x_decomp/pca_mle.hpp"

#include <bit>
#include <vector>

#include "checks/soft_f64.hpp"
#include "core/parallel.hpp"

namespace deruzo::x_decomp::pca_mle {
namespace {

using namespace checks::soft_f64;
using u64 = std::uint64_t;

constexpr std::int64_t kRun = 256;
constexpr std::int64_t kLanes = 128;

constexpr u64 kLn2 = 0x3FE62E42FEFA39EFull;
constexpr u64 kLogPi = 0x3FF250D048E7A1BDull;
constexpr u64 kHalfLogPi = 0x3FE250D048E7A1BDull;
constexpr u64 kLog2Pi = 0x3FFD67F1C864BEB4ull;
constexpr u64 kEps = 0x3CD203AF9EE75616ull;
constexpr u64 kTiny = 0x3810000000000000ull;  // 2^-126
constexpr u64 kHalf = 0x3FE0000000000000ull;
constexpr u64 kOne = 0x3FF0000000000000ull;
constexpr u64 kTwo = 0x4000000000000000ull;
constexpr u64 kMinusInf = 0xFFF0000000000000ull;
constexpr u64 kZero = 0;

u64 neg(u64 x) { return x ^ (u64{1} << 63); }
bool is_nan(u64 x) { return (x & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }
// The bit patterns compared as signed 64-bit integers: every negative value sits below every
// non-negative one.
bool bits_le(u64 x, u64 y) { return static_cast<std::int64_t>(x) <= static_cast<std::int64_t>(y); }
// Two negative patterns compare in reverse order, so these tests suit a non-negative right-hand
// side; the callers below pass the positive constants kTiny and kEps.
bool bits_lt(u64 x, u64 y) { return static_cast<std::int64_t>(x) < static_cast<std::int64_t>(y); }
u64 num(std::int64_t v) { return sf64_from_int(v); }

// x > y for binary64 patterns, both not NaN.
bool greater(u64 x, u64 y) {
  const double dx = std::bit_cast<double>(x), dy = std::bit_cast<double>(y);
  return dx > dy;
}

// +0 ⊕ v[0] ⊕ v[1] ⊕ ... in order.
u64 run_sum(const u64* v, std::int64_t count) {
  u64 s = kZero;
  for (std::int64_t i = 0; i < count; ++i) s = sf64_add(s, v[i]);
  return s;
}

}  // namespace

double dsum_sq(const float* x, std::int64_t count) {
  // The run edges depend on count alone, not on the workers. For 70,000 values the levels hold
  // 274, then 2, then 1 sums.
  const std::int64_t runs = (count + kRun - 1) / kRun;
  std::vector<u64> level(static_cast<std::size_t>(runs));
  core::parallel_ranges(runs, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::int64_t b = r * kRun, e = b + kRun < count ? b + kRun : count;
      u64 s = kZero;
      for (std::int64_t i = b; i < e; ++i) {
        const u64 w = sf64_from_f32(x[i]);
        s = sf64_add(s, sf64_mul(w, w));
      }
      level[static_cast<std::size_t>(r)] = s;
    }
  });
  while (level.size() > 1) {
    const std::int64_t m = static_cast<std::int64_t>(level.size());
    std::vector<u64> next(static_cast<std::size_t>((m + kRun - 1) / kRun));
    for (std::int64_t r = 0; r * kRun < m; ++r)
      next[static_cast<std::size_t>(r)] = run_sum(level.data() + r * kRun, (r + 1) * kRun < m ? kRun : m - r * kRun);
    level.swap(next);
  }
  return std::bit_cast<double>(level[0]);
}

std::int64_t pca_mle_rank(const double* lam_in, std::int64_t n, std::int64_t n_samples) {
  const auto N = static_cast<std::size_t>(n);
  std::vector<u64> lam(N), ell(N), gam(N), ll(N, kMinusInf);
  for (std::size_t t = 0; t < N; ++t) {
    const u64 v = std::bit_cast<u64>(lam_in[t]);
    lam[t] = v;
    // NaN is tested first because one with its sign bit set would otherwise pass for a negative
    // value and get the finite floor ln(kTiny).
    if (is_nan(v))
      ell[t] = kDefaultNaN;
    else if ((v >> 63) != 0 || bits_lt(v, kTiny))
      ell[t] = sf64_log(kTiny);
    else
      ell[t] = sf64_log(v);
    // ln Γ((n - t)/2) by the half-integer recurrence.
    const std::int64_t m = n - static_cast<std::int64_t>(t);
    u64 g = (m % 2) != 0 ? kHalfLogPi : kZero;
    // Uses Γ(x + 1) = x·Γ(x) in steps of two halves. For m = 5 it starts at ln Γ(1/2) and adds
    // ln(1/2) and ln(3/2), giving ln Γ(5/2); for m = 2 the loop adds nothing, as ln Γ(1) = 0.
    for (std::int64_t j = 2 - (m % 2); j < m; j += 2) g = sf64_add(g, sf64_log(sf64_mul(num(j), kHalf)));
    gam[t] = g;
  }
  const u64 Nf = num(n_samples);
  const u64 logN = sf64_log(Nf);
  const u64 log_tiny = sf64_log(kTiny);

  auto rank_ll = [&](std::int64_t r) -> u64 {
    // A rank whose last kept eigenvalue is under the floor is ruled out before anything divides by
    // that eigenvalue.
    if (bits_lt(lam[static_cast<std::size_t>(r - 1)], kEps)) return kMinusInf;
    const u64 rf = num(r);
    u64 pu = neg(sf64_mul(rf, kLn2));
    for (std::int64_t j = 0; j < r; ++j)
      pu = sf64_add(pu, sf64_sub(gam[j], sf64_div(sf64_mul(kLogPi, num(n - j)), kTwo)));
    const u64 S = run_sum(ell.data(), r);
    const u64 pl = sf64_div(sf64_mul(neg(S), Nf), kTwo);
    const u64 nr = num(n - r);
    u64 v = sf64_div(run_sum(lam.data() + r, n - r), nr);
    // v is the mean of the n - r discarded eigenvalues; the floor keeps its logarithm and 1/v
    // finite when that tail is zero, negative or NaN.
    if (is_nan(v) || bits_le(v, kEps)) v = kEps;
    const u64 pv = sf64_div(sf64_mul(sf64_mul(neg(sf64_log(v)), Nf), nr), kTwo);
    // m = n·r - r(r + 1)/2; for n = 5 and r = 2 that is 10 - 3 = 7.
    const u64 m = sf64_sub(num(n * r), sf64_div(sf64_mul(rf, sf64_add(rf, kOne)), kTwo));
    const u64 pp = sf64_div(sf64_mul(kLog2Pi, sf64_add(m, rf)), kTwo);
    const u64 part = sf64_add(sf64_add(sf64_add(pu, pl), pv), pp);
    const u64 inv_v = sf64_div(kOne, v);
    // Pairs (i, j) with i < r and j > i are summed in 128 interleaved lanes by i: lane 0 takes i =
    // 0, 128, 256 and so on. The lanes run one after another here; they only fix the order of
    // addition, and with r < 128 the lanes from r on stay zero.
    u64 lanes[kLanes];
    for (std::int64_t q = 0; q < kLanes; ++q) {
      u64 acc = kZero;
      for (std::int64_t i = q; i < r; i += kLanes) {
        const u64 li = lam[static_cast<std::size_t>(i)];
        const u64 inv_i = sf64_div(kOne, li);
        for (std::int64_t j = i + 1; j < n; ++j) {
          const u64 lj = lam[static_cast<std::size_t>(j)];
          // A kept eigenvalue contributes its own inverse, a discarded one the inverse of the
          // tail's mean.
          const u64 iota = j < r ? sf64_div(kOne, lj) : inv_v;
          const u64 P = sf64_mul(sf64_sub(li, lj), sf64_sub(iota, inv_i));
          // Equal eigenvalues make P zero, so the floor stands in for ln 0.
          const u64 T = is_nan(P) ? kDefaultNaN : bits_le(P, kTiny) ? log_tiny : sf64_log(P);
          acc = sf64_add(acc, sf64_add(T, logN));
        }
      }
      lanes[q] = acc;
    }
    const u64 pa = run_sum(lanes, kLanes);
    return sf64_sub(sf64_sub(part, sf64_div(pa, kTwo)), sf64_div(sf64_mul(rf, logN), kTwo));
  };
  // Each rank is a sum of its own; ranks go to the workers in contiguous chunks.
  core::parallel_ranges(n - 1, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) ll[static_cast<std::size_t>(i + 1)] = rank_ll(i + 1);
  });
  // The first largest value in rank order; NaN and -inf are never chosen.
  std::int64_t best = 0;
  u64 best_v = kMinusInf;
  for (std::int64_t r = 1; r < n; ++r) {
    const u64 v = ll[static_cast<std::size_t>(r)];
    if (is_nan(v) || v == kMinusInf) continue;
    // The strict comparison leaves a tie with the smaller rank.
    if (best == 0 || greater(v, best_v)) {
      best = r;
      best_v = v;
    }
  }
  return best;
}

}  // namespace deruzo::x_decomp::pca_mle
