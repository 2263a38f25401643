#include "naive_bayes/da.hpp"

#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "x_prep/common.hpp"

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
  const int64_t K = p[2], D = p[3];
  float sum = 0.0f;
  if (p[7] == 2)
    for (int64_t k = 0; k < K; ++k) sum = add(sum, a[int64_t{p[8]} + k]);
  if (K < 1) {
    for (int64_t d = 0; d < D; ++d) a[int64_t{p[6]} + d] = 0.0f;
    return;
  }
  for (int64_t k = 0; k < K; ++k) {
    float prior;
    if (p[7] == 2)
      prior = dvd(a[int64_t{p[8]} + k], sum);
    else if (p[7] == 1)
      prior = flush(a[int64_t{p[8]} + k]);
    else
      prior = dvd(a[int64_t{p[0]} + k], static_cast<float>(p[4]));
    a[int64_t{p[5]} + k] = prior;
  }
  for (int64_t d = 0; d < D; ++d) {
    float m = 0.0f;
    for (int64_t k = 0; k < K; ++k) m = add(m, mul(a[int64_t{p[5]} + k], a[int64_t{p[1]} + k * D + d]));
    a[int64_t{p[6]} + d] = m;
  }
}

void lda_w_unit(int64_t i, float* a, const int32_t* p) {
  float s = sq(a[int64_t{p[0]} + i]);
  if (s == 0.0f) s = 1.0f;
  a[int64_t{p[4]} + i] = s;
  a[int64_t{p[5]} + i] = dvd(sq(dvd(1.0f, static_cast<float>(p[2]))), s);
}

void lda_stage2_unit(float* a, const int32_t* p) {
  const int64_t K = p[6], D = p[7];
  const int64_t E = p[0], V = p[1], sd = p[2], mean = p[3], xbar = p[4], pri = p[5], t = p[9];
  const int64_t S1 = p[10], M = p[11], Z = p[12];
  const float tol = flush(a[t]);
  int64_t rank = 0;
  for (int64_t j = 0; j < D; ++j) rank += sq(pos(a[E + j])) > tol ? 1 : 0;
  a[t + 1] = static_cast<float>(rank);
  for (int64_t d = 0; d < D; ++d)
    for (int64_t r = 0; r < D; ++r)
      a[S1 + d * D + r] = r < rank ? dvd(dvd(a[V + d * D + r], a[sd + d]), sq(a[E + r])) : 0.0f;
  const float fac = K == 1 ? 1.0f : dvd(1.0f, static_cast<float>(K - 1));
  if (K < 1) {
    for (int64_t c = 0; c < D * D; ++c) a[M + c] = 0.0f;
    return;
  }
  const float Nf = static_cast<float>(p[8]);
  for (int64_t k = 0; k < K; ++k) {
    const float R = sq(mul(mul(a[pri + k], Nf), fac));
    for (int64_t j = 0; j < D; ++j) {
      float z = 0.0f;
      for (int64_t i = 0; i < D; ++i)
        z = add(z, mul(a[S1 + i * D + j], mul(R, sub(a[mean + k * D + i], a[xbar + i]))));
      a[Z + k * D + j] = z;
    }
  }
  for (int64_t g = 0; g < D; ++g)
    for (int64_t c = 0; c < D; ++c) {
      float m = 0.0f;
      for (int64_t k = 0; k < K; ++k) m = add(m, mul(a[Z + k * D + g], a[Z + k * D + c]));
      a[M + g * D + c] = m;
    }
}

void lda_stage3_unit(float* a, const int32_t* p) {
  const int64_t K = p[6], D = p[7];
  const int64_t E = p[0], V = p[1], S1 = p[2], mean = p[3], xbar = p[4], pri = p[5], t = p[8];
  const int64_t S = p[9], W = p[10], icp = p[11], ratio = p[12], P = p[13];
  const float tol = flush(a[t]);
  const float e0 = D >= 1 ? flush(a[E]) : 0.0f;
  const float s0 = e0 > 0.0f ? sq(e0) : 0.0f;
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
  for (int64_t j = 0; j < D; ++j) a[ratio + j] = total > 0.0f ? dvd(e[j], total) : 0.0f;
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
    a[icp + k] = sub(aa, xc);
  }
}

void da_intercept_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t D = p[3];
  float s = 0.0f;
  for (int64_t j = 0; j < D; ++j) s = add(s, mul(a[int64_t{p[0]} + i * D + j], a[int64_t{p[1]} + i * D + j]));
  a[int64_t{p[4]} + i] = add(mul(-0.5f, s), lg(a[int64_t{p[2]} + i]));
}

void evr_unit(float* a, const int32_t* p) {
  float total = 0.0f;
  for (int64_t j = 0; j < p[1]; ++j) total = add(total, a[int64_t{p[0]} + j]);
  for (int64_t j = 0; j < p[1]; ++j) a[int64_t{p[2]} + j] = dvd(a[int64_t{p[0]} + j], total);
}

}  // namespace deruzo::naive_bayes::da

namespace deruzo::naive_bayes::da {

namespace {

using std::int64_t;
using x_prep::fcode;
using x_prep::split;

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
  const auto [gr, c] = split(i, D);
  const auto [g, r] = split(gr, D);
  const int64_t X = rec.x, mu = int64_t{rec.means} + g * D;
  float acc = 0.0f;
  for (int64_t j = 0; j < N; ++j) {
    if (fcode(a[int64_t{rec.labels} + j]) != g) continue;
    acc = ad(acc, ml(sb(a[X + j * D + r], a[mu + r]), sb(a[X + j * D + c], a[mu + c])));
  }
  a[int64_t{rec.out} + i] = dv(acc, a[int64_t{rec.divisors} + g]);
}

void qda_prep_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t D = p[3];
  const float reg = flush(a[p[4]]);
  float* s = a + int64_t{p[9]} + i * D;
  float m = 0.0f;
  for (int64_t j = 0; j < D; ++j) {
    s[j] = ad(reg, ml(sb(1.0f, reg), pz(a[int64_t{p[0]} + i * D + j])));
    if (s[j] > m) m = s[j];
  }
  const float fl = m <= 0.0f ? 1.0f : ml(m, 1.1920929e-07f);
  float logdet = 0.0f;
  const int64_t V = int64_t{p[1]} + i * D * D, Wm = int64_t{p[7]} + i * D * D;
  for (int64_t j = 0; j < D; ++j) {
    float u = flush(s[j]);
    if (u < fl) s[j] = u = fl;
    logdet = ad(logdet, lg2(u));
    const float inv = dv(1.0f, sq2(u));
    for (int64_t d = 0; d < D; ++d) a[Wm + d * D + j] = ml(a[V + d * D + j], inv);
  }
  const float prior = p[10] != 0 ? flush(a[int64_t{p[11]} + i]) : dv(a[int64_t{p[5]} + i], static_cast<float>(p[6]));
  a[int64_t{p[8]} + i] = sb(lg2(prior), ml(0.5f, logdet));
}

void da_shrink_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t N = p[1], D = p[2];
  float* C = a + int64_t{p[7]} + i * D * D;
  const float s = flush(a[p[8]]);
  const bool automatic = s < 0.0f;
  std::vector<float> sd(static_cast<size_t>(D > 0 ? D : 0), 1.0f);
  if (automatic) {
    for (int64_t x = 0; x < D; ++x) {
      sd[x] = sq2(a[int64_t{p[5]} + i * D + x]);
      if (sd[x] == 0.0f) sd[x] = 1.0f;
    }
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
    b = 0.0f;
  } else {
    float delta_p = 0.0f;
    for (int64_t c = 0; c < D * D; ++c) delta_p = ad(delta_p, ml(C[c], C[c]));
    float beta_p = 0.0f;
    const int64_t X = p[0], mean = int64_t{p[4]} + i * D;
    for (int64_t j = 0; j < N; ++j) {
      if (fcode(a[int64_t{p[3]} + j]) != i) continue;
      float q = 0.0f;
      for (int64_t d = 0; d < D; ++d) {
        const float z = dv(sb(a[X + j * D + d], a[mean + d]), sd[d]);
        q = ad(q, ml(z, z));
      }
      beta_p = ad(beta_p, ml(q, q));
    }
    const float Q = ml(Df, ml(mu, mu)), P = ml(T, ad(mu, mu));
    const float na = flush(a[int64_t{p[6]} + i]);
    const float delta = dv(ad(Q, sb(delta_p, P)), Df);
    const float beta = dv(sb(dv(beta_p, na), delta_p), ml(Df, na));
    if (delta == 0.0f) {
      b = 0.0f;
    } else {
      const float m = delta < beta ? delta : beta;
      b = m == 0.0f ? 0.0f : dv(m, delta);
    }
  }
  for (int64_t r = 0; r < D; ++r)
    for (int64_t c = 0; c < D; ++c) {
      float v = ml(sb(1.0f, b), C[r * D + c]);
      if (r == c) v = ad(v, ml(mu, b));
      if (automatic) v = ml(ml(v, sd[r]), sd[c]);
      C[r * D + c] = v;
    }
  a[int64_t{p[9]} + i] = b;
}

void da_pool_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t K = p[1], DD = int64_t{p[2]} * p[2];
  float s = 0.0f;
  for (int64_t k = 0; k < K; ++k) s = ad(s, ml(a[int64_t{p[3]} + k], a[int64_t{p[0]} + k * DD + i]));
  a[int64_t{p[4]} + i] = s;
  if (p[5] >= 0) a[int64_t{p[6]} + i] = sb(a[int64_t{p[5]} + i], s);
}

void sym_fn_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t D = p[2];
  if (D < 1) {
    a[int64_t{p[4]} + i] = 0.0f;
    return;
  }
  const auto [mr, c] = split(i, D);
  const auto [m, r] = split(mr, D);
  const int64_t E = int64_t{p[0]} + m * D, V = int64_t{p[1]} + m * D * D;
  const float tau = ml(std::fabs(flush(a[E])), ml(static_cast<float>(D), 1.1920929e-07f));
  float out = 0.0f;
  for (int64_t j = 0; j < D; ++j) {
    const float l = flush(a[E + j]);
    float f;
    if (p[3] == 0)
      f = std::fabs(l) > tau ? dv(1.0f, l) : 0.0f;
    else if (p[3] == 1)
      f = l > 0.0f ? dv(1.0f, sq2(l)) : 0.0f;
    else
      f = l;
    out = ad(out, ml(ml(a[V + r * D + j], f), a[V + c * D + j]));
  }
  a[int64_t{p[4]} + i] = out;
}

}  // namespace deruzo::naive_bayes::da
