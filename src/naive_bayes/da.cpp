/*
 * Computes the steps of linear and quadratic discriminant analysis on one shared float array,
 * where each unit finds its inputs and outputs through the offsets in its record. Units hand
 * results on through that array, so order matters: the linear path runs preparation, then stage 2
 * on one eigen-decomposition, then stage 3 on the decomposition of the Gram matrix stage 2 wrote.
 * The quadratic path takes class covariances, optionally shrunk, to whitening matrices and
 * constants. Units that take an index write that item's outputs, while the others handle a whole
 * op.
 */
#include "naive_bayes/da.hpp"

#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "core/item_codes.hpp"

namespace deruzo::naive_bayes::da {

namespace {

using std::int64_t;

float lg(float x) { return flush(checks::numerics::portable_logf(flush(x))); }
float sq(float x) { return flush(checks::numerics::portable_sqrtf(flush(x))); }
float add(float x, float y) { return flush(flush(x) + flush(y)); }
float sub(float x, float y) { return flush(flush(x) - flush(y)); }
float mul(float x, float y) { return flush(flush(x) * flush(y)); }
float dvd(float x, float y) { return flush(flush(x) / flush(y)); }
// max(0, x): NaN stays, -0 stays.
float pos(float x) {
  x = flush(x);
  return x < 0.0f ? 0.0f : x;
}

}  // namespace

void lda_prep_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<LdaPrepSlots>(p);
  const int64_t K = rec.classes, D = rec.dim;
  float sum = 0.0f;
  // Mode 2 needs the full sum before the first prior is written: given priors 2 and 6 sum to 8 and
  // become 0.25 and 0.75.
  if (rec.prior_mode == 2)
    for (int64_t k = 0; k < K; ++k) sum = add(sum, a[int64_t{rec.given_priors} + k]);
  // Without classes there are no priors to write, but the mean cells are still set to zero.
  if (K < 1) {
    for (int64_t d = 0; d < D; ++d) a[int64_t{rec.mean_out} + d] = 0.0f;
    return;
  }
  for (int64_t k = 0; k < K; ++k) {
    float prior;
    if (rec.prior_mode == 2)
      prior = dvd(a[int64_t{rec.given_priors} + k], sum);
    else if (rec.prior_mode == 1)
      prior = flush(a[int64_t{rec.given_priors} + k]);
    else
      prior = dvd(a[int64_t{rec.counts} + k], static_cast<float>(rec.rows));
    a[int64_t{rec.priors_out} + k] = prior;
  }
  for (int64_t d = 0; d < D; ++d) {
    float m = 0.0f;
    // Reads the priors just stored, so this loop has to follow the one above.
    for (int64_t k = 0; k < K; ++k) m = add(m, mul(a[int64_t{rec.priors_out} + k], a[int64_t{rec.means} + k * D + d]));
    a[int64_t{rec.mean_out} + d] = m;
  }
}

void lda_w_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<LdaWSlots>(p);
  float s = sq(a[int64_t{rec.variances} + i]);
  // A constant feature has std 0; storing 1 keeps the divisions by it, here and in stage 2,
  // finite.
  if (s == 0.0f) s = 1.0f;
  a[int64_t{rec.std_out} + i] = s;
  // With dof = 4 and std = 2 the weight is 0.5 / 2 = 0.25.
  a[int64_t{rec.weight_out} + i] = dvd(sq(dvd(1.0f, static_cast<float>(rec.dof))), s);
}

void lda_stage2_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<LdaStage2Slots>(p);
  const int64_t K = rec.classes, D = rec.dim;
  const int64_t E = rec.values, V = rec.vectors, sd = rec.stds, mean = rec.means, xbar = rec.mean, pri = rec.priors;
  const int64_t t = rec.tol;
  const int64_t S1 = rec.scalings, M = rec.gram, Z = rec.centres;
  const float tol = flush(a[t]);
  int64_t rank = 0;
  // The tolerance is compared with the root of the eigenvalue. The count then serves as a column
  // limit, so the eigenvalues must come largest first: 4, 1, 0 with a tolerance of 0.01 gives rank
  // 2 and keeps columns 0 and 1.
  for (int64_t j = 0; j < D; ++j) rank += sq(pos(a[E + j])) > tol ? 1 : 0;
  a[t + 1] = static_cast<float>(rank);
  // Columns from the rank on become zero, which avoids dividing by a vanishing root and lets later
  // loops run over all D columns.
  for (int64_t d = 0; d < D; ++d)
    for (int64_t r = 0; r < D; ++r)
      a[S1 + d * D + r] = r < rank ? dvd(dvd(a[V + d * D + r], a[sd + d]), sq(a[E + r])) : 0.0f;
  // One class would make K - 1 zero, so the factor is 1 there.
  const float fac = K == 1 ? 1.0f : dvd(1.0f, static_cast<float>(K - 1));
  if (K < 1) {
    for (int64_t c = 0; c < D * D; ++c) a[M + c] = 0.0f;
    return;
  }
  const float Nf = static_cast<float>(rec.rows);
  for (int64_t k = 0; k < K; ++k) {
    // Scales a class centre by the root of its expected row count times the factor: prior 0.25,
    // 100 rows and K = 2 give sqrt(25) = 5.
    const float R = sq(mul(mul(a[pri + k], Nf), fac));
    for (int64_t j = 0; j < D; ++j) {
      float z = 0.0f;
      for (int64_t i = 0; i < D; ++i)
        z = add(z, mul(a[S1 + i * D + j], mul(R, sub(a[mean + k * D + i], a[xbar + i]))));
      a[Z + k * D + j] = z;
    }
  }
  // Both triangles are summed over k in the same order, so mirrored cells of M match.
  for (int64_t g = 0; g < D; ++g)
    for (int64_t c = 0; c < D; ++c) {
      float m = 0.0f;
      for (int64_t k = 0; k < K; ++k) m = add(m, mul(a[Z + k * D + g], a[Z + k * D + c]));
      a[M + g * D + c] = m;
    }
}

void lda_stage3_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<LdaStage3Slots>(p);
  const int64_t K = rec.classes, D = rec.dim;
  const int64_t E = rec.values, V = rec.vectors, S1 = rec.scalings1, mean = rec.means, xbar = rec.mean;
  const int64_t pri = rec.priors, t = rec.tol;
  const int64_t S = rec.scalings, W = rec.coef, icp = rec.intercepts, ratio = rec.ratios, P = rec.projected;
  const float tol = flush(a[t]);
  const float e0 = D >= 1 ? flush(a[E]) : 0.0f;
  const float s0 = e0 > 0.0f ? sq(e0) : 0.0f;
  // Unlike stage 2, the threshold is relative to the first eigenvalue, which must be the largest:
  // 16 with a tolerance of 0.01 gives 4 · 0.01 = 0.04. A first eigenvalue at or below zero makes
  // the threshold 0.
  const float tau = mul(tol, s0);
  int64_t rank = 0;
  float total = 0.0f;
  std::vector<float> e(static_cast<size_t>(D > 0 ? D : 0));
  for (int64_t j = 0; j < D; ++j) {
    e[j] = pos(a[E + j]);
    rank += sq(e[j]) > tau ? 1 : 0;
    total = add(total, e[j]);
  }
  a[t + 2] = static_cast<float>(rank);
  // The total covers all D clamped eigenvalues, including those beyond the rank, so ratios of kept
  // columns can sum to less than 1.
  for (int64_t j = 0; j < D; ++j) a[ratio + j] = total > 0.0f ? dvd(e[j], total) : 0.0f;
  // S = S1·V carries the second decomposition back to the original features.
  for (int64_t d = 0; d < D; ++d)
    for (int64_t r = 0; r < D; ++r) {
      float s = 0.0f;
      if (r < rank)
        for (int64_t i = 0; i < D; ++i) s = add(s, mul(a[S1 + d * D + i], a[V + i * D + r]));
      a[S + d * D + r] = s;
    }
  for (int64_t k = 0; k < K; ++k) {
    float q = 0.0f;
    for (int64_t r = 0; r < D; ++r) {
      float pk = 0.0f;
      for (int64_t i = 0; i < D; ++i) pk = add(pk, mul(sub(a[mean + k * D + i], a[xbar + i]), a[S + i * D + r]));
      // The whole projected row must be stored before the coefficient loop below, which reads it
      // for every feature.
      a[P + k * D + r] = pk;
      q = add(q, mul(pk, pk));
    }
    const float aa = add(mul(-0.5f, q), lg(a[pri + k]));
    float xc = 0.0f;
    for (int64_t b = 0; b < D; ++b) {
      float w = 0.0f;
      for (int64_t i = 0; i < D; ++i) w = add(w, mul(a[P + k * D + i], a[S + b * D + i]));
      a[W + k * D + b] = w;
      xc = add(xc, mul(w, a[xbar + b]));
    }
    // Subtracting w·xbar moves the centring into the intercept, so a score is w·x plus the
    // intercept on uncentred rows.
    a[icp + k] = sub(aa, xc);
  }
}

void da_intercept_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<DaInterceptSlots>(p);
  const int64_t D = rec.dim;
  float s = 0.0f;
  for (int64_t j = 0; j < D; ++j) s = add(s, mul(a[int64_t{rec.means} + i * D + j], a[int64_t{rec.coef} + i * D + j]));
  a[int64_t{rec.out} + i] = add(mul(-0.5f, s), lg(a[int64_t{rec.priors} + i]));
}

void evr_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<EvrSlots>(p);
  float total = 0.0f;
  // Values enter unclamped, unlike the ratios of stage 3; 3 and 1 give 0.75 and 0.25.
  for (int64_t j = 0; j < rec.count; ++j) total = add(total, a[int64_t{rec.values} + j]);
  for (int64_t j = 0; j < rec.count; ++j) a[int64_t{rec.out} + j] = dvd(a[int64_t{rec.values} + j], total);
}

}  // namespace deruzo::naive_bayes::da

namespace deruzo::naive_bayes::da {

namespace {

using std::int64_t;
using core::fcode;
using core::split;

// These repeat the helpers above under new names because unnamed namespaces in one enclosing
// namespace of a source file are the same scope, where equal definitions would clash.
float lg2(float x) { return flush(checks::numerics::portable_logf(flush(x))); }
float sq2(float x) { return flush(checks::numerics::portable_sqrtf(flush(x))); }
float ad(float x, float y) { return flush(flush(x) + flush(y)); }
float sb(float x, float y) { return flush(flush(x) - flush(y)); }
float ml(float x, float y) { return flush(flush(x) * flush(y)); }
float dv(float x, float y) { return flush(flush(x) / flush(y)); }
float pz(float x) {
  x = flush(x);
  return x < 0.0f ? 0.0f : x;
}

}  // namespace

void qda_cov_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QdaCovSlots>(p);
  const int64_t N = rec.rows, D = rec.dim;
  // With D = 3, cell 14 is class 1, row 1, column 2, as (1·3 + 1)·3 + 2 = 14.
  const auto [gr, c] = split(i, D);
  const auto [g, r] = split(gr, D);
  const int64_t X = rec.x, mu = int64_t{rec.means} + g * D;
  float acc = 0.0f;
  for (int64_t j = 0; j < N; ++j) {
    // Each cell scans all rows and skips other classes, so the sum keeps row order.
    if (fcode(a[int64_t{rec.labels} + j]) != g) continue;
    acc = ad(acc, ml(sb(a[X + j * D + r], a[mu + r]), sb(a[X + j * D + c], a[mu + c])));
  }
  a[int64_t{rec.out} + i] = dv(acc, a[int64_t{rec.divisors} + g]);
}

void qda_prep_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QdaPrepSlots>(p);
  const int64_t D = rec.dim;
  const float reg = flush(a[rec.reg]);
  float* s = a + int64_t{rec.scalings} + i * D;
  float m = 0.0f;
  for (int64_t j = 0; j < D; ++j) {
    // Blends the clamped eigenvalue toward 1: reg 0.1 and eigenvalue 2 give 0.1 + 0.9·2 = 1.9.
    s[j] = ad(reg, ml(sb(1.0f, reg), pz(a[int64_t{rec.values} + i * D + j])));
    if (s[j] > m) m = s[j];
  }
  // The floor needs the final maximum, hence a second loop. When no scaling is positive the floor
  // is 1, which turns them all into 1 with log determinant 0.
  const float fl = m <= 0.0f ? 1.0f : ml(m, 1.1920929e-07f);
  float logdet = 0.0f;
  const int64_t V = int64_t{rec.vectors} + i * D * D, Wm = int64_t{rec.whitening} + i * D * D;
  for (int64_t j = 0; j < D; ++j) {
    float u = flush(s[j]);
    // The raised value is written back, so the stored scalings agree with the whitening and the
    // log determinant.
    if (u < fl) s[j] = u = fl;
    logdet = ad(logdet, lg2(u));
    const float inv = dv(1.0f, sq2(u));
    for (int64_t d = 0; d < D; ++d) a[Wm + d * D + j] = ml(a[V + d * D + j], inv);
  }
  const float prior = rec.given != 0 ? flush(a[int64_t{rec.given_priors} + i])
                                      : dv(a[int64_t{rec.counts} + i], static_cast<float>(rec.rows));
  a[int64_t{rec.constants} + i] = sb(lg2(prior), ml(0.5f, logdet));
}

void da_shrink_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<DaShrinkSlots>(p);
  const int64_t N = rec.rows, D = rec.dim;
  float* C = a + int64_t{rec.covariances} + i * D * D;
  const float s = flush(a[rec.amount]);
  // A negative amount is the request to estimate; others are used as given.
  const bool automatic = s < 0.0f;
  std::vector<float> sd(static_cast<size_t>(D > 0 ? D : 0), 1.0f);
  if (automatic) {
    for (int64_t x = 0; x < D; ++x) {
      sd[x] = sq2(a[int64_t{rec.variances} + i * D + x]);
      if (sd[x] == 0.0f) sd[x] = 1.0f;
    }
    // Brings the covariance to correlation scale in place. The estimate and the target below work
    // on that scale, and the last loop multiplies the stds back in.
    for (int64_t r = 0; r < D; ++r)
      for (int64_t c = 0; c < D; ++c) C[r * D + c] = dv(dv(C[r * D + c], sd[r]), sd[c]);
  }
  float T = 0.0f;
  for (int64_t j = 0; j < D; ++j) T = ad(T, C[j * D + j]);
  const float Df = static_cast<float>(D);
  const float mu = dv(T, Df);
  float b;
  if (!automatic) {
    b = s;
  } else if (D < 2) {
    // With one feature the target equals the covariance, so there is nothing to shrink.
    b = 0.0f;
  } else {
    float delta_p = 0.0f;
    for (int64_t c = 0; c < D * D; ++c) delta_p = ad(delta_p, ml(C[c], C[c]));
    float beta_p = 0.0f;
    const int64_t X = rec.x, mean = int64_t{rec.means} + i * D;
    for (int64_t j = 0; j < N; ++j) {
      if (fcode(a[int64_t{rec.labels} + j]) != i) continue;
      float q = 0.0f;
      for (int64_t d = 0; d < D; ++d) {
        // Rows get the same std scaling as C; otherwise the two terms of beta would not be
        // comparable.
        const float z = dv(sb(a[X + j * D + d], a[mean + d]), sd[d]);
        q = ad(q, ml(z, z));
      }
      beta_p = ad(beta_p, ml(q, q));
    }
    const float Q = ml(Df, ml(mu, mu)), P = ml(T, ad(mu, mu));
    const float na = flush(a[int64_t{rec.counts} + i]);
    // Q - P + delta_p expands the squared distance of C from μ·I. For C = diag(1.5, 0.5): T = 2, μ
    // = 1, so (2 + 2.5 - 4) / 2 = 0.25.
    const float delta = dv(ad(Q, sb(delta_p, P)), Df);
    const float beta = dv(sb(dv(beta_p, na), delta_p), ml(Df, na));
    if (delta == 0.0f) {
      b = 0.0f;
    } else {
      // Taking the smaller term keeps the amount at or below 1 when delta is positive.
      const float m = delta < beta ? delta : beta;
      b = m == 0.0f ? 0.0f : dv(m, delta);
    }
  }
  for (int64_t r = 0; r < D; ++r)
    for (int64_t c = 0; c < D; ++c) {
      // The trace is kept up to rounding: diag(3, 1) with b = 0.5 and μ = 2 becomes diag(2.5,
      // 1.5).
      float v = ml(sb(1.0f, b), C[r * D + c]);
      if (r == c) v = ad(v, ml(mu, b));
      if (automatic) v = ml(ml(v, sd[r]), sd[c]);
      C[r * D + c] = v;
    }
  a[int64_t{rec.amount_out} + i] = b;
}

void da_pool_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<DaPoolSlots>(p);
  const int64_t K = rec.count, DD = int64_t{rec.dim} * rec.dim;
  float s = 0.0f;
  for (int64_t k = 0; k < K; ++k) s = ad(s, ml(a[int64_t{rec.weights} + k], a[int64_t{rec.matrices} + k * DD + i]));
  a[int64_t{rec.out} + i] = s;
  // Offset 0 is a valid cell, so a negative offset marks an absent total.
  if (rec.total >= 0) a[int64_t{rec.rest_out} + i] = sb(a[int64_t{rec.total} + i], s);
}

void sym_fn_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<SymFnSlots>(p);
  const int64_t D = rec.dim;
  // Returns before the index is split by D, which would be zero.
  if (D < 1) {
    a[int64_t{rec.out} + i] = 0.0f;
    return;
  }
  const auto [mr, c] = split(i, D);
  const auto [m, r] = split(mr, D);
  const int64_t E = int64_t{rec.values} + m * D, V = int64_t{rec.vectors} + m * D * D;
  // The cutoff scales with the first eigenvalue's magnitude, so that one must be the largest: 8
  // with D = 4 gives 32 · 2^-23 = 2^-18. It applies to the pseudo-inverse alone.
  const float tau = ml(std::fabs(flush(a[E])), ml(static_cast<float>(D), 1.1920929e-07f));
  float out = 0.0f;
  for (int64_t j = 0; j < D; ++j) {
    const float l = flush(a[E + j]);
    float f;
    if (rec.fn == 0)
      f = std::fabs(l) > tau ? dv(1.0f, l) : 0.0f;
    else if (rec.fn == 1)
      f = l > 0.0f ? dv(1.0f, sq2(l)) : 0.0f;
    else
      f = l;
    // A zero f drops the direction from the sum. Cells (r, c) and (c, r) multiply in different
    // orders, so their last bits may differ.
    out = ad(out, ml(ml(a[V + r * D + j], f), a[V + c * D + j]));
  }
  a[int64_t{rec.out} + i] = out;
}

}  // namespace deruzo::naive_bayes::da
