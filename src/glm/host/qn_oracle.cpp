/*
 * Computes a GLM's mean loss and gradient for given coefficients, and runs a whole fit from user
 * settings to a minimiser's result. An evaluation has three passes that share the scores buffer:
 * the forward pass fills it, the loss pass replaces each score by its derivative, and the backward
 * pass multiplies those by the rows, so the passes must run in that order. An L2 term, if set, is
 * put into the gradient first and the backward pass adds to it. The fit checks its settings,
 * starts from zero coefficients and lets the L1 weight choose the minimiser.
 */
#include "glm/host/qn_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/classical_host_predict.hpp"
#include "core/host_tile_fold.hpp"
#include "core/parallel.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "glm/host/qn_kernels.hpp"
#include "glm/host/qn_lbfgs.hpp"

namespace deruzo::glm::host {

namespace {

using checks::numerics::portable_expf;
using checks::numerics::portable_logf;

// The binary forward pass goes parallel from this many multiply-adds on.
constexpr std::int64_t kParallelForward = 524288;
// Row losses and the lane gradient stay on the calling thread below this much work.
constexpr std::int64_t kParallelRows = 1 << 16;

// If either value is NaN the result is b, which std::fmin would not give; the eight-lane minimum
// has the same rule, and the two must agree.
float fmin2(float a, float b) { return a < b ? a : b; }

// Loss value and derivative of one row of a single-column model.
struct RowLoss {
  // v is not yet divided by the row count, and dz never is: the backward pass applies that factor
  // to the whole sum.
  float v, dz;
};

// binary_row's logistic case for eight rows at once, each lane its row's operations in
// order (the lane functions give the scalar ones' bits): loss values scaled by inv_n into
// v, derivatives over the scores in z.
void logistic_rows8(float* z_dz, const float* y, float* v, float inv_n) {
  using checks::numerics::portable_expf8;
  using checks::numerics::portable_logf8;
  // All inputs are loaded before the stores at the end, because the derivatives replace the scores
  // in the same memory.
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 z = _mm256_loadu_ps(z_dz), yv = _mm256_loadu_ps(y);
  const __m256 s = flush8(_mm256_fmadd_ps(_mm256_set1_ps(2.0f), yv, _mm256_set1_ps(-1.0f)));
  const __m256 m = flush8(_mm256_mul_ps(z, s));
  // min_ps(a, b) is a < b ? a : b, as fmin2.
  const __m256 e = flush8(portable_expf8(_mm256_min_ps(m, _mm256_xor_ps(m, sign))));
  const __m256 l = flush8(portable_logf8(flush8(_mm256_add_ps(e, one))));
  const __m256 below = _mm256_xor_ps(flush8(_mm256_sub_ps(m, l)), sign);
  // The ordered comparison is false for NaN, so a NaN margin takes l, just as the scalar m < 0
  // does.
  const __m256 loss = _mm256_blendv_ps(l, below, _mm256_cmp_ps(m, zero, _CMP_LT_OQ));
  const __m256 nz = _mm256_xor_ps(z, sign);
  const __m256 e2 = flush8(portable_expf8(_mm256_min_ps(z, nz)));
  const __m256 den = flush8(_mm256_add_ps(e2, one));
  const __m256 num = _mm256_blendv_ps(one, e2, _mm256_cmp_ps(z, nz, _CMP_LT_OQ));
  _mm256_storeu_ps(z_dz, flush8(_mm256_sub_ps(flush8(_mm256_div_ps(num, den)), yv)));
  _mm256_storeu_ps(v, flush8(_mm256_mul_ps(loss, _mm256_set1_ps(inv_n))));
}

// Gives the loss of one row and its derivative by the score z. The logistic and SVC cases read y
// as 0 or 1 and turn it into s = -1 or +1; the other cases use y as a plain target.
RowLoss binary_row(std::int64_t loss, float z, float y, float eps) {
  const float diff = flush(z - y);
  switch (loss) {
    case kLogistic: {
      const float s = flush(std::fma(2.0f, y, -1.0f));
      const float m = flush(z * s);
      // The exponent is -|m|, so the exponential cannot overflow. For negative m, log(1 + exp(-m))
      // equals -m + log(1 + exp(m)), which is -(m - l): m = -100 gives 100, where exp(100) would
      // exceed float32.
      const float e = flush(portable_expf(fmin2(m, -m)));
      const float t = flush(e + 1.0f);
      const float l = flush(portable_logf(t));
      const float v = m < 0.0f ? -flush(m - l) : l;
      const float e2 = flush(portable_expf(fmin2(z, -z)));
      const float den = flush(e2 + 1.0f);
      // The sigmoid is formed from exp(-|z|) on either side of zero. At z = 0 with y = 1 it gives
      // 0.5, so the derivative is -0.5.
      const float num = z < -z ? e2 : 1.0f;
      return {v, flush(flush(num / den) - y)};
    }
    case kSquared:
      return {flush(flush(diff * diff) * 0.5f), diff};
    case kSvcL1:
    case kSvcL2: {
      const float s = flush(std::fma(2.0f, y, -1.0f));
      const float t = flush(std::fma(-s, z, 1.0f));
      const float h = t > 0.0f ? t : 0.0f;
      const float m = flush(s * z);
      const bool flat = m > 1.0f || std::isnan(m);
      if (loss == kSvcL1) return {h, flat ? 0.0f : -s};
      // As s is +1 or -1, the slope -2s(1 - sz) reduces to 2(z - s). With y = 1 and z = 0.25 the
      // loss is 0.5625 and the derivative -1.5.
      const float u = flush(z - s);
      return {flush(h * h), flat ? 0.0f : flush(u + u)};
    }
    case kSvrL1:
    case kSvrL2: {
      const float q = flush(y - z);
      const bool above = q > eps, below = q < -eps;
      const float e = above ? flush(q - eps) : below ? flush(-q - eps) : 0.0f;
      if (loss == kSvrL1) return {e, above ? -1.0f : below ? 1.0f : 0.0f};
      // e is the distance outside the band and d the same distance with its sign. With eps = 0.1,
      // q = 0.5 gives d = 0.4 and derivative -0.8, and q = -0.5 gives d = -0.4 and derivative 0.8.
      const float d = above ? flush(q - eps) : below ? flush(eps + q) : 0.0f;
      return {flush(e * e), flush(-2.0f * d)};
    }
    default:  // absolute
      return {std::fabs(diff), y < z ? 1.0f : z < y ? -1.0f : 0.0f};
  }
}

// Rows [b, e) in order when the work is small, else split over tasks; each row is
// independent, so the split never changes a bit.
template <class Body>
void over_rows(std::int64_t rows, std::int64_t work, Body&& body) {
  // The body may run on several ranges at once, so it must write only to the rows of its own
  // range.
  if (work < kParallelRows) {
    body(std::int64_t{0}, rows);
  } else {
    core::parallel_ranges(rows, body);
  }
}

std::int64_t workers(std::int64_t rows) { return rows < 2 ? 1 : core::host_task_count(rows); }

}  // namespace

// x only views the caller's rows, so they must outlive the object when this constructor is used; y
// is taken over. The scores hold n_outputs values per row, row after row.
HostGLM::HostGLM(std::span<const float> x_, std::vector<float> y_, std::int64_t n_rows_, std::int64_t n_features_,
                 bool fit_intercept_, float l2_penalty_, std::int64_t n_outputs_, std::int64_t loss_, float svr_eps_)
    : n_rows(n_rows_),
      n_features(n_features_),
      n_outputs(n_outputs_),
      fit_intercept(fit_intercept_),
      n_coef(n_outputs_ * (n_features_ + (fit_intercept_ ? 1 : 0))),
      l2_penalty(l2_penalty_),
      loss(loss_),
      svr_eps(svr_eps_),
      x(x_),
      y(std::move(y_)),
      scores(static_cast<std::size_t>(n_rows_ * n_outputs_), 0.0f),
      row_loss(static_cast<std::size_t>(n_rows_), 0.0f) {}

HostGLM::HostGLM(std::vector<float> x_, std::vector<float> y_, std::int64_t n_rows_, std::int64_t n_features_,
                 bool fit_intercept_, float l2_penalty_, std::int64_t n_outputs_, std::int64_t loss_, float svr_eps_)
    : HostGLM(std::span<const float>(), std::move(y_), n_rows_, n_features_, fit_intercept_, l2_penalty_, n_outputs_,
              loss_, svr_eps_) {
  // The rows move into the object first and the view is then set on the member, since the
  // parameter no longer holds them.
  x_kept = std::move(x_);
  x = x_kept;
}

void HostGLM::linear_fwd(std::span<const float> w) {
  const std::int64_t N = n_rows, D = n_features, C = n_outputs;
  // The kernels below get raw pointers, so the lengths have to be checked here.
  qn_require(n_coef, w.size());
  qn_require(N * D, x.size());
  // The serial path is the same kernel run as one task; small multinomial problems stay
  // serial too, where tasks would cost more than they save (the bits are the same).
  const std::int64_t t = N * D * C >= kParallelForward ? workers(N) : 1;
  if (C >= 2) {
    core::host_qn_decision_multi_into(x.data(), w.data(), scores.data(), N, D, C, fit_intercept, t);
  } else {
    core::host_qn_decision_into(x.data(), w.data(), scores.data(), N, D, fit_intercept, t);
  }
}

float HostGLM::get_loss_and_dz() {
  const std::int64_t N = n_rows, C = n_outputs;
  qn_require(N, y.size());
  if (C == 1) {
    const float inv_n = static_cast<float>(1.0 / static_cast<double>(N));
    over_rows(N, N, [&](std::int64_t b, std::int64_t e) {
      std::int64_t r = b;
      // The range borders decide which rows go through eight lanes and which through the scalar
      // tail. The result is independent of the split only while both give the same bits.
      if (loss == kLogistic)
        for (; r + 8 <= e; r += 8) logistic_rows8(scores.data() + r, y.data() + r, row_loss.data() + r, inv_n);
      for (; r < e; ++r) {
        const RowLoss rl = binary_row(loss, scores[r], y[r], svr_eps);
        row_loss[r] = flush(rl.v * inv_n);
        scores[r] = rl.dz;
      }
    });
  } else {
    const float fn = static_cast<float>(N);
    over_rows(N, N * C, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t r = b; r < e; ++r) {
        float* z = scores.data() + r * C;
        // Subtracting the largest score keeps the exponentials at or below 1. For scores {1000,
        // 999} the sum is 1 + 0.368 and lse is about 1000.313, where exp(1000) would overflow.
        float M = -1e9f;
        for (std::int64_t c = 0; c < C; ++c)
          if (z[c] > M) M = z[c];
        const float yr = y[r];
        bool labelled = false;
        float zy = 0.0f;
        // Labels are matched as floats, so a label such as 2.5 matches no class, and the row's
        // loss is then stored as 0.
        for (std::int64_t c = 0; c < C; ++c)
          if (static_cast<float>(c) == yr) {
            labelled = true;
            zy = z[c];
          }
        float S = 0.0f;
        for (std::int64_t c = 0; c < C; ++c) S = flush(S + flush(portable_expf(flush(z[c] - M))));
        const float lse = flush(M + flush(portable_logf(S)));
        const float row = flush(lse - zy);
        // This overwrites the scores, so the maximum, zy and the sum must be finished before it.
        // exp(z - lse) is the class probability, and the labelled class has 1 taken off.
        for (std::int64_t c = 0; c < C; ++c) {
          const float o = static_cast<float>(c) == yr ? 1.0f : 0.0f;
          z[c] = flush(flush(portable_expf(flush(z[c] - lse))) - o);
        }
        row_loss[r] = labelled ? flush(row / fn) : 0.0f;
      }
    });
  }
  // Each row loss already carries its 1/N, so the sum is the mean. Adding the stored values
  // afterwards in blocks keeps the result free of how the rows were split.
  return host_qnt_sum(row_loss, N);
}

void HostGLM::linear_bwd(std::span<float> g, bool overwrite) {
  const std::int64_t N = n_rows, D = n_features, C = n_outputs, CD = C * D;
  qn_require(n_coef, g.size());
  const float inv_n = static_cast<float>(1.0 / static_cast<double>(N));
  // The two reciprocals are not interchangeable. For N = 16777217 the float conversion rounds N to
  // 16777216, so invf is exactly 2^-24 while inv_n is one float32 step smaller.
  const float invf = 1.0f / static_cast<float>(N);
  // With overwrite false, g already holds the L2 part and the loss gradient is added to it.
  // Intercepts bypass this and are always assigned, because they carry no penalty.
  auto put = [&](std::int64_t j, float v) { g[j] = overwrite ? v : flush(v + g[j]); };
  if (C == 1) {
    const std::vector<float> T = core::host_xty_tiled(x, scores, N, D);
    for (std::int64_t f = 0; f < D; ++f) put(f, flush(inv_n * T[f]));
    if (fit_intercept) g[D] = flush(invf * host_qnt_sum(scores, N));
    return;
  }
  const std::int64_t nb = (N + 255) / 256;
  // Both branches compute the same gradient but add in a different order, so the choice can change
  // the last bits and rests on the problem's shape alone. The upper limit is written as a division
  // to avoid overflowing CD * nb: N = 1000 gives 4 blocks and allows CD up to 16777216.
  const bool block = N >= 1 && D >= 1 && CD >= 257 && CD <= (std::int64_t{1} << 26) / std::max<std::int64_t>(nb, 1);
  if (block) {
    // The block partials of (f, c) are those of X^T dz[:, c].
    std::vector<float> col(static_cast<std::size_t>(N));
    for (std::int64_t c = 0; c < C; ++c) {
      for (std::int64_t r = 0; r < N; ++r) col[r] = scores[r * C + c];
      const std::vector<float> T = core::host_xty_tiled(x, col, N, D);
      for (std::int64_t f = 0; f < D; ++f) put(f * C + c, flush(T[f] * inv_n));
    }
  } else {
    // 128 lane matrices (c, f); row r feeds lane r mod 128, rows in order within a lane.
    std::vector<float> lanes(static_cast<std::size_t>(128 * CD), 0.0f);
    // A lane belongs to exactly one task and visits its rows in rising order, so the number of
    // tasks cannot alter a sum.
    auto run = [&](std::int64_t l0, std::int64_t l1) {
      for (std::int64_t l = l0; l < l1; ++l) {
        float* acc = lanes.data() + l * CD;
        for (std::int64_t r = l; r < N; r += 128) {
          const float* xr = x.data() + r * D;
          for (std::int64_t c = 0; c < C; ++c) {
            const float dz = scores[r * C + c];
            float* a = acc + c * D;
            for (std::int64_t f = 0; f < D; ++f) a[f] = std::fma(xr[f], dz, a[f]);
          }
        }
      }
    };
    if (N * CD < kParallelRows) {
      run(0, 128);
    } else {
      core::parallel_ranges(128, run, 128);
    }
    std::array<float, 128> v{};
    for (std::int64_t c = 0; c < C; ++c)
      for (std::int64_t f = 0; f < D; ++f) {
        // The lanes store features together within a class, for a contiguous inner loop, while g
        // stores classes together within a feature; the switch happens here.
        for (std::int64_t l = 0; l < 128; ++l) v[l] = lanes[l * CD + c * D + f];
        put(f * C + c, flush(flush(decomposition::host::host_halving_sum(v)) * inv_n));
      }
  }
  // The intercepts sit behind the C * D coefficients, one for each output.
  if (fit_intercept) {
    const std::vector<float> sums = core::host_column_sum_tiled(scores, N, C);
    for (std::int64_t c = 0; c < C; ++c) g[CD + c] = flush(sums[c] * invf);
  }
}

float HostGLM::evaluate(std::span<const float> w, std::span<float> g) {
  qn_require(n_coef, w.size());
  qn_require(n_coef, g.size());
  const float lam = l2_penalty;
  // Without a penalty the backward pass assigns each entry of g, so nothing needs clearing first.
  if (lam == 0.0f) {
    linear_fwd(w);
    const float L = get_loss_and_dz();
    linear_bwd(g, true);
    return L;
  }
  std::fill(g.begin(), g.begin() + n_coef, 0.0f);
  const float half = flush(0.5f * lam);
  std::array<float, 128> lanes{};
  const std::int64_t CD = n_outputs * n_features;
  // Only the coefficients are penalised, not the intercepts after them. With lam = 0.5 and w = 2
  // the gradient part is 1 and the penalty part 0.25 * 2 * 2 = 1.
  for (std::int64_t j = 0; j < CD; ++j) {
    g[j] = flush(lam * w[j]);
    float& acc = lanes[j % 128];
    acc = flush(acc + flush(w[j] * flush(half * w[j])));
  }
  const float P = flush(decomposition::host::host_halving_sum(lanes));
  linear_fwd(w);
  const float L = get_loss_and_dz();
  linear_bwd(g, false);
  return flush(P + L);
}

QnFitResult host_qn_fit(std::span<const float> X, std::vector<float> y, std::int64_t n_rows, std::int64_t n_features,
                        std::int64_t n_classes, double l1_penalty, double l2_penalty, double gradient_tol,
                        double change_tol, std::int64_t max_iter, std::int64_t max_line_search_steps,
                        std::int64_t history_size, bool fit_intercept, bool normalize_penalty,
                        bool has_sample_weight, std::int64_t loss, double svr_eps) {
  const std::string id = std::to_string(loss);
  if (loss < 0 || loss > 7)
    throw Refusal("qn_fit: loss " + id + " is not a qn_loss_type id; 0 to 7 are (glm/impl/linear_model/qn)");
  const bool regression = loss == kSquared || loss == kSvrL1 || loss == kSvrL2 || loss == kAbsolute;
  const bool binary = loss == kLogistic || loss == kSvcL1 || loss == kSvcL2;
  if (regression && n_classes != 1) {
    throw Refusal("qn_fit: loss " + id + " is a regression loss and needs n_classes == 1, got " +
                  std::to_string(n_classes));
  }
  if (binary && n_classes != 2)
    throw Refusal("qn_fit: loss " + id + " needs n_classes == 2, got " + std::to_string(n_classes));
  // The upper limit keeps the later conversion to float32 finite. NaN needs its own test because
  // it passes both comparisons.
  if (std::isnan(svr_eps) || svr_eps < 0.0 || svr_eps > 3e38)
    throw Refusal("qn_fit: svr_eps must be finite and non-negative, got " + fmt_f64(svr_eps));
  if (svr_eps != 0.0 && loss != kSvrL1 && loss != kSvrL2)
    throw Refusal("qn_fit: svr_eps is read by the two SVR losses only; loss " + id + " must be given 0");
  if (has_sample_weight) {
    throw Refusal(
        "qn: sample_weight is NOT IMPLEMENTED (GLMBase::add_sample_weights, glm_base.cuh:115-122, and the weighted "
        "arm of getLossAndDZ); refused by name. See glm/NOT_IMPLEMENTED.tsv");
  }
  if (loss == kSoftmax && n_classes < 3) throw Refusal("qn.h: softmax invalid C");
  if (n_rows <= 0 || n_features <= 0) {
    throw Refusal("qn_fit: n_rows and n_features must be positive, got " + std::to_string(n_rows) + " x " +
                  std::to_string(n_features));
  }
  float l1 = static_cast<float>(l1_penalty), l2 = static_cast<float>(l2_penalty);
  // The loss is a mean over the rows, so dividing the penalties by n_rows puts them on the same
  // scale: a weight of 1 with 1000 rows becomes 0.001.
  if (normalize_penalty) {
    l1 = l1 / static_cast<float>(n_rows);
    l2 = l2 / static_cast<float>(n_rows);
  }
  // A change_tol of 0 or less turns the objective-change test off. A positive one also sets the
  // line search's slack: 0.01 gives 0.001, and 5 gives 0.5, which the parameter check refuses with
  // code 10.
  const HostLBFGSParam param{
      .history_size = history_size,
      .gradient_tol = static_cast<float>(gradient_tol),
      .change_window = change_tol > 0.0 ? 10 : 0,
      .change_tol = static_cast<float>(change_tol),
      .max_iter = max_iter,
      .line_search_kind = 1,
      .max_line_search_steps = max_line_search_steps,
      .min_step = 1e-20f,
      .max_step = 1e20f,
      .sufficient_decrease = change_tol > 0.0 ? static_cast<float>(change_tol * 0.1) : 1e-4f,
      .curvature_coef = 0.9f,
      .step_shrink = 0.5f,
      .step_grow = 2.1f,
  };
  // Only softmax needs a score column per class; the two-class losses work with a single column.
  const std::int64_t C = loss == kSoftmax ? n_classes : 1;
  const std::int64_t n = C * (n_features + (fit_intercept ? 1 : 0));
  HostGLM glm(X, std::move(y), n_rows, n_features, fit_intercept, l2, C, loss,
              static_cast<float>(svr_eps));
  std::vector<float> x0(static_cast<std::size_t>(n), 0.0f);
  // The test reads the float32 weight after normalising, so a penalty that rounds to zero also
  // takes L-BFGS. The limit C * n_features leaves the intercepts out of the L1 term.
  const QnMinimum m = l1 == 0.0f ? host_min_lbfgs(param, glm, std::move(x0), n)
                                 : host_min_owlqn(param, glm, l1, C * n_features, std::move(x0), n);
  return QnFitResult{m.x, m.fx, m.outcome, m.k};
}

}  // namespace deruzo::glm::host
