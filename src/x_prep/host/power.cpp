/*
 * Fits one column's power-transform lambda by a golden-section search. The constructor takes the
 * logarithms once; each neg_llf call maps those stored terms and scores the result without reading
 * the matrix again. pt_fit_host_unit deals with the constant-column case first, then builds the
 * column and narrows the bracket.
 */
#include "x_prep/host/power.hpp"

#include <bit>

#include "checks/numerics.hpp"
#include "x_prep/common.hpp"
#include "x_prep/power_search.hpp"
#include "x_prep/transform_power.hpp"

namespace deruzo::x_prep::host::power {

namespace {
constexpr std::int32_t kBoxCox = 1;
}

_Column::_Column(const float* a, int64_t input, int64_t n, int64_t stride, int64_t column, int32_t method) {
  log_terms.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  non_negative.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  const float* x = a + input + column;
  float A = 0.0f;
  for (int64_t r = 0; r < n; ++r) {
    const float xf = flush(x[r * stride]);
    if (xf != xf) continue;
    const bool s = xf >= 0.0f;
    float t;
    if (method == kBoxCox) {
      t = flush(checks::numerics::portable_logf(xf));
      A = flush(A + t);
    } else {
      t = flush(checks::numerics::portable_log1pf(s ? xf : flush(0.0f - xf)));
      // A negative value's term enters the sum with a minus sign: 3 and -3 both store ln 4, and
      // their contributions cancel to 0.
      A = s ? flush(A + t) : flush(A - t);
    }
    log_terms.push_back(t);
    non_negative.push_back(s);
  }
  log_term_sum = A;
  mapped.assign(log_terms.size(), 0.0f);
}

float _Column::neg_llf(float lambda, int32_t method) {
  const std::size_t m = log_terms.size();
  // A column with no rows or only NaN scores 0 for every lambda, which keeps the mean below from
  // dividing by zero.
  if (m == 0) return 0.0f;
  const bool yj = method != kBoxCox;
  float sum = 0.0f;
  for (std::size_t k = 0; k < m; ++k) {
    const float y = transform::power_from_log(log_terms[k], lambda, yj && !non_negative[k]);
    mapped[k] = y;
    sum = flush(sum + y);
  }
  const float mf = static_cast<float>(m);
  const float mean = flush(sum / mf);
  float ss = 0.0f;
  for (std::size_t k = 0; k < m; ++k) {
    const float d = flush(mapped[k] - mean);
    ss = flush(ss + flush(d * d));
  }
  return transform::pt_nll(static_cast<int64_t>(m), log_term_sum, ss, lambda);
}

void pt_fit_host_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtFitSlots>(p);
  const int32_t method = rec.method;
  float* out = a + int64_t{rec.lambdas_out} + i;
  if (method == 0) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(a[int64_t{rec.stats} + 2 * int64_t{rec.stride} + i]);
    // An all-zero exponent field means the variance is zero or subnormal; the column then gets
    // lambda 1 without a search.
    if ((b & 0x7F800000u) == 0) {
      *out = 1.0f;
      return;
    }
  }
  _Column col(a, rec.x, rec.rows, rec.stride, i, method);
  using power_search::Bracket;
  Bracket br{-8.0f, 8.0f, power_search::kInnerC, power_search::kInnerD};
  float nll_c = col.neg_llf(br.c, method);
  float nll_d = col.neg_llf(br.d, method);
  for (int step = 0; step < 48; ++step) {
    // The interior point that survives keeps its score, so a step costs one evaluation: 2 + 48 =
    // 50 in all.
    if (power_search::goes_left(nll_c, nll_d)) {
      br = br.left();
      nll_d = nll_c;
      nll_c = col.neg_llf(br.c, method);
    } else {
      br = br.right();
      nll_c = nll_d;
      nll_d = col.neg_llf(br.d, method);
    }
  }
  *out = br.mid();
}

}  // namespace deruzo::x_prep::host::power
