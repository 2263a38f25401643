/*
 * Sums float64 arrays and rows so that rounding error and special values are handled explicitly. A
 * Scan splits the input into special values and finite terms; finite terms go to _exact_sum, while
 * a NaN or infinity decides the result by itself. fsum_f64 and row_stds_f64 both go through
 * _fsum_terms, whereas row_means_f64 applies Scan directly and nsum_f64 uses neither.
 */
#include "bindings/deruzo_base/array_helpers/exact_sums.hpp"

#include <cmath>
#include <vector>

#include "glm/impl/lm_finish.hpp"

namespace deruzo::bindings::array_helpers {
namespace {

using glm::impl::_exact_sum;

// What a scan of values finds: the last NaN, either infinity, and the finite terms.
struct Scan {
  bool nan = false, pos_inf = false, neg_inf = false;
  double last_nan = 0.0;
  std::vector<double> finite;

  explicit Scan(std::span<const double> values) {
    finite.reserve(values.size());
    for (const double v : values) {
      if (std::isnan(v)) {
        nan = true;
        last_nan = v;
      } else if (v == INFINITY) {
        pos_inf = true;
      } else if (v == -INFINITY) {
        neg_inf = true;
      } else {
        finite.push_back(v);
      }
    }
  }
};

}  // namespace

double nsum_f64(const double* src, std::int64_t n) {
  // Adding 0.0 turns a leading -0.0 into +0.0.
  double s = 0.0 + src[0];
  double c = 0.0;
  for (std::int64_t i = 1; i < n; ++i) {
    const double v = src[i];
    const double t = s + v;
    // Subtracting t from the larger operand recovers what the addition dropped: for s = 1e16 and v
    // = 1, t is 1e16 and (s - t) + v puts the lost 1 into c.
    if (std::fabs(v) <= std::fabs(s)) {
      c = c + ((s - t) + v);
    } else {
      c = c + ((v - t) + s);
    }
    s = t;
  }
  // c - c is 0.0 only for a finite c, so a NaN or infinite compensation is dropped.
  return (c != 0.0 && c - c == 0.0) ? s + c : s;
}

std::pair<bool, double> _fsum_terms(std::span<const double> values, std::int64_t n) {
  const Scan scan(values.first(static_cast<std::size_t>(n)));
  if (scan.nan) return {scan.pos_inf && scan.neg_inf, scan.last_nan};
  if (scan.pos_inf) return {scan.neg_inf, INFINITY};
  if (scan.neg_inf) return {false, -INFINITY};
  double e = _exact_sum(scan.finite);
  if (std::isfinite(e)) return {false, e};

  // Scaling by 2^-64 is exact for every term that loses no bits doing so; those are the
  // large ones. The others are far too small to overflow and are added back unscaled.
  std::vector<double> scaled, small;
  for (const double h : scan.finite) {
    if ((h * 0x1p-64) * 0x1p64 == h) {
      scaled.push_back(h * 0x1p-64);
    } else {
      small.push_back(h);
    }
  }
  const double f = _exact_sum(scaled);
  e = f * 0x1p64;
  if (std::isinf(e) || small.empty()) return {false, e};
  // Summing the terms together with -f gives the rounding error of f, which has to join the small
  // terms before the final rounding.
  scaled.push_back(-f);
  const double r = _exact_sum(scaled);
  std::vector<double> last{e, r * 0x1p64};
  last.insert(last.end(), small.begin(), small.end());
  return {false, _exact_sum(last)};
}

int fsum_f64(const double* src, std::int64_t n, double* out) {
  const std::vector<double> values(src, src + n);
  const auto [conflict, x] = _fsum_terms(values, n);
  if (conflict) return 1;
  *out = x;
  if (std::isinf(x)) {
    // An infinity among the inputs accounts for an infinite result; without one it comes from
    // overflow.
    for (const double v : values) {
      if (std::isinf(v)) return 0;
    }
    return 1;
  }
  return 0;
}

std::int64_t row_means_f64(const double* src, std::int64_t rows, std::int64_t cols, double* out) {
  std::int64_t unwritten = 0;
  for (std::int64_t r = 0; r < rows; ++r) {
    const Scan scan(std::span<const double>(src + r * cols, static_cast<std::size_t>(cols)));
    if (scan.pos_inf && scan.neg_inf) {
      ++unwritten;
      continue;
    }
    double value;
    if (scan.nan) {
      value = scan.last_nan;
    } else if (scan.pos_inf) {
      value = INFINITY;
    } else if (scan.neg_inf) {
      value = -INFINITY;
    } else {
      value = _exact_sum(scan.finite);
    }
    out[r] = value / static_cast<double>(cols);
  }
  return unwritten;
}

void row_stds_f64(const double* src, std::int64_t rows, std::int64_t cols, const double* means, double* out) {
  std::vector<double> sq(static_cast<std::size_t>(cols));
  for (std::int64_t r = 0; r < rows; ++r) {
    const double m = means[r];
    for (std::int64_t c = 0; c < cols; ++c) {
      const double d = src[r * cols + c] - m;
      sq[c] = d * d;
    }
    // A square is never -inf, so the conflict flag cannot be set and only the value is needed.
    const double s = _fsum_terms(sq, cols).second;
    out[r] = std::sqrt(s / static_cast<double>(cols));
  }
}

}  // namespace deruzo::bindings::array_helpers
