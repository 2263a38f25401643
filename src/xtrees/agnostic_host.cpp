/*
 * Plans, builds and solves Kernel SHAP and Permutation SHAP problems around a model that is
 * evaluated elsewhere. For Kernel SHAP the schedule fixes which coalition sizes are enumerated and
 * which are drawn; the synthesis step writes blended rows, and the solve step turns the model's
 * outputs on them into contributions. Both steps rebuild the same coalitions from the same
 * settings and schedule arrays, so these must not change in between. Permutation SHAP likewise
 * rebuilds its permutations from the seed and the global row in both steps. Parallel loops write
 * disjoint ranges, and averaging goes through one shared exact-or-sequential sum.
 */
#include "xtrees/agnostic_host.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "checks/soft_f64.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "xtrees/agnostic.hpp"

namespace deruzo::xtrees::agnostic_host {
namespace {

namespace sf = checks::soft_f64;
using u64 = std::uint64_t;
using i64 = std::int64_t;

constexpr u64 kSign = 0x8000000000000000ull;
constexpr u64 kAbs = ~kSign;
constexpr u64 kExpMask = 0x7FF0000000000000ull;
constexpr u64 kOne = 0x3FF0000000000000ull;
constexpr u64 kMinusOne = kOne | kSign;

bool is_nan(u64 a) { return (a & kAbs) > kExpMask; }
bool is_zero(u64 a) { return (a & kAbs) == 0; }

// a < b as binary64 values, on the bits: the hardware compare would treat subnormals as
// zero under the caller's denormals-are-zero mode.
bool less(u64 a, u64 b) {
  if (is_nan(a) || is_nan(b)) return false;
  if (is_zero(a) && is_zero(b)) return false;
  const bool na = (a >> 63) != 0, nb = (b >> 63) != 0;
  if (na != nb) return na;
  // For two negatives the larger magnitude is the smaller value, so the comparison is reversed.
  return na ? (a & kAbs) > (b & kAbs) : (a & kAbs) < (b & kAbs);
}
// |a| > |b|; false when either is a NaN.
bool greater_mag(u64 a, u64 b) { return !is_nan(a) && !is_nan(b) && (a & kAbs) > (b & kAbs); }

// sf64_mul(x, d) for d in {-1, 0, +1} (a mask difference), without the general multiply.
u64 mul_unit(u64 x, int d) {
  if (is_nan(x)) return sf::kDefaultNaN;
  // Zero times infinity is NaN; any other product with +0 is a zero that keeps the sign of x.
  if (d == 0) return (x & kAbs) == kExpMask ? sf::kDefaultNaN : (x & kSign);
  return d > 0 ? x : x ^ kSign;
}

// acc + t where t is one of the unit products above: a zero t leaves every acc but -0 as it
// is, so the common case costs no software addition.
u64 add_term(u64 acc, u64 t) {
  // -0 is the exception because -0 + +0 gives +0, so that case has to go through the real
  // addition.
  if (is_zero(t) && acc != kSign) return acc;
  return sf::sf64_add(acc, t);
}

// trunc(x) for a non-negative count of coalitions, saturating past int64.
i64 trunc_count(double x) {
  // The bound is 2^63. The negated test also sends a NaN to the saturated result, so the cast
  // below never sees a value outside int64.
  if (!(x < 9223372036854775808.0)) return std::numeric_limits<i64>::max();
  return static_cast<i64>(x);
}
i64 sat_add(i64 a, i64 b) {
  i64 r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<i64>::max() : r;
}

// (n choose k) exactly, or -1 when it does not fit int64.
i64 exact_binomial(i64 n, i64 k) {
  if (k < 0 || k > n) return 0;
  k = std::min(k, n - k);
  unsigned __int128 v = 1;
  for (i64 i = 1; i <= k; ++i) {
    // After step i, v equals (n - k + i choose i), so each division is exact. For n = 5, k = 2 it
    // goes 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10. v fits int64 before each multiply, so the 128-bit
    // product cannot overflow, and since v never shrinks an early -1 is final.
    v = v * static_cast<unsigned __int128>(n - k + i) / static_cast<unsigned __int128>(i);
    if (v > static_cast<unsigned __int128>(std::numeric_limits<i64>::max())) return -1;
  }
  return static_cast<i64>(v);
}

// The rank-th k-subset of {0 .. M-1} in lexicographic order of ascending index lists.
void unrank_subset(i64 rank, i64 k, i64 M, std::uint8_t* mask) {
  i64 still = k;
  for (i64 p = 0; p < M && still > 0; ++p) {
    // value becomes (M - p - 1 choose still - 1), the number of remaining subsets that contain p.
    // A rank below it takes p; otherwise those subsets are skipped. For M = 4, k = 2, rank 3: p =
    // 0 covers 3 subsets, leaving rank 0, then p = 1 and p = 2 are taken, giving {1, 2}.
    const i64 kk = std::min(still - 1, M - p - still);
    unsigned __int128 value = 1;
    for (i64 i = 1; i <= kk; ++i) {
      value = value * static_cast<unsigned __int128>(M - p - kk + i - 1) / static_cast<unsigned __int128>(i);
    }
    if (static_cast<unsigned __int128>(rank) < value) {
      mask[p] = 1;
      --still;
    } else {
      rank -= static_cast<i64>(value);
    }
  }
}

u64 widen(float x) { return sf::sf64_from_f32(x); }

int bit_length(u64 v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// The software sum from +0, in order, of n widened float32 values v[0], v[stride], ...
// When the exponents of the finite values span little enough that every running sum is an
// integer multiple of the smallest ulp below 2^53, every addition is exact: the sum is then
// formed in integers, with the same bits. Otherwise (or with an infinity or NaN) it is
// formed one software addition at a time.
u64 widened_sum(const float* v, i64 n, i64 stride) {
  int emin = 255, emax = 0;
  bool finite = true;
  for (i64 i = 0; i < n; ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v[i * stride]);
    const int e = static_cast<int>((b >> 23) & 0xFF);
    finite = finite && e != 0xFF;
    if ((b & 0x7FFFFFFFu) == 0) continue;
    // Subnormals have the same scale as exponent field 1 but no implicit leading bit, which the
    // mantissa step below also respects.
    const int ee = e == 0 ? 1 : e;
    emin = std::min(emin, ee);
    emax = std::max(emax, ee);
  }
  if (finite && emin > emax) return 0;  // only zeros: +0 + (+-0) stays +0
  // Each shifted mantissa is below 2^(24 + emax - emin) and n is below 2^bit_length(n), so the sum
  // stays below 2^53. With n = 100 the bit length is 7 and the exponents may span up to 22.
  if (finite && (emax - emin) + 24 + bit_length(static_cast<u64>(n)) <= 53) {
    i64 acc = 0;
    for (i64 i = 0; i < n; ++i) {
      const std::uint32_t b = std::bit_cast<std::uint32_t>(v[i * stride]);
      const int e = static_cast<int>((b >> 23) & 0xFF);
      if ((b & 0x7FFFFFFFu) == 0) continue;
      const i64 mant = static_cast<i64>((b & 0x7FFFFFu) | (e != 0 ? 0x800000u : 0u)) << ((e == 0 ? 1 : e) - emin);
      acc += (b >> 31) != 0 ? -mant : mant;
    }
    // Values that cancel exactly give +0, as the sequential software sum would.
    if (acc == 0) return 0;
    // acc * 2^(emin - 150): exact, and a normal binary64 value.
    return sf::sf64_mul(sf::sf64_from_int(acc), static_cast<u64>(emin - 150 + 1023) << 52);
  }
  u64 acc = 0;
  for (i64 i = 0; i < n; ++i) acc = sf::sf64_add(acc, widen(v[i * stride]));
  return acc;
}

// out[f] = explained[f] where sel[f] is all ones, else background[f]: a bit copy.
void blend_row(const std::uint32_t* sel, const float* explained, const float* background, float* out, i64 M) {
  for (i64 f = 0; f < M; ++f) {
    const std::uint32_t xb = std::bit_cast<std::uint32_t>(explained[f]), bb = std::bit_cast<std::uint32_t>(background[f]);
    out[f] = std::bit_cast<float>((xb & sel[f]) | (bb & ~sel[f]));
  }
}

}  // namespace

// Reads entries by position without a size check, so p must hold at least 11 values; the last one
// is a bit pattern, not a count.
KshapSettings KshapSettings::from_params(const std::vector<std::int64_t>& p) {
  KshapSettings s;
  s.rows = p[0];
  s.background = p[1];
  s.M = p[2];
  s.fixed = p[3];
  s.samples = p[4];
  s.n_full = p[5];
  s.sampled_sizes = p[6];
  s.U = p[7];
  s.first_row = p[8];
  s.seed = p[9];
  s.sampled_weight = static_cast<u64>(p[10]);
  return s;
}

std::int64_t kshap_schedule(std::int64_t M, std::int64_t budget, std::int64_t* offsets, double* weights,
                            double* distribution, std::int64_t* summary) {
  // Sizes m and M - m are handled together, so only sizes up to R are listed. The first U of them
  // have a distinct complement size. For M = 4, R = 2 and U = 1, because size 2 is its own
  // complement.
  const i64 R = M / 2, U = (M - 1) / 2;
  std::vector<double> w(static_cast<std::size_t>(R));
  for (i64 j = 1; j <= R; ++j) {
    const unsigned __int128 den = static_cast<unsigned __int128>(j) * static_cast<unsigned __int128>(M - j);
    double v = static_cast<double>(M - 1) / static_cast<double>(den);
    // A paired size stands for both itself and its complement, so it carries twice the weight.
    if (j <= U) v = v + v;
    w[j - 1] = v;
  }
  double S = 0.0;
  for (double v : w) S = S + v;
  for (double& v : w) v = v / S;

  std::vector<double> rem = w;
  offsets[0] = 0;
  i64 total = 0, left = budget, n_full = 0;
  for (i64 m = 1;; ++m) {
    double C = 1.0;
    for (i64 t = 1; t <= m; ++t) C = (C * static_cast<double>(M - t + 1)) / static_cast<double>(t);
    const double count = m <= U ? C * 2.0 : C * 1.0;
    // A size is enumerated in full while its share of the remaining budget covers all its
    // coalitions; the threshold just under 1 absorbs rounding. For M = 4 and budget 14, size 1
    // needs 8 and gets about 10.2, then size 2 needs the 6 left and gets all of them, so offsets
    // become 0, 8, 14.
    if (!((static_cast<double>(left) * rem[m - 1]) / count >= 0.99999999)) {
      n_full = m - 1;
      break;
    }
    // The shares of the sizes still to come are rescaled to sum to 1. The test avoids dividing by
    // zero when this size already holds the whole share.
    if (rem[m - 1] < 1.0) {
      const double d = 1.0 - rem[m - 1];
      for (double& v : rem) v = v / d;
    }
    total = sat_add(total, trunc_count(count));
    offsets[m] = total;
    // The size's weight is spread evenly over its coalitions, and halved for a paired size because
    // the complements take the other half.
    weights[m - 1] = m <= U ? (w[m - 1] / C) * 0.5 : w[m - 1] / C;
    if (m == R) {
      n_full = R;
      break;
    }
    left = left - trunc_count(count);
  }

  // Nothing is left to draw, so distribution stays unwritten and the sample count is the
  // enumerated total, which can be below the budget.
  if (n_full == R || budget - total < 1) {
    const i64 s[6] = {total, total, n_full, U, 0, 0};
    std::copy(s, s + 6, summary);
    return n_full;
  }
  double T = 0.0, weight_left = 0.0;
  // Halving undoes the doubling of paired sizes, since each draw picks one size and its complement
  // is produced separately by flipping.
  for (i64 i = n_full + 1; i <= R; ++i) T = T + (i <= U ? 0.5 * w[i - 1] : w[i - 1]);
  double run = 0.0;
  for (i64 i = n_full + 1; i <= R; ++i) {
    run = run + (i <= U ? 0.5 * w[i - 1] : w[i - 1]) / T;
    // Entries are running totals, ready for a search by threshold; rounding can leave the last one
    // slightly off 1.
    distribution[i - n_full - 1] = run;
  }
  for (i64 i = n_full + 1; i <= R; ++i) weight_left = weight_left + w[i - 1];
  // All drawn coalitions share one weight: the weight of the sizes not enumerated, divided by the
  // number of draws. It travels in the integer summary as its bit pattern.
  const double sampled = weight_left / static_cast<double>(budget - total);
  const i64 s[6] = {budget, total, n_full, U, R - n_full, std::bit_cast<i64>(sampled)};
  std::copy(s, s + 6, summary);
  return n_full;
}

void kshap_check_schedule(const KshapSettings& s, const std::int64_t* offsets, const std::string& name) {
  const i64 R = s.M / 2;
  // The order of these tests matters: offsets[s.n_full] is read only once n_full is known to be
  // within the schedule.
  bool ok = s.n_full <= R && s.sampled_sizes <= R - s.n_full && offsets[0] == 0;
  for (i64 m = 1; ok && m <= s.n_full; ++m) {
    i64 want = exact_binomial(s.M, m), got = 0;
    // A count that does not fit int64, before or after doubling, becomes -1 and fails the check.
    if (want >= 0 && m <= s.U && __builtin_mul_overflow(want, i64{2}, &want)) want = -1;
    ok = want >= 0 && !__builtin_sub_overflow(offsets[m], offsets[m - 1], &got) && got == want;
  }
  if (ok) ok = s.fixed <= offsets[s.n_full];
  if (!ok) throw Refusal(name + ": settings do not match the schedule arrays");
}

_Masks::_Masks(const std::int64_t* offsets, const std::uint64_t* weights, const std::uint64_t* distribution,
               std::int64_t rows, std::int64_t M, std::int64_t samples, std::int64_t fixed, std::int64_t n_full,
               std::int64_t U, std::int64_t sampled_sizes, std::int64_t seed, std::int64_t first_row,
               std::uint64_t sampled_weight) {
  const i64 n = rows * samples;
  mask.assign(static_cast<std::size_t>(std::max<i64>(n * M, 1)), 0);
  weight.assign(static_cast<std::size_t>(std::max<i64>(n, 1)), 0);
  if (n < 1) return;
  const u64 gamma = agnostic::kGamma, uM = static_cast<u64>(M);
  // Each coalition is computed from its index c alone, so any split of the range gives the same
  // masks and no two items write the same cells.
  core::parallel_work(n, 8 * M, [&](i64 begin, i64 end) {
    std::vector<i64> perm(static_cast<std::size_t>(M));
    for (i64 c = begin; c < end; ++c) {
      const i64 r = c / samples, j = c - r * samples;
      std::uint8_t* z = mask.data() + c * M;
      bool flip = false;
      if (j < fixed) {
        // Finds the size whose offset range holds j. With M = 4, U = 1 and offsets 0, 8, 14, j = 5
        // gives k = 1 and b = 5: subset number 2 is {2}, and the odd b flips it to {0, 1, 3}. For
        // j = 9, k = 2 is unpaired, so b = 1 is the rank itself.
        i64 k = 1;
        while (k < n_full && offsets[k] <= j) ++k;
        const i64 b = j - offsets[k - 1];
        unrank_subset(k > U ? b : b / 2, k, M, z);
        flip = k <= U && (b & 1) != 0;
        weight[c] = weights[k - 1];
      } else {
        const i64 q = j - fixed;
        // Draws q = 2p and 2p + 1 share p and therefore the same subset; the odd one is flipped
        // into its complement.
        const u64 p = static_cast<u64>(q / 2);
        const u64 h = agnostic::row_hash(seed, first_row, r);
        // Pair p owns the M + 1 offsets starting at p * (M + 1) + 1. The first picks the size and
        // the shuffle uses later ones: with M = 4 and p = 0, offset 1 picks the size and 5, 4, 3
        // shuffle. Scaling by the last running total matches the draw to a distribution that may
        // not end at exactly 1.
        const u64 x = sf::sf64_mul(agnostic::uniform_bits(h + (p * (uM + 1) + 1) * gamma),
                                   distribution[sampled_sizes - 1]);
        i64 t = 0;
        while (t < sampled_sizes - 1 && !less(x, distribution[t])) ++t;
        const i64 size = n_full + 1 + t;
        for (i64 i = 0; i < M; ++i) perm[i] = i;
        for (i64 i = M - 1; i >= 1; --i) {
          const u64 st = h + ((p + 1) * (uM + 1) - static_cast<u64>(M - 1 - i)) * gamma;
          std::swap(perm[i], perm[agnostic::draw_below(st, i + 1)]);
        }
        for (i64 i = 0; i < size; ++i) z[perm[i]] = 1;
        flip = (q & 1) != 0;
        weight[c] = sampled_weight;
      }
      if (flip) {
        for (i64 f = 0; f < M; ++f) z[f] = static_cast<std::uint8_t>(1 - z[f]);
      }
    }
  });
}

_Masks::_Masks(const KshapSettings& s, const std::int64_t* offsets, const std::uint64_t* weights,
               const std::uint64_t* distribution)
    : _Masks(offsets, weights, distribution, s.rows, s.M, s.samples, s.fixed, s.n_full, s.U, s.sampled_sizes, s.seed,
             s.first_row, s.sampled_weight) {}

void kshap_synth(const float* explained, const float* background, const std::int64_t* offsets,
                 const std::uint64_t* weights, const std::uint64_t* distribution, float* out, const KshapSettings& s) {
  const i64 M = s.M, B = s.background;
  // Returning early also keeps c / s.samples below from dividing by zero.
  if (s.rows <= 0 || s.samples <= 0 || B <= 0 || M <= 0) return;
  const _Masks masks(s, offsets, weights, distribution);
  const i64 n = s.rows * s.samples;
  core::parallel_work(n, B * M, [&](i64 begin, i64 end) {
    std::vector<std::uint32_t> sel(static_cast<std::size_t>(M));
    for (i64 c = begin; c < end; ++c) {
      const std::uint8_t* z = masks.mask.data() + c * M;
      // Blending works on bits, so the 0 or 1 mask is widened once per coalition and reused for
      // all B background rows.
      for (i64 f = 0; f < M; ++f) sel[f] = z[f] != 0 ? ~0u : 0u;
      const float* x = explained + (c / s.samples) * M;
      float* o = out + c * B * M;
      for (i64 k = 0; k < B; ++k, o += M) blend_row(sel.data(), x, background + k * M, o, M);
    }
  });
}

void bg_mean(const float* src, std::uint64_t* dst, std::int64_t blocks, std::int64_t nb, std::int64_t width) {
  if (blocks <= 0 || width <= 0) return;
  const u64 div = sf::sf64_from_int(nb);
  core::parallel_work(blocks * width, 8 * nb, [&](i64 begin, i64 end) {
    // A worker's range may start or end in the middle of a block, so it is walked one block
    // segment at a time.
    for (i64 i = begin; i < end;) {
      // Entries i .. e - 1 share block b.
      const i64 b = i / width, c0 = i - b * width, e = std::min(end, (b + 1) * width), c1 = c0 + (e - i);
      for (i64 c = c0; c < c1; ++c) dst[b * width + c] = sf::sf64_div(widened_sum(src + b * nb * width + c, nb, width), div);
      i = e;
    }
  });
}

void kshap_solve(const float* outputs, const float* fx_in, const std::uint64_t* base, const std::int64_t* offsets,
                 const std::uint64_t* weights, const std::uint64_t* distribution, std::uint64_t* phi,
                 const KshapSettings& s, std::int64_t O, bool logit) {
  const i64 rows = s.rows, M = s.M, B = s.background, samples = s.samples;
  if (rows <= 0) return;
  const _Masks masks(s, offsets, weights, distribution);
  const i64 n = rows * samples;
  std::vector<u64> ey(static_cast<std::size_t>(std::max<i64>(n * O, 1))), fx(static_cast<std::size_t>(rows * O));
  const u64 divB = sf::sf64_from_int(B);
  core::parallel_work(n, 8 * B * O, [&](i64 begin, i64 end) {
    for (i64 c = begin; c < end; ++c) {
      // Output o of the B rows of coalition c lies O entries apart, hence the stride.
      for (i64 o = 0; o < O; ++o) ey[c * O + o] = sf::sf64_div(widened_sum(outputs + c * B * O + o, B, O), divB);
    }
  });
  // This is the block mean of a single row, so f(x) follows the same arithmetic as the coalition
  // means; adding to +0 also turns -0 into +0.
  for (i64 i = 0; i < rows * O; ++i) fx[i] = sf::sf64_div(sf::sf64_add(0, widen(fx_in[i])), kOne);
  if (logit) {
    // log(v / (1 - v)), so 0.5 maps to log(1) = 0. Only ey and fx pass through it; base is used as
    // given and has to be on the same scale already.
    const auto link = [](u64 v) { return sf::sf64_log(sf::sf64_div(v, sf::sf64_sub(kOne, v))); };
    core::parallel_work(n * O, 64, [&](i64 b, i64 e) {
      for (i64 i = b; i < e; ++i) ey[i] = link(ey[i]);
    });
    for (auto& v : fx) v = link(v);
  }
  // A single feature takes the whole difference; the general path would have no unknowns left to
  // solve for.
  if (M == 1) {
    for (i64 r = 0; r < rows; ++r) {
      for (i64 o = 0; o < O; ++o) phi[r * O + o] = sf::sf64_sub(fx[r * O + o], base[o]);
    }
    return;
  }
  const i64 K = M - 1, L = M - 1;
  // Saturating arithmetic keeps this cost estimate from overflowing for large M or sample counts.
  const i64 row_cost = core::host_sat_add(core::host_sat_mul(samples, K * (K + O)), K * K * (K + O));
  core::parallel_work(rows, row_cost, [&](i64 begin, i64 end) {
    std::vector<u64> A(static_cast<std::size_t>(K * K)), b(static_cast<std::size_t>(K * O)), y(O), d(O),
        x(static_cast<std::size_t>(K));
    std::vector<int> delta(static_cast<std::size_t>(K));
    std::vector<i64> perm(static_cast<std::size_t>(K));
    for (i64 r = begin; r < end; ++r) {
      // The buffers are reused for every row a worker handles, so the sums must be cleared first.
      std::fill(A.begin(), A.end(), 0);
      std::fill(b.begin(), b.end(), 0);
      // d is the total that the contributions of row r have to add up to, per output.
      for (i64 o = 0; o < O; ++o) d[o] = sf::sf64_sub(fx[r * O + o], base[o]);
      // With finite weights every term w * d_i * d_j is exact and symmetric in i and j (a
      // zero term leaves A as it is), so the upper triangle is summed and mirrored.
      bool symmetric = true;
      // An infinite or NaN weight breaks the symmetry: a zero delta skips its row of A but puts a
      // NaN in its column, so the full matrix is then summed instead.
      for (i64 si = 0; si < samples; ++si) symmetric = symmetric && (masks.weight[r * samples + si] & kExpMask) != kExpMask;
      // Normal equations of the weighted least squares with the last feature eliminated.
      for (i64 si = 0; si < samples; ++si) {
        const i64 c = r * samples + si;
        const std::uint8_t* z = masks.mask.data() + c * M;
        const u64 w = masks.weight[c];
        const int zL = z[L];
        const u64 zLb = zL != 0 ? kOne : 0;
        for (i64 o = 0; o < O; ++o) {
          // Requiring the contributions to sum to d replaces the last one by d minus the others.
          // That moves zL * d to the target side and turns column i into z[i] - z[L], which is -1,
          // 0 or 1.
          y[o] = sf::sf64_sub(sf::sf64_sub(ey[c * O + o], base[o]), sf::sf64_mul(zLb, d[o]));
        }
        for (i64 i = 0; i < K; ++i) delta[i] = static_cast<int>(z[i]) - zL;
        for (i64 i = 0; i < K; ++i) {
          if (delta[i] == 0) continue;
          const u64 wd = sf::sf64_mul(w, delta[i] > 0 ? kOne : kMinusOne);
          u64* Ai = A.data() + i * K;
          for (i64 j = symmetric ? i : 0; j < K; ++j) Ai[j] = add_term(Ai[j], mul_unit(wd, delta[j]));
          u64* bi = b.data() + i * O;
          for (i64 o = 0; o < O; ++o) bi[o] = sf::sf64_add(bi[o], sf::sf64_mul(wd, y[o]));
        }
      }
      if (symmetric) {
        for (i64 i = 1; i < K; ++i) {
          // The elimination below reads entries under the diagonal too, so the mirror must be
          // filled before it starts.
          for (i64 j = 0; j < i; ++j) A[i * K + j] = A[j * K + i];
        }
      }
      // Gaussian elimination with partial pivoting; rows stay in place, perm orders them.
      for (i64 i = 0; i < K; ++i) perm[i] = i;
      for (i64 v = 0; v < K; ++v) {
        i64 best = v;
        for (i64 q = v + 1; q < K; ++q) {
          // The strict comparison keeps the earlier row on ties, which fixes the pivot order; a
          // NaN never replaces the current best.
          if (greater_mag(A[perm[q] * K + v], A[perm[best] * K + v])) best = q;
        }
        std::swap(perm[v], perm[best]);
        const i64 pv = perm[v];
        const u64 pivot = A[pv * K + v];
        // No elimination is done for a zero pivot; the zero stays on the diagonal, where back
        // substitution recognizes it.
        if (is_zero(pivot)) continue;
        for (i64 q = v + 1; q < K; ++q) {
          const i64 t = perm[q];
          const u64 g = sf::sf64_div(A[t * K + v], pivot);
          if (is_zero(g)) continue;
          // Column v itself is not cleared, because back substitution reads only the diagonal and
          // the entries to its right.
          for (i64 col = v + 1; col < K; ++col) {
            A[t * K + col] = sf::sf64_sub(A[t * K + col], sf::sf64_mul(g, A[pv * K + col]));
          }
          for (i64 o = 0; o < O; ++o) b[t * O + o] = sf::sf64_sub(b[t * O + o], sf::sf64_mul(g, b[pv * O + o]));
        }
      }
      // Back substitution; a singular direction gets a zero contribution.
      for (i64 o = 0; o < O; ++o) {
        // Runs from the last unknown up, as each x[i] needs the x values after it. x is
        // overwritten for every output, so it is copied to phi before the next one.
        for (i64 i = K - 1; i >= 0; --i) {
          const i64 t = perm[i];
          u64 v = b[t * O + o];
          for (i64 col = i + 1; col < K; ++col) v = sf::sf64_sub(v, sf::sf64_mul(A[t * K + col], x[col]));
          x[i] = is_zero(A[t * K + i]) ? 0 : sf::sf64_div(v, A[t * K + i]);
        }
        u64 sum = 0;
        for (i64 i = 0; i < K; ++i) {
          phi[(r * M + i) * O + o] = x[i];
          sum = sf::sf64_add(sum, x[i]);
        }
        // The eliminated feature receives what is left of d, so the contributions add up to f(x)
        // minus the base up to rounding: with d = 1 and a sum of 0.7 it gets 0.3.
        phi[(r * M + L) * O + o] = sf::sf64_sub(d[o], sum);
      }
    }
  });
}

// Each unit walks 2M + 1 states: from pure background it switches features to the explained row in
// permutation order, reaches the full row at state M, then switches them back in the same order.
void pshap_synth(const float* explained, const float* background, float* out, std::int64_t rows, std::int64_t B,
                 std::int64_t M, std::int64_t P, std::int64_t seed, std::int64_t first_row) {
  const i64 S = 2 * M + 1, units = rows * P;
  if (rows < 1 || P < 1 || B < 1 || M < 1) return;
  core::parallel_work(units, S * B * M, [&](i64 begin, i64 end) {
    std::vector<std::int32_t> perm(static_cast<std::size_t>(M)), inv(static_cast<std::size_t>(M));
    std::vector<std::uint32_t> sel(static_cast<std::size_t>(M));
    for (i64 u = begin; u < end; ++u) {
      agnostic::pshap_perm_unit(u, M, P, seed, first_row, perm.data(), inv.data());
      const float* x = explained + (u / P) * M;
      float* o = out + u * S * B * M;
      for (i64 s = 0; s < S; ++s) {
        for (i64 f = 0; f < M; ++f) {
          const i64 p = inv[f];
          // With M = 3, state 2 takes positions 0 and 1 from the explained row, state 4 takes
          // positions 1 and 2, and state 6 takes none.
          sel[f] = (s <= M ? p < s : p >= s - M) ? ~0u : 0u;
        }
        for (i64 t = 0; t < B; ++t, o += M) blend_row(sel.data(), x, background + t * M, o, M);
      }
    }
  });
}

void pshap_values(const float* outputs, std::uint64_t* phi, std::int64_t rows, std::int64_t B, std::int64_t M,
                  std::int64_t O, std::int64_t P, std::int64_t seed, std::int64_t first_row) {
  const i64 S = 2 * M + 1, units = rows * P;
  if (rows < 1 || O < 1 || M < 1 || P < 1 || B < 1) return;
  // Inverse permutations and state means are kept for all units because the second loop is split
  // by phi entry and reads all P units of a row.
  std::vector<std::int32_t> perm(static_cast<std::size_t>(units * M)), inv(static_cast<std::size_t>(units * M));
  std::vector<u64> mean(static_cast<std::size_t>(units * S * O));
  const u64 divB = sf::sf64_from_int(B);
  core::parallel_work(units, core::host_sat_add(M * 8, 8 * S * B * O), [&](i64 begin, i64 end) {
    for (i64 u = begin; u < end; ++u) {
      agnostic::pshap_perm_unit(u, M, P, seed, first_row, perm.data() + u * M, inv.data() + u * M);
      for (i64 s = 0; s < S; ++s) {
        for (i64 o = 0; o < O; ++o) {
          mean[(u * S + s) * O + o] = sf::sf64_div(widened_sum(outputs + (u * S + s) * B * O + o, B, O), divB);
        }
      }
    }
  });
  const u64 div2P = sf::sf64_from_int(2 * P);
  core::parallel_work(rows * M * O, 32 * P, [&](i64 begin, i64 end) {
    for (i64 i = begin; i < end; ++i) {
      // Unpacks the flat index: with M = 3 and O = 2, i = 11 is row 1, feature 2, output 1.
      const i64 r = i / (M * O), f = (i / O) % M, o = i % O;
      u64 acc = 0;
      for (i64 k = 0; k < P; ++k) {
        const i64 u = r * P + k, p = inv[u * M + f];
        const u64* m = mean.data() + u * S * O;
        // Both differences compare a state that holds position p with its neighbor that does not.
        // For M = 3 and p = 1 they are m[2] - m[1] and m[4] - m[5]. Over all features they
        // telescope to m[M] - m[0] and m[M] - m[2M].
        const u64 fwd = sf::sf64_sub(m[(p + 1) * O + o], m[p * O + o]);
        const u64 bwd = sf::sf64_sub(m[(M + p) * O + o], m[(M + p + 1) * O + o]);
        acc = sf::sf64_add(sf::sf64_add(acc, fwd), bwd);
      }
      // Each of the P permutations adds one forward and one backward difference, hence the
      // division by 2P.
      phi[i] = sf::sf64_div(acc, div2P);
    }
  });
}

}  // namespace deruzo::xtrees::agnostic_host
