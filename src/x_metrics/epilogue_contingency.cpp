/*
 * Derives contingency tables, pair counts, entropies and mutual information from integer counts.
 * The table routine fills the caller's arrays and then passes the finished marginals to the
 * entropy helper. Expected mutual information visits each row and column pair, walks that cell's
 * possible counts and feeds the terms into one running exact sum, which is rounded only at the
 * end. Mutual information of a given table stands apart and uses the guarded sum, whose refusals
 * it rethrows.
 */
#include "x_metrics/epilogue_contingency.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "x_metrics/epilogue.hpp"

namespace deruzo::x_metrics::epilogue {

namespace {

using u64 = std::uint64_t;

// Signed overflow is undefined in C++, so these three compute in unsigned 64-bit, which wraps.
inline std::int64_t wadd(std::int64_t x, std::int64_t y) { return static_cast<std::int64_t>(static_cast<u64>(x) + static_cast<u64>(y)); }
inline std::int64_t wsub(std::int64_t x, std::int64_t y) { return static_cast<std::int64_t>(static_cast<u64>(x) - static_cast<u64>(y)); }
inline std::int64_t wmul(std::int64_t x, std::int64_t y) { return static_cast<std::int64_t>(static_cast<u64>(x) * static_cast<u64>(y)); }
inline double fl(std::int64_t x) { return static_cast<double>(x); }

// Floor division by a positive divisor.
inline std::int64_t floor_div(std::int64_t x, std::int64_t d) {
  // C++ division truncates towards zero, so a negative inexact quotient needs one less: -7 / 2
  // gives -3 and becomes -4.
  const std::int64_t q = x / d;
  return (x % d != 0 && x < 0) ? q - 1 : q;
}

// Non-overlapping partials of a running exact sum: fsum of the partials equals fsum of every
// value added, without keeping the values.
class Partials {
 public:
  // The swap puts the larger magnitude in x, which makes lo the exact rounding error of x + y.
  // Non-zero errors are written back over slots already read, since i never passes the read
  // position. Adding 1 to a stored 1e16 leaves the partials 1 and 1e16, so the 1 is not lost.
  void add(double x) {
    std::size_t i = 0;
    for (double y : p_) {
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      const double hi = x + y, lo = y - (hi - x);
      if (lo != 0.0) p_[i++] = lo;
      x = hi;
    }
    p_.resize(i);
    p_.push_back(x);
  }
  double sum() const { return fsum(p_); }

 private:
  std::vector<double> p_;
};

// The lower bound also keeps N + 2 a positive divisor for floor_div and N usable as a denominator.
void require_n(std::int64_t N) {
  if (N < 1 || N > 2147483647) throw Refusal("x_metrics epilogue: expected MI size goes the Python way");
}

// One cell's terms, appended in increasing count order.
void emi_cell(std::int64_t a, std::int64_t b, std::int64_t N, double la, double lb, std::vector<double>& up,
              std::vector<double>& down, std::vector<double>& both, Partials& terms) {
  // Possible cell counts run from lo = max(a + b - N, 0) to hi = min(a, b), and the walk starts at
  // the mode clamped into that range. For a = 3, b = 4, N = 10 the range is 0 to 3 and the mode is
  // 20 / 12, floored to 1.
  const std::int64_t hi = std::min(a, b);
  const std::int64_t mode = floor_div(wmul(wadd(a, 1), wadd(b, 1)), N + 2);
  const std::int64_t lo = std::max<std::int64_t>(wsub(wadd(a, b), N), 0);
  const std::int64_t m = std::max(mode, lo), o = std::min(m, hi);
  const std::int64_t rest = wsub(N, wadd(a, b));
  // Weights are relative to the starting count, which gets 1, so no factorials are needed. In the
  // same example up becomes 1, 0.6, 0.0667 and down becomes 0.3333; they sum to 2, so count 1 has
  // probability 0.5.
  up.assign(1, 1.0);
  down.clear();
  if (m < hi) {
    double q = 1.0;
    for (std::int64_t k = o + 1; k <= hi; ++k) {
      q = (q * fl(wmul(wadd(wsub(a, k), 1), wadd(wsub(b, k), 1)))) / fl(wmul(wadd(rest, k), k));
      // Each weight is a multiple of the one before, so after an underflow to zero the remaining
      // ones would be zero as well.
      if (q == 0.0) break;
      up.push_back(q);
    }
  }
  if (o > lo) {
    double d = 1.0;
    for (std::int64_t k = o - 1; k >= lo; --k) {
      d = (d * fl(wmul(wadd(wadd(rest, k), 1), k + 1))) / fl(wmul(wsub(a, k), wsub(b, k)));
      if (d == 0.0) break;
      down.push_back(d);
    }
  }
  both.assign(up.begin(), up.end());
  both.insert(both.end(), down.begin(), down.end());
  const double Z = fsum(both);
  const double fN = fl(N);
  const auto term = [&](std::int64_t k, double value) {
    // A count of zero contributes nothing and would ask for the logarithm of 0. This also means a
    // zero marginal, whose range ends at 0, never has its logarithm used.
    if (k <= 0) return;
    const double w = value / Z;
    if (w == 0.0) return;
    terms.add(w * ((fl(k) / fN) * ((portable_log_c(fl(wmul(k, N))) - la) - lb)));
  };
  // down was filled from o - 1 downwards, so reading it backwards and then up gives increasing
  // counts.
  const std::int64_t nd = static_cast<std::int64_t>(down.size());
  for (std::int64_t j = nd - 1; j >= 0; --j) term(o - 1 - j, down[j]);
  for (std::int64_t j = 0; j < static_cast<std::int64_t>(up.size()); ++j) term(o + j, up[j]);
}

template <bool PerCellRowLog>
double expected_mi_impl(const std::int64_t* rows, std::int64_t R, const std::int64_t* cols, std::int64_t C,
                        std::int64_t N) {
  require_n(N);
  if (PerCellRowLog && (R < 1 || C < 1)) return 0.0;
  std::vector<double> up, down, both;
  Partials terms;
  for (std::int64_t r = 0; r < R; ++r) {
    const std::int64_t a = rows[r];
    const double la_row = portable_log_c(fl(a));
    for (std::int64_t c = 0; c < C; ++c) {
      const std::int64_t b = cols[c];
      const double la = PerCellRowLog ? portable_log_c(fl(a)) : la_row;
      emi_cell(a, b, N, la, portable_log_c(fl(b)), up, down, both, terms);
    }
  }
  return terms.sum();
}

}  // namespace

double portable_log_c(double x) { return checks::numerics::portable_log64(x); }

double expected_mi(const std::int64_t* rows, std::int64_t R, const std::int64_t* cols, std::int64_t C, std::int64_t N) {
  return expected_mi_impl<false>(rows, R, cols, C, N);
}

double expected_mi_tasks(const std::int64_t* rows, std::int64_t R, const std::int64_t* cols, std::int64_t C,
                         std::int64_t N) {
  return expected_mi_impl<true>(rows, R, cols, C, N);
}

double _entropy_of(std::span<const std::int64_t> values) {
  if (values.empty()) return 1.0;
  std::int64_t S = 0;
  for (std::int64_t v : values) S = wadd(S, v);
  if (S == 0) return 1.0;
  const double lS = portable_log_c(fl(S));
  std::vector<double> terms;
  // Zero counts are skipped because their logarithm has no finite value. For counts 2 and 2 each
  // term is 0.5 * (ln 2 - ln 4), and the negated sum is ln 2, about 0.693.
  for (std::int64_t v : values)
    if (v != 0) terms.push_back((fl(v) / fl(S)) * (portable_log_c(fl(v)) - lS));
  const double s = fsum(terms);
  return -s;
}

void contingency_stats(const std::int32_t* bounds, std::int64_t R, std::int64_t C, std::int64_t K, std::int64_t* cells,
                       double* fcells, double addend, std::int64_t* rowsum, std::int64_t* colsum, std::int64_t* pairs,
                       double* entropies) {
  // The builtins report overflow rather than committing it, so oversized dimensions are caught
  // before any index is formed from them.
  std::int64_t span = 0, cells_n = 0, bytes = 0;
  if (K < R || R < 0 || C < 0 || K < C || __builtin_mul_overflow(R, K, &span) ||
      __builtin_add_overflow(span, C + 1, &span) || __builtin_mul_overflow(R, C, &cells_n) ||
      __builtin_mul_overflow(cells_n, std::int64_t{8}, &bytes) || R > (INT64_MAX >> 3) || C > (INT64_MAX >> 3)) {
    throw Refusal("x_metrics contingency_stats: invalid sizes");
  }
  // The caller's sum outputs are the working lists: no allocation grows with R or C.
  const std::span<std::int64_t> a(rowsum, static_cast<std::size_t>(R)), b(colsum, static_cast<std::size_t>(C));
  std::fill(a.begin(), a.end(), 0);
  std::fill(b.begin(), b.end(), 0);
  std::int64_t S1 = 0, S2 = 0;
  for (std::int64_t r = 0; r < R; ++r)
    for (std::int64_t c = 0; c < C; ++c) {
      // K is the row stride and may exceed C; the extra buckets are then ignored. When C equals K,
      // a row's last cell ends at the next row's first boundary. Boundaries 0, 3, 4, 6, 9 with R =
      // C = K = 2 give cells 3, 1, 2, 3.
      const std::int64_t n = std::int64_t{bounds[r * K + c + 1]} - std::int64_t{bounds[r * K + c]};
      cells[r * C + c] = n;
      a[r] = wadd(a[r], n);
      b[c] = wadd(b[c], n);
      S2 = wadd(S2, wmul(n, n));
      S1 = wadd(S1, n);
    }
  if (fcells != nullptr)
    for (std::int64_t i = 0; i < cells_n; ++i) fcells[i] = addend + fl(cells[i]);
  // This needs a second pass because the marginals are complete only after the first one.
  std::int64_t Sa = 0, Sb = 0;
  for (std::int64_t r = 0; r < R; ++r)
    for (std::int64_t c = 0; c < C; ++c) {
      Sa = wadd(Sa, wmul(a[r], cells[r * C + c]));
      Sb = wadd(Sb, wmul(cells[r * C + c], b[c]));
    }
  // These count ordered pairs of distinct items. Cells 3, 1, 2, 3 give S1 = 9, S2 = 23 and Sa = Sb
  // = 41, so the entries are 22, 18, 18, 14, which add up to 9 * 8 = 72.
  pairs[0] = wsub(wsub(wadd(wmul(S1, S1), S2), Sa), Sb);
  pairs[1] = wsub(Sb, S2);
  pairs[2] = wsub(Sa, S2);
  pairs[3] = wsub(S2, S1);
  entropies[0] = _entropy_of(a);
  entropies[1] = _entropy_of(b);
}

double mi_contingency(const std::int64_t* counts, std::int64_t R, std::int64_t C) {
  std::int64_t RC = 0;
  if (R < 0 || C < 0 || __builtin_mul_overflow(R, C, &RC) || RC > (INT64_MAX >> 3)) {
    throw Refusal("x_metrics epilogue: contingency size goes the Python way");
  }
  if (RC == 0) {  // no cells: the total is 0
    if (R == 1 || C == 1) return 0.0;
    throw Refusal("x_metrics epilogue: contingency size goes the Python way");
  }
  std::vector<std::int64_t> a(R, 0), b(C, 0);
  std::int64_t N = 0;
  for (std::int64_t r = 0; r < R; ++r)
    for (std::int64_t c = 0; c < C; ++c) {
      const std::int64_t n = counts[r * C + c];
      if (n < 0) throw Refusal("x_metrics epilogue: a negative count goes the Python way");
      a[r] = wadd(a[r], n);
      b[c] = wadd(b[c], n);
      N = wadd(N, n);
    }
  // Placed after the loop so that a negative count is still refused, and before the total check so
  // that a single row of zeros returns 0.0.
  if (R == 1 || C == 1) return 0.0;
  if (N < 1 || N > 2147483647) throw Refusal("x_metrics epilogue: contingency size goes the Python way");
  const double lN = portable_log_c(fl(N));
  std::vector<double> terms;
  for (std::int64_t r = 0; r < R; ++r)
    for (std::int64_t c = 0; c < C; ++c) {
      const std::int64_t n = counts[r * C + c];
      if (n == 0) continue;
      const double p = fl(n) / fl(N);
      const double u = portable_log_c(fl(wmul(a[r], b[c])));
      // Together t2 and d make m equal p * ln(n * N / (a * b)); regrouping them could change the
      // rounding.
      const double t2 = lN + (lN - u), d = portable_log_c(fl(n)) - lN;
      double m = (p * t2) + (p * d);
      // Terms this small are treated as rounding noise around independence and set to exactly
      // zero.
      if (std::fabs(m) < 0x1p-52) m = 0.0;
      terms.push_back(m);
    }
  const StrictSum s = fsum_strict(terms);
  if (s.refusal != nullptr) throw Refusal(s.refusal);
  // Rounding can leave a slightly negative total; this returns +0.0 for it, and for -0.0 too.
  return s.value > 0.0 ? s.value : 0.0;
}

}  // namespace deruzo::x_metrics::epilogue
