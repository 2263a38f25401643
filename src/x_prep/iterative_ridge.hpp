#pragma once
// The iterative imputer's Bayesian ridge fit of one target column on its predictors, by
// evidence updates of the noise precision alpha and the weight precision lambda, from the
// centred Gram matrix, the means and an eigen-decomposition of the predictors' sub-Gram;
// and the posterior covariance of the coefficients. One float32 operation at a time,
// every operand and result flushed, sums in ascending index order.
#include <cmath>
#include <vector>

#include "core/record_slots.hpp"
#include "x_prep/common.hpp"
#include "x_prep/iterative_gram.hpp"

namespace deruzo::x_prep::iterative {

// max(0, x) that passes NaN and -0 unchanged.
inline float clamp0(float x) { return 0.0f > x ? 0.0f : x; }

inline constexpr float kGammaPrior = 2e-6f;        // shape + rate of both gamma priors
inline constexpr float kBrTolerance = 0.001f;       // on the summed absolute coefficient change
inline constexpr int kBrUpdates = 300;
inline constexpr float kVarFloor = 0x1p-52f;

// The slots of an op 56 record, p0 first.
struct IiBrSlots {
  std::int32_t gram;          // G, d × d
  std::int32_t cols;          // d
  std::int32_t target;        // the target column t
  std::int32_t values;        // the eigenvalues of the predictors' sub-Gram
  std::int32_t vectors;       // its eigenvectors, the columns of the k × k V
  std::int32_t means;         // d means
  std::int32_t count;         // the training count, one cell
  std::int32_t coef;          // d coefficients out, +0 off the predictors
  std::int32_t intercept;     // one cell out
  std::int32_t stop;          // the stop cell
  std::int32_t w;             // k scratch cells for the projection
  std::int32_t flags1;        // column j's predictor flag at flags1 - 1 + j, or 0: every j != t
  std::int32_t alpha_lambda;  // > 0: alpha out at alpha_lambda - 1, lambda at alpha_lambda
};

// Op 56, whole op (slots: IiBrSlots): coefficients, intercept and, when asked, alpha and
// lambda of target t. Nothing is written while the stop cell is set. At most 300 evidence
// updates.
inline void ii_br_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiBrSlots>(p);
  if (is_set(a[rec.stop])) return;
  const int64_t d = rec.cols, t = rec.target;
  std::vector<int64_t> pred;
  for (int64_t j = 0; j < d; ++j) {
    if (is_predictor(a, j, t, rec.flags1)) pred.push_back(j);
  }
  const auto k = static_cast<int64_t>(pred.size());
  const float* G = a + rec.gram;
  const float* lam = a + rec.values;
  const float* V = a + rec.vectors;
  const float* mu = a + rec.means;
  float* coef = a + rec.coef;
  float* w = a + rec.w;
  auto g = [&](int64_t r, int64_t c) { return flush(G[r * d + c]); };
  const float Gtt = g(t, t);
  const float nf = flush(a[rec.count]);
  for (int64_t i = 0; i < k; ++i) {
    float s = 0.0f;
    for (int64_t r = 0; r < k; ++r) s = flush(s + flush(flush(V[r * k + i]) * g(pred[r], t)));
    w[i] = s;
  }
  std::vector<float> e(k);
  for (int64_t i = 0; i < k; ++i) e[i] = flush(clamp0(flush(lam[i])));
  const float var = nf > 0.0f ? flush(Gtt / nf) : 0.0f;
  float alpha = flush(1.0f / flush(var + kVarFloor));
  float lambda = 1.0f;
  for (int64_t j = 0; j < d; ++j) coef[j] = 0.0f;

  float norm = 0.0f, delta = 0.0f;
  // One computation of the coefficients under the current alpha and lambda.
  auto solve = [&] {
    const float ratio = flush(flush(lambda) / flush(alpha));
    norm = 0.0f;
    delta = 0.0f;
    for (int64_t r = 0; r < k; ++r) {
      float c = 0.0f;
      for (int64_t i = 0; i < k; ++i) {
        c = flush(c + flush(flush(flush(V[r * k + i]) * flush(w[i])) / flush(ratio + e[i])));
      }
      const float old = flush(coef[pred[r]]);
      const float diff = flush(c - old);
      coef[pred[r]] = c;
      norm = flush(norm + flush(c * c));
      delta = flush(delta + std::fabs(diff));
    }
  };
  for (int counter = kBrUpdates + 1;; --counter) {
    solve();
    if (counter == 1) break;
    float s1 = 0.0f, s3 = 0.0f;
    for (int64_t r = 0; r < k; ++r) s1 = flush(s1 + flush(flush(coef[pred[r]]) * g(pred[r], t)));
    for (int64_t r = 0; r < k; ++r) {
      float s2 = 0.0f;
      for (int64_t l = 0; l < k; ++l) s2 = flush(s2 + flush(g(pred[r], pred[l]) * flush(coef[pred[l]])));
      s3 = flush(s3 + flush(flush(coef[pred[r]]) * s2));
    }
    const float rss = flush(flush(Gtt - flush(s1 + s1)) + s3);
    float gamma = 0.0f;
    for (int64_t i = 0; i < k; ++i) {
      const float ae = flush(alpha * e[i]);
      gamma = flush(gamma + flush(ae / flush(lambda + ae)));
    }
    const float lambda_new = flush(flush(gamma + kGammaPrior) / flush(norm + kGammaPrior));
    const float alpha_new = flush(flush(flush(nf - gamma) + kGammaPrior) / flush(clamp0(rss) + kGammaPrior));
    alpha = alpha_new;
    lambda = lambda_new;
    if (counter == kBrUpdates + 1 || !(delta < kBrTolerance)) continue;
    solve();
    break;
  }
  if (rec.alpha_lambda > 0) {
    a[int64_t{rec.alpha_lambda} - 1] = flush(alpha);
    a[rec.alpha_lambda] = flush(lambda);
  }
  float b0 = flush(mu[t]);
  for (const int64_t j : pred) b0 = flush(b0 - flush(flush(mu[j]) * flush(coef[j])));
  a[rec.intercept] = b0;
}

// The slots of an op 99 record, p0 first.
struct IiSigmaSlots {
  std::int32_t values;        // k eigenvalues e
  std::int32_t vectors;       // V, k × k
  std::int32_t k;
  std::int32_t alpha_lambda;  // alpha, then lambda
  std::int32_t out;           // entry i at out + i
  std::int32_t stop;          // the stop cell
};

// Op 99, item = entry (r, c) = split(i, k) of the posterior covariance
// (1/alpha)·V·diag(1 / (e + lambda/alpha))·Vᵀ (slots: IiSigmaSlots). Symmetric bit for
// bit. Nothing is written while the stop cell is set.
inline void ii_sigma_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiSigmaSlots>(p);
  if (is_set(a[rec.stop])) return;
  const int64_t k = rec.k;
  const float alpha = flush(a[rec.alpha_lambda]), lambda = flush(a[int64_t{rec.alpha_lambda} + 1]);
  const float ratio = flush(lambda / alpha);
  const auto [r, c] = split(i, k);
  const float* V = a + rec.vectors;
  float acc = 0.0f;
  for (int64_t l = 0; l < k; ++l) {
    const float el = flush(clamp0(flush(a[int64_t{rec.values} + l])));
    acc = flush(acc + flush(flush(flush(V[r * k + l]) * flush(V[c * k + l])) / flush(el + ratio)));
  }
  a[int64_t{rec.out} + i] = flush(flush(acc) / alpha);
}

}  // namespace deruzo::x_prep::iterative
