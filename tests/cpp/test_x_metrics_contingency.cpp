// The expected-mutual-information cell against its rule written out plainly in software
// binary64, bit for bit, for consistent and inconsistent sample counts and under a caller
// control word with flush-to-zero, denormals-are-zero and another rounding mode set.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "checks/soft_f64.hpp"
#include "x_metrics/common.hpp"
#include "x_metrics/contingency.hpp"

namespace {

namespace sf = deruzo::checks::soft_f64;
using u64 = std::uint64_t;

// Turns an integer into the bits of a software binary64 value, so the reference works on plain
// integers until the moment a factor is needed.
u64 F(std::int64_t v) { return sf::sf64_from_int(v); }

// A running sum in two parts: g is the rounded total and c gathers what each rounding dropped. For
// g = 2^53 and x = 1 the total stays 2^53 and c gains 1.
struct Comp {
  u64 g = 0, c = 0;
  void add(u64 x) {
    // z is the share of x that really reached t. The next line then adds what g lost to what x
    // lost, so neither operand has to be the larger one.
    const u64 t = sf::sf64_add(g, x), z = sf::sf64_sub(t, g);
    const u64 e = sf::sf64_add(sf::sf64_sub(g, sf::sf64_sub(t, z)), sf::sf64_sub(x, z));
    c = sf::sf64_add(c, e);
    g = t;
  }
};
// The shift drops the sign bit, so +0 and -0 both count as zero.
bool zero(u64 x) { return (x << 1) == 0; }

// The cell's rule step by step: normaliser walks, then the start, upward and downward terms.
std::pair<u64, u64> reference(std::int64_t a, std::int64_t b, std::int64_t N) {
  Comp out;
  // An empty row, column or sample returns two zero words here, before a logarithm or a division
  // could see the zero.
  if (!(N > 0 && a > 0 && b > 0)) return {0, 0};
  // The range of possible overlaps. With a = 17, b = 40, N = 50 it is 7 to 17; with N = 2 it is 55
  // to 17, an empty range.
  const std::int64_t lo = std::max<std::int64_t>(a + b - N, 0), hi = std::min(a, b);
  // Integer division picks the start: 18 * 41 / 52 gives 14 for N = 50. For N = 2, m is 184 and o
  // is clamped to 17, so neither m < hi nor o > lo holds and just the start term remains.
  const std::int64_t mode = (a + 1) * (b + 1) / (N + 2), m = std::max(mode, lo), o = std::min(m, hi);
  // Ratio of the weight at k + 1 to the weight at k. The integer products are exact; multiplying
  // before dividing fixes where the rounding falls. For a = 3, b = 2, N = 50, k = 0 it is 6 / 46.
  const auto up = [&](u64 r, std::int64_t k) {
    return sf::sf64_div(sf::sf64_mul(r, F((a - k) * (b - k))), F((N - a - b + 1 + k) * (k + 1)));
  };
  // The inverse step, from k to k - 1: the same example at k = 1 gives 46 / 6.
  const auto down = [&](u64 r, std::int64_t k) {
    return sf::sf64_div(sf::sf64_mul(r, F((N - a - b + k) * k)), F((a - k + 1) * (b - k + 1)));
  };
  Comp Z;
  // The start has weight one and the other weights are relative to it, so their sum is the
  // normaliser.
  Z.g = 0x3FF0000000000000ull;
  if (m < hi) {
    u64 r = 0x3FF0000000000000ull;
    for (std::int64_t k = o; k < hi; ++k) {
      r = up(r, k);
      // Each later weight is a multiple of this one, so after an underflow to zero the walk has
      // nothing more to add.
      if (zero(r)) break;
      Z.add(r);
    }
  }
  if (o > lo) {
    u64 r = 0x3FF0000000000000ull;
    for (std::int64_t k = o; k > lo; --k) {
      r = down(r, k);
      if (zero(r)) break;
      Z.add(r);
    }
  }
  const u64 z = sf::sf64_add(Z.g, Z.c), la = sf::sf64_log(F(a)), lb = sf::sf64_log(F(b));
  const auto term = [&](std::int64_t k, u64 w) {
    const u64 t = sf::sf64_sub(sf::sf64_sub(sf::sf64_log(F(k * N)), la), lb);
    return sf::sf64_mul(sf::sf64_mul(sf::sf64_div(F(k), F(N)), t), w);
  };
  // A start at zero overlap contributes nothing, and its term would need the logarithm of zero.
  if (m != 0) {
    const u64 inv = sf::sf64_div(0x3FF0000000000000ull, z);
    if (!zero(inv)) out.add(term(o, inv));
  }
  if (m < hi) {
    u64 r = 0x3FF0000000000000ull;
    // The walk is run again because its weights can be divided only now that z is complete; r
    // after the step belongs to k + 1.
    for (std::int64_t k = o; k < hi; ++k) {
      r = up(r, k);
      if (zero(r)) break;
      const u64 w = sf::sf64_div(r, z);
      if (!zero(w)) out.add(term(k + 1, w));
    }
  }
  if (o > lo) {
    u64 r = 0x3FF0000000000000ull;
    for (std::int64_t k = o; k > lo; --k) {
      r = down(r, k);
      if (zero(r)) break;
      // For k = 1 the target is overlap zero, which has no term.
      if (k >= 2) {
        const u64 w = sf::sf64_div(r, z);
        if (!zero(w)) out.add(term(k - 1, w));
      }
    }
  }
  // The two parts stay apart because the cell stores them as separate doubles.
  return {out.g, out.c};
}

}  // namespace

TEST(XMetricsContingency, ExpectedMiCellMatchesTheSoftwareRule) {
  // The zero row takes the early return, and totals above the smaller N values give the
  // inconsistent cells.
  const std::vector<std::int64_t> rows = {1, 3, 17, 250, 4000, 9000, 0, 33};
  const std::vector<std::int64_t> cols = {1, 2, 40, 600, 5000, 12000};
  for (const std::int64_t N : {2, 50, 13333, 20000, 2147483647}) {
    for (const unsigned csr : {0x1F80u, 0x9FC0u | 0x6000u}) {  // the pinned mode; FTZ, DAZ and rounding toward zero
      // Counted in 32-bit words: two per total and four per cell. Eight rows and six columns need
      // 16 + 12 + 192 = 220 words.
      std::vector<std::uint32_t> w(2 * rows.size() + 2 * cols.size() + 4 * rows.size() * cols.size());
      const std::int64_t R = rows.size(), C = cols.size(), rs = 0, cs = 2 * R, out = 2 * R + 2 * C;
      std::atomic<std::int32_t> bad{0};
      const deruzo::x_metrics::common::Arena arena{w.data(), static_cast<std::int64_t>(w.size()),
                                                   static_cast<std::int64_t>(w.size()), R * C, &bad};
      for (std::int64_t r = 0; r < R; ++r) deruzo::x_metrics::common::put_i64(arena, rs + 2 * r, rows[r]);
      for (std::int64_t c = 0; c < C; ++c) deruzo::x_metrics::common::put_i64(arena, cs + 2 * c, cols[c]);
      const std::int32_t p[6] = {static_cast<std::int32_t>(rs), static_cast<std::int32_t>(cs), static_cast<std::int32_t>(R),
                                 static_cast<std::int32_t>(C), static_cast<std::int32_t>(N), static_cast<std::int32_t>(out)};
      const unsigned saved = _mm_getcsr();
      _mm_setcsr(csr);
      deruzo::x_metrics::contingency::emi_cell_unit(arena, p, 0, R * C);
      const unsigned after = _mm_getcsr();
      // The control word is put back before the expectations and the reference run, so they work
      // in the test's own mode.
      _mm_setcsr(saved);
      EXPECT_EQ(after, csr) << "the caller's control word comes back";
      for (std::int64_t i = 0; i < R * C; ++i) {
        // Cells run row by row: with six columns, cell 7 is row 1, column 1.
        const auto [e, f] = reference(rows[i / C], cols[i % C], N);
        EXPECT_EQ(deruzo::x_metrics::common::D(arena, out + 4 * i), e) << "cell " << i << " N " << N;
        EXPECT_EQ(deruzo::x_metrics::common::D(arena, out + 4 * i + 2), f) << "cell " << i << " N " << N;
      }
    }
  }
}
