/*
 * Builds contingency-table statistics in the arena. Cells are read out of cumulative bounds and
 * reduced to row and column sums; from there one path squares the sums per block and forms pair
 * counts, and the other writes one log term per margin entry or cell and folds the terms, first
 * per block and then to a single value. Integer steps wrap modulo 2^64, so their order is free,
 * whereas float terms travel as (sum, carry) pairs folded in fixed blocks, which keeps the bits
 * independent of how items are split. Each stage needs the stored results of the earlier ones.
 */
#include "x_metrics/contingency.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "checks/numerics.hpp"
#include "core/mxcsr.hpp"

namespace deruzo::x_metrics::contingency {

namespace {

using common::add;
using common::D;
using common::div;
using common::f64;
using common::is_zero;
using common::mul;
using common::put_d;
using common::put_i64;
using common::sub;
using common::u64;
namespace sf = common::sf;

constexpr u64 kSign = 0x8000000000000000ull;

inline std::int64_t i64(const Arena& a, std::int64_t at) { return static_cast<std::int64_t>(D(a, at)); }
// Wrapping 64-bit integer arithmetic.
inline std::int64_t wadd(std::int64_t x, std::int64_t y) { return static_cast<std::int64_t>(static_cast<u64>(x) + static_cast<u64>(y)); }
inline std::int64_t wsub(std::int64_t x, std::int64_t y) { return static_cast<std::int64_t>(static_cast<u64>(x) - static_cast<u64>(y)); }
inline std::int64_t wmul(std::int64_t x, std::int64_t y) { return static_cast<std::int64_t>(static_cast<u64>(x) * static_cast<u64>(y)); }
inline u64 lg(u64 x) { return sf::sf64_log(x); }

// A compensated running sum: (s, c), the value s + c.
struct Comp {
  u64 s = 0, c = 0;
  // Recovers the rounding error of s + x in e and keeps it in c. Adding 1 to s = 2^53 leaves t =
  // 2^53 and z = 0, so e = 1 is saved. y is the carry of a sum being merged in.
  void add_pair(u64 x, u64 y) {
    const u64 t = add(s, x), z = sub(t, s);
    const u64 e = add(sub(s, sub(t, z)), sub(x, z));
    c = add(add(c, e), y);
    s = t;
  }
};

// Item i of an R x C grid: (r, c), r = 0 when C = 0.
inline void cell_of(std::int64_t i, std::int64_t C, std::int64_t& r, std::int64_t& c) {
  r = C != 0 ? i / C : 0;
  c = i - r * C;
}

}  // namespace

void task_cells(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<CellsSlots>(p);
  const std::int64_t A = s.bounds, C = s.cols, K = s.stride, R = s.rows;
  const std::int64_t end = std::min(hi, wmul(R, C));
  for (std::int64_t i = lo; i < end; ++i) {
    std::int64_t r, c;
    cell_of(i, C, r, c);
    const std::int64_t at = A + r * K + c;
    const std::int64_t n = std::int64_t{a.i32(at + 1)} - std::int64_t{a.i32(at)};
    put_i64(a, s.cells + 2 * i, n);
    if (s.float_cells >= 0) put_d(a, s.float_cells + 2 * i, add(f64(n), D(a, s.addend)));
  }
}

// The squares are of the single cells, not of the row sum; task_pairs needs their grand total.
void task_row_sums(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<MarginSlots>(p);
  const std::int64_t R = rec.rows, C = rec.cols;
  for (std::int64_t r = lo; r < std::min(hi, R); ++r) {
    std::int64_t s = 0, q = 0;
    for (std::int64_t c = 0; c < C; ++c) {
      const std::int64_t n = i64(a, rec.cells + 2 * (r * C + c));
      s = wadd(s, n);
      q = wadd(q, wmul(n, n));
    }
    put_i64(a, rec.sums + 2 * r, s);
    put_i64(a, rec.squares + 2 * r, q);
  }
}

void task_col_sums(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<MarginSlots>(p);
  const std::int64_t R = rec.rows, C = rec.cols;
  for (std::int64_t c = lo; c < std::min(hi, C); ++c) {
    std::int64_t s = 0;
    for (std::int64_t r = 0; r < R; ++r) s = wadd(s, i64(a, rec.cells + 2 * (r * C + c)));
    put_i64(a, rec.sums + 2 * c, s);
  }
}

// One index j walks rows and columns together, so the blocks must reach the larger of the two.
// With 3 rows, 5 columns and block 4, block 0 takes 3 rows and 4 columns, block 1 only column 4.
void task_block_squares(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<BlockSquaresSlots>(p);
  const std::int64_t R = s.rows, C = s.cols, B = s.block, nb = s.blocks;
  for (std::int64_t k = lo; k < std::min(hi, nb); ++k) {
    std::int64_t SA = 0, SB = 0, SQ = 0;
    for (std::int64_t j = B * k; j < B * (k + 1); ++j) {
      if (j < R) {
        const std::int64_t v = i64(a, s.row_sums + 2 * j);
        SA = wadd(SA, wmul(v, v));
        SQ = wadd(SQ, i64(a, s.row_squares + 2 * j));
      }
      if (j < C) {
        const std::int64_t v = i64(a, s.col_sums + 2 * j);
        SB = wadd(SB, wmul(v, v));
      }
    }
    put_i64(a, s.block_squares + 6 * k, SA);
    put_i64(a, s.block_squares + 6 * k + 2, SB);
    put_i64(a, s.block_squares + 6 * k + 4, SQ);
  }
}

// Counts ordered pairs of distinct samples: apart in both groupings, together only by column, only
// by row, and in both. Rows (2, 0) and (1, 1) give Sa = 8, Sb = 10, Sq = 6, N = 4 and so 4, 4, 2,
// 2, which add up to N (N - 1) = 12.
void task_pairs(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t) {
  if (lo != 0) return;
  const auto s = core::slots_of<PairsSlots>(p);
  std::int64_t Sa = 0, Sb = 0, Sq = 0;
  for (std::int64_t k = 0; k < s.blocks; ++k) {
    Sa = wadd(Sa, i64(a, s.block_squares + 6 * k));
    Sb = wadd(Sb, i64(a, s.block_squares + 6 * k + 2));
    Sq = wadd(Sq, i64(a, s.block_squares + 6 * k + 4));
  }
  const std::int64_t N = s.total;
  put_i64(a, s.pairs, wadd(wsub(wsub(wmul(N, N), Sa), Sb), Sq));
  put_i64(a, s.pairs + 2, wsub(Sb, Sq));
  put_i64(a, s.pairs + 4, wsub(Sa, Sq));
  put_i64(a, s.pairs + 6, wsub(Sq, N));
}

// Items below R are rows, the rest columns. Each term is p log p with p = v / N, so 2 of 4 gives
// 0.5 (log 2 - log 4), about -0.347.
void task_entropy_terms(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<MarginTermsSlots>(p);
  const std::int64_t R = s.rows, C = s.cols, N = s.total;
  for (std::int64_t i = lo; i < std::min(hi, R + C); ++i) {
    const std::int64_t v = i < R ? i64(a, s.row_sums + 2 * i) : i64(a, s.col_sums + 2 * (i - R));
    u64 t = 0;
    if (v != 0 && N > 0) {
      const u64 fv = f64(v), fN = f64(N);
      t = mul(div(fv, fN), sub(lg(fv), lg(fN)));
    }
    put_d(a, s.terms + 4 * i, t);
    put_d(a, s.terms + 4 * i + 2, 0);
  }
}

void task_block_fold(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<BlockFoldSlots>(p);
  const std::int64_t S = s.terms, n = s.n, P = s.partials, B = s.block, nb = s.blocks;
  for (std::int64_t k = lo; k < std::min(hi, nb); ++k) {
    Comp acc;
    for (std::int64_t j = B * k; j < std::min(B * k + B, n); ++j) acc.add_pair(D(a, S + 4 * j), D(a, S + 4 * j + 2));
    put_d(a, P + 4 * k, acc.s);
    put_d(a, P + 4 * k + 2, acc.c);
  }
}

void task_final_fold(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t) {
  if (lo != 0) return;
  const auto s = core::slots_of<FinalFoldSlots>(p);
  Comp acc;
  for (std::int64_t j = 0; j < s.blocks; ++j) acc.add_pair(D(a, s.partials + 4 * j), D(a, s.partials + 4 * j + 2));
  const u64 total = add(acc.s, acc.c);
  u64 out = total;
  if (s.kind == 0) {
    // Terms of p log p are negative or zero, so the entropy is their sum negated.
    out = s.extra == 0 ? common::kOne : total ^ kSign;
  } else if (s.kind == 1) {
    // Read as a signed integer, any pattern with the sign bit set is negative, so this one
    // comparison clears negative totals as well as zero.
    if (s.extra != 0 || static_cast<std::int64_t>(total) <= 0) out = 0;
  }
  put_d(a, s.out, out);
}

// Each term is (n / N) log(n N / (A B)), split into logs of integers. With n 2, N 4, A 2, B 3 it
// is 0.5 log(8 / 6), about 0.144.
void task_mi_terms(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<MiTermsSlots>(p);
  const std::int64_t R = s.rows, C = s.cols, N = s.total;
  for (std::int64_t i = lo; i < std::min(hi, wmul(R, C)); ++i) {
    const std::int64_t n = i64(a, s.cells + 2 * i);
    u64 m = 0;
    if (n > 0 && N > 0) {
      std::int64_t r, c;
      cell_of(i, C, r, c);
      const std::int64_t A = i64(a, s.row_sums + 2 * r), B = i64(a, s.col_sums + 2 * c);
      const u64 lN = lg(f64(N)), pr = div(f64(n), f64(N)), u = lg(f64(wmul(A, B)));
      const u64 t2 = add(add(u ^ kSign, lN), lN), d = sub(lg(f64(n)), lN);
      m = add(mul(pr, d), mul(pr, t2));
      // An exponent field below 971 means a magnitude under 2^-52 (971 - 1023 = -52); such terms
      // become exactly 0.
      if (((m >> 52) & 0x7FF) < 971) m = 0;
    }
    put_d(a, s.terms + 4 * i, m);
    put_d(a, s.terms + 4 * i + 2, 0);
  }
}

namespace {

// The expected-MI cell runs on the hardware float64 unit under a pinned control word:
// round to nearest, no flush-to-zero, no denormals-are-zero, every exception masked. Under
// it each addition, subtraction, multiplication, division and integer conversion is the
// correctly rounded IEEE operation, the same bits as the software binary64 operations, and
// the portable logarithm gives the software logarithm's bits; only NaN payloads could
// differ, so a NaN result is stored as the software default NaN.
constexpr unsigned kPinnedFloatMode = 0x1F80u;

inline double hw(std::int64_t v) { return static_cast<double>(v); }
inline double hlog(double x) { return checks::numerics::portable_log64(x); }
inline u64 stored(double v) { return v != v ? common::kNaN : std::bit_cast<u64>(v); }

// A compensated running sum in hardware float64, as Comp.
struct HComp {
  double s = 0.0, c = 0.0;
  void add1(double x) {
    const double t = s + x, z = t - s;
    // A build that lets the compiler reassociate floating point could reduce e to 0 and lose the
    // correction.
    const double e = (s - (t - z)) + (x - z);
    c = c + e;
    s = t;
  }
};

// k/N and log(k·N) of the counts k a range of cells meets, computed once per range: cells
// share their counts, and these are the costly parts of a term. Counts past the table are
// computed directly.
class CountTerms {
 public:
  CountTerms(std::int64_t N, std::int64_t size) : N_(N), fN_(hw(N)), q_(size), l_(size), have_(size, 0) {}
  void get(std::int64_t k, double& q, double& l) {
    if (k >= 0 && k < static_cast<std::int64_t>(have_.size())) {
      if (!have_[k]) {
        q_[k] = hw(k) / fN_;
        l_[k] = hlog(hw(wmul(k, N_)));
        have_[k] = 1;
      }
      q = q_[k];
      l = l_[k];
      return;
    }
    q = hw(k) / fN_;
    l = hlog(hw(wmul(k, N_)));
  }

 private:
  std::int64_t N_;
  double fN_;
  std::vector<double> q_, l_;
  std::vector<std::uint8_t> have_;
};

// Caps the table at about a million counts, 17 bytes each, for one call.
constexpr std::int64_t kCountTable = std::int64_t{1} << 20;

}  // namespace

// Computes the expected mutual information term of each cell with both margins fixed: the overlap
// k of a row of A and a column of B follows the hypergeometric distribution. A first pass sizes
// the count table from the largest possible overlap; the second starts at the likeliest k, walks
// up and down by ratios of neighbouring probabilities, and normalises by their sum, so no
// factorials are needed.
void emi_cell_unit(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const core::FloatModeScope pinned(kPinnedFloatMode);
  const auto s = core::slots_of<MarginTermsSlots>(p);
  const std::int64_t R = s.rows, C = s.cols, N = s.total;
  const std::int64_t end = std::min(hi, wmul(R, C));
  std::int64_t table = 0;
  for (std::int64_t i = lo; i < end; ++i) {
    std::int64_t r, c;
    cell_of(i, C, r, c);
    const std::int64_t top = std::min(i64(a, s.row_sums + 2 * r), i64(a, s.col_sums + 2 * c));
    // The largest overlap is itself looked up, hence top + 1 entries.
    if (top >= table) table = top < kCountTable ? top + 1 : kCountTable;
  }
  CountTerms counts(N, N > 0 ? table : 0);
  std::vector<double> ups, downs;
  for (std::int64_t i = lo; i < end; ++i) {
    std::int64_t r, c;
    cell_of(i, C, r, c);
    const std::int64_t A = i64(a, s.row_sums + 2 * r), B = i64(a, s.col_sums + 2 * c);
    HComp out;
    if (N > 0 && A > 0 && B > 0) {
      // The overlap lies between A + B - N and the smaller margin. For A 3, B 4, N 5 that is 2 to
      // 3, the mode is 20 / 7 = 2, and the one upward ratio is 2 / 3, giving weights 0.6 and 0.4.
      const std::int64_t lo_k = std::max<std::int64_t>(wsub(wadd(A, B), N), 0), hi_k = std::min(A, B);
      const std::int64_t mode = static_cast<std::int64_t>(static_cast<u64>(wmul(wadd(A, 1), wadd(B, 1))) / static_cast<u64>(N + 2));
      const std::int64_t m = std::max(mode, lo_k), o = std::min(m, hi_k);
      const std::int64_t rest = wsub(N, wadd(A, B));  // N - a - b
      // The ratios of both walks, P(k)/P(o), in walk order: the normaliser adds them up and
      // the terms reuse them.
      ups.clear();
      downs.clear();
      HComp Zs;
      Zs.s = 1.0;
      if (m < hi_k) {
        double ratio = 1.0;
        for (std::int64_t k = o; k < hi_k; ++k) {
          ratio = (ratio * hw(wmul(wsub(A, k), wsub(B, k)))) / hw(wmul(wadd(rest, 1 + k), k + 1));
          // Later ratios are products of this one, so after underflow to 0 all of them would be 0.
          if (ratio == 0.0) break;
          Zs.add1(ratio);
          ups.push_back(ratio);
        }
      }
      if (o > lo_k) {
        double ratio = 1.0;
        for (std::int64_t k = o; k > lo_k; --k) {
          ratio = (ratio * hw(wmul(wadd(rest, k), k))) / hw(wmul(wadd(wsub(A, k), 1), wadd(wsub(B, k), 1)));
          if (ratio == 0.0) break;
          Zs.add1(ratio);
          downs.push_back(ratio);
        }
      }
      const double Z = Zs.s + Zs.c;
      const double la = hlog(hw(A)), lb = hlog(hw(B));
      const auto term = [&](std::int64_t k, double w) {
        double q, l;
        counts.get(k, q, l);
        return (q * ((l - la) - lb)) * w;
      };
      // An overlap of 0 contributes nothing and its logarithm is not finite, so the starting point
      // is skipped when it is 0.
      if (m != 0) {
        const double inv = 1.0 / Z;
        if (inv != 0.0) out.add1(term(o, inv));
      }
      for (std::size_t j = 0; j < ups.size(); ++j) {
        const double w = ups[j] / Z;
        if (w != 0.0) out.add1(term(o + static_cast<std::int64_t>(j) + 1, w));
      }
      for (std::size_t j = 0; j < downs.size(); ++j) {
        const std::int64_t k = o - static_cast<std::int64_t>(j);
        // downs[j] belongs to k - 1, so k = 1 would be the overlap 0, which adds nothing.
        if (k < 2) break;
        const double w = downs[j] / Z;
        if (w != 0.0) out.add1(term(k - 1, w));
      }
    }
    // A cell with an empty margin still writes a zero pair, because the fold reads terms without
    // checking margins.
    put_d(a, s.terms + 4 * i, stored(out.s));
    put_d(a, s.terms + 4 * i + 2, stored(out.c));
  }
}

}  // namespace deruzo::x_metrics::contingency
