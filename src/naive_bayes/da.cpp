#include "naive_bayes/da.hpp"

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
