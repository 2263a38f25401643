/*
 * Holds the arithmetic of predicting with a fitted binary classifier and of merging several
 * one-vs-rest results. The residual, the row scaling and the variance work on float32 lists and
 * feed the latent mean and variance of each test point. From those two numbers a probability is
 * computed in float64 by averaging a sigmoid, approximated by five error functions, over the
 * latent Gaussian. The combination step then normalises the class columns per row and picks a
 * label.
 */
#include "gaussian_process/host/gpc_steps.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "gaussian_process/gp_var_seg.hpp"

namespace deruzo::gaussian_process::host {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kLambda[5] = {0.41, 0.4, 0.37, 0.44, 0.39};
constexpr double kCoef[5] = {-1854.8214151, 3516.89893646, 221.29346712, 128.12323805, -2010.49422654};

// Row ranges of the two row loops: one task below `serial_below` rows.
template <class Body>
void row_tasks(std::int64_t n, std::int64_t serial_below, Body&& body) {
  // An n of 0 or less also lands here and gives the body an empty range.
  if (n < serial_below) {
    body(std::int64_t{0}, n);
    return;
  }
  core::parallel_ranges(n, body);
}

}  // namespace

std::vector<float> gpc_residual(std::span<const float> a, std::span<const float> b) {
  std::vector<float> r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = flush(flush(a[i]) - flush(b[i]));
  return r;
}

std::vector<float> gpc_scale_rows(std::span<const float> m, std::span<const float> s, std::int64_t rows,
                                  std::int64_t cols) {
  if (rows < 1 || cols < 1) return {};
  std::vector<float> out(static_cast<std::size_t>(rows * cols));
  for (std::int64_t i = 0; i < rows; ++i) {
    const float si = flush(s[i]);
    for (std::int64_t j = 0; j < cols; ++j) out[i * cols + j] = flush(si * flush(m[i * cols + j]));
  }
  return out;
}

std::vector<float> gpc_latent_var(std::span<const float> v, std::int64_t rows, std::int64_t cols, float prior) {
  if (cols < 1) return {};
  std::vector<float> out = gp_var_seg_sumsq_cols(v, rows, cols);
  const float p = flush(prior);
  // Rounding can leave a tiny negative variance. It is passed on as it is, and gpc_proba_row then
  // treats it as zero variance.
  for (float& x : out) x = flush(p - x);
  return out;
}

double gpc_erf(double x) {
  if (std::isnan(x)) return x;
  const double t = std::fabs(x);
  const double u = t * t;
  double e;
  if (t < 3.0) {
    // Term j is t(-u)^j / j!, built from the one before, and enters the sum divided by 2j + 1. For
    // t = 1 the sum starts 1 - 1/3 + 1/10, tends to about 0.7468, and the factor 2/sqrt(pi) gives
    // 0.8427.
    double term = t, sum = t;
    for (int j = 1; j <= 79; ++j) {
      term = ((-u) * term) / j;
      sum = sum + term / (2 * j + 1);
    }
    e = sum * 1.1283791670955126;
  } else if (t < 6.0) {
    double q = t;
    // The continued fraction is evaluated from its innermost level outwards, so j must run down.
    // The next line turns q into erfc(t) = e^-u / (q sqrt(pi)) and subtracts it from 1.
    for (int j = 40; j >= 1; --j) q = t + (0.5 * j) / q;
    e = 1.0 - checks::numerics::portable_exp64(-u) / (q * 1.7724538509055159);
  } else {
    e = 1.0;
  }
  return x < 0.0 ? -e : e;
}

double gpc_proba_row(float mean, float var) {
  const double m = flush(mean);
  const double s = flush(var);
  double acc = 0.0;
  if (s > 0.0) {
    // With t2 twice the variance, l and den / 2 are both sqrt(2 pi s), so l / den is about one
    // half, the factor the other branch writes directly. The separate operations keep their own
    // roundings, so simplifying them can change result bits.
    const double t2 = s + s;
    const double g = std::sqrt(t2 * kPi);
    const double den = g + g;
    const double alpha = 1.0 / t2;
    const double l = std::sqrt(kPi / alpha);
    for (int p = 0; p < 5; ++p) {
      // The variance shrinks the mean's effect: for s = 2 alpha is 0.25, and lambda 0.4 scales the
      // argument by sqrt(0.25 / 0.41), about 0.78. As s goes to 0 the factor goes to 1, which is
      // the other branch.
      const double x = (kLambda[p] * m) * std::sqrt(alpha / std::fma(kLambda[p], kLambda[p], alpha));
      acc = std::fma(kCoef[p], (gpc_erf(x) * l) / den, acc);
    }
  } else {
    for (int p = 0; p < 5; ++p) acc = std::fma(kCoef[p], 0.5 * gpc_erf(kLambda[p] * m), acc);
  }
  // The constant is half the sum of kCoef. A mean of 0 makes every error function 0, so the result
  // is then this value, just under one half.
  return acc + 0.49999999500016656;
}

std::vector<double> gpc_proba(std::span<const float> f_star, std::span<const float> var_f, std::int64_t n) {
  std::vector<double> out(static_cast<std::size_t>(n > 0 ? n : 0), 0.0);
  row_tasks(n, 128, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) out[i] = gpc_proba_row(f_star[i], var_f[i]);
  });
  return out;
}

void gpc_ovr_combine_rows(std::span<const double* const> class_cols, double* proba, std::int32_t* codes,
                          std::int64_t n) {
  const auto k = static_cast<std::int64_t>(class_cols.size());
  if (n < 1 || k < 1) {
    throw Refusal("gpc_ovr_combine: n and k must be positive, got n=" + std::to_string(n) + " k=" + std::to_string(k));
  }
  // Owned copy: outputs may overlap an input column.
  std::vector<std::uint64_t> cols(static_cast<std::size_t>(k * n));
  for (std::int64_t c = 0; c < k; ++c) {
    std::memcpy(cols.data() + c * n, class_cols[c], static_cast<std::size_t>(n) * sizeof(std::uint64_t));
  }
  row_tasks(n, 2, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      std::uint64_t sum = 0;
      // The columns lie one after another in cols, so index r is class 0 of row r. It seeds the
      // maximum, while the sum below still includes it.
      double best = std::bit_cast<double>(cols[r]);
      std::int32_t arg = 0;
      for (std::int64_t c = 0; c < k; ++c) {
        const std::uint64_t v = cols[c * n + r];
        sum = checks::soft_f64::sf64_add(sum, v);
        // The strict comparison keeps the earlier class on a tie: {0.2, 0.6, 0.6} gives code 1.
        if (c >= 1 && std::bit_cast<double>(v) > best) {
          best = std::bit_cast<double>(v);
          arg = static_cast<std::int32_t>(c);
        }
      }
      for (std::int64_t c = 0; c < k; ++c) proba[r * k + c] = std::bit_cast<double>(checks::soft_f64::sf64_div(cols[c * n + r], sum));
      codes[r] = arg;
    }
  });
}

}  // namespace deruzo::gaussian_process::host
