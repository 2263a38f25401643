#include "x_neighbors/ocsvm_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/flush.hpp"

namespace deruzo::x_neighbors::ocsvm_host {

using x_linear::FF;
namespace fl = x_linear::fl;

namespace {

constexpr std::int64_t kWeightBlock = 256;
constexpr std::int64_t kRhoBlock = 2048;
const float kTau = std::bit_cast<float>(0x2b8cbcccu);

FF block_sum(const float* w, std::int64_t b0, std::int64_t b1) {
  FF s{0.0f, 0.0f};
  for (std::int64_t i = b0; i < b1; ++i) s = x_linear::ff_add_f(s, flush(w[i]));
  return s;
}

// The quadratic coefficient of the pair (i, t).
inline float pair_curvature(const float* K, std::int64_t n, std::int64_t i, std::int64_t t) {
  const float kit = flush(K[i * n + t]);
  return flush(flush(flush(K[i * n + i]) + flush(K[t * n + t])) - flush(kit + kit));
}

struct RhoPart {
  float s = 0.0f;
  float lb = -std::numeric_limits<float>::infinity();
  float ub = std::numeric_limits<float>::infinity();
  std::int32_t c = 0;
};

}  // namespace

FF ff_mul_lohi(FF a, FF b) {
  const float p = fl::mul(a.hi, b.hi);
  float e = fl::fma(a.hi, b.hi, -p);
  e = fl::fma(a.lo, b.hi, e);
  e = fl::fma(a.hi, b.lo, e);
  return x_linear::fast_two_sum(p, e);
}

FF weight_total(const float* w, std::int64_t n) {
  FF T{0.0f, 0.0f};
  for (std::int64_t b0 = 0; b0 < n; b0 += kWeightBlock)
    T = x_linear::ff_add(T, block_sum(w, b0, std::min(n, b0 + kWeightBlock)));
  return T;
}

void op_unit_ff(const float* w, float* u, std::int32_t* flags, std::int64_t n) {
  flags[0] = 0;
  flags[1] = 0;
  if (n < 1) {
    flags[1] = 1;
    return;
  }
  const FF T = ff_mul_lohi(weight_total(w, n), FF{1.0f, 0.0f});
  if (T.hi == 0.0f) flags[1] = 1;
  for (std::int64_t i = 0; i < n; ++i) {
    if (w[i] < 0.0f) flags[0] = 1;
    u[i] = x_linear::ff_to_f32(x_linear::ff_div(FF{flush(w[i]), 0.0f}, T));
  }
}

void op_ocsvm_alpha_init(const float* w, float* alpha, std::int64_t n, float nu_hi, float nu_lo) {
  if (n < 1) return;
  const FF nu{flush(nu_hi), flush(nu_lo)};
  const FF V = ff_mul_lohi(nu, weight_total(w, n));
  FF P{0.0f, 0.0f};  // the weights of the blocks before this one
  for (std::int64_t b0 = 0; b0 < n; b0 += kWeightBlock) {
    const std::int64_t b1 = std::min(n, b0 + kWeightBlock);
    FF S = P;
    for (std::int64_t i = b0; i < b1; ++i) {
      const FF R = x_linear::ff_add(V, FF{-S.hi, -S.lo});
      const float r = fl::add(R.hi, R.lo);
      alpha[i] = r > 0.0f ? (w[i] < r ? w[i] : r) : 0.0f;
      S = x_linear::ff_add_f(S, flush(w[i]));
    }
    P = x_linear::ff_add(P, block_sum(w, b0, b1));
  }
}

void op_ocsvm(const float* K, const float* C, float* alpha, float* rho, std::int32_t* iterations, std::int64_t n,
              float eps, std::int64_t max_iter) {
  std::vector<float> G(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)), 0.0f);
  for (std::int64_t t = 0; t < n; ++t) {
    float g = 0.0f;
    const float* row = K + t * n;
    for (std::int64_t j = 0; j < n; ++j)
      if (alpha[j] != 0.0f) g = flush(std::fma(flush(row[j]), alpha[j], g));
    G[t] = g;
  }
  std::int64_t it = 0;
  const float inf = std::numeric_limits<float>::infinity();
  while (it < max_iter) {
    float gmax = -inf;
    std::int64_t i = -1;
    for (std::int64_t t = 0; t < n; ++t)
      if (C[t] > alpha[t] && -G[t] >= gmax) {
        gmax = -G[t];
        i = t;
      }
    gmax = flush(gmax);
    if (i < 0) break;
    float gmax2 = -inf, best = inf;
    std::int64_t j = -1;
    const float* Ki = K + i * n;
    for (std::int64_t t = 0; t < n; ++t) {
      if (!(alpha[t] > 0.0f)) continue;
      if (gmax2 <= G[t]) gmax2 = G[t];
      const float b = flush(flush(G[t]) + gmax);
      if (b > 0.0f) {
        const float a = pair_curvature(K, n, i, t);
        const float obj = -flush(flush(b * b) / (a > 0.0f ? a : kTau));
        if (obj <= best) {
          best = obj;
          j = t;
        }
      }
    }
    const float gap = flush(flush(gmax2) + gmax);
    if (j < 0 || eps > gap) break;
    const float a = pair_curvature(K, n, i, j);
    const float delta = flush(flush(flush(G[i]) - flush(G[j])) / (a <= 0.0f ? kTau : a));
    const float ai = flush(alpha[i]), aj = flush(alpha[j]);
    const float sum = flush(ai + aj);
    float ni = flush(ai - delta), nj = flush(aj + delta);
    if (sum > C[i]) {
      if (ni > C[i]) {
        ni = C[i];
        nj = flush(sum - flush(C[i]));
      }
    } else if (nj < 0.0f) {
      nj = 0.0f;
      ni = sum;
    }
    if (sum > C[j]) {
      if (nj > C[j]) {
        nj = C[j];
        ni = flush(sum - flush(C[j]));
      }
    } else if (ni < 0.0f) {
      ni = 0.0f;
      nj = sum;
    }
    alpha[i] = ni;
    alpha[j] = nj;
    const float di = flush(flush(ni) - ai), dj = flush(flush(nj) - aj);
    ++it;
    const float* Kj = K + j * n;
    for (std::int64_t t = 0; t < n; ++t)
      G[t] = flush(std::fma(dj, flush(Kj[t]), flush(std::fma(di, flush(Ki[t]), G[t]))));
  }
  iterations[0] = static_cast<std::int32_t>(std::min<std::int64_t>(it, std::numeric_limits<std::int32_t>::max()));
  if (n < 1) {
    rho[0] = std::bit_cast<float>(0x7fc00000u);
    return;
  }
  const std::int64_t nb = (n + kRhoBlock - 1) / kRhoBlock;
  std::vector<RhoPart> parts(static_cast<std::size_t>(nb));
  for (std::int64_t b = 0; b < nb; ++b) {
    RhoPart& r = parts[b];
    for (std::int64_t t = b * kRhoBlock; t < std::min(n, (b + 1) * kRhoBlock); ++t) {
      if (alpha[t] >= C[t]) {
        if (G[t] > r.lb) r.lb = G[t];
      } else if (alpha[t] <= 0.0f) {
        if (G[t] < r.ub) r.ub = G[t];
      } else {
        r.s = flush(r.s + flush(G[t]));
        ++r.c;
      }
    }
  }
  for (std::int64_t l = 1; l < nb; l *= 2)
    for (std::int64_t b = 0; b + l < nb; b += 2 * l) {
      RhoPart& x = parts[b];
      const RhoPart& y = parts[b + l];
      x.s = flush(x.s + y.s);
      if (y.lb > x.lb) x.lb = y.lb;
      if (x.ub > y.ub) x.ub = y.ub;
      x.c += y.c;
    }
  const RhoPart& r = parts[0];
  rho[0] = r.c > 0 ? flush(r.s / static_cast<float>(r.c)) : flush(flush(r.lb + r.ub) * 0.5f);
}

}  // namespace deruzo::x_neighbors::ocsvm_host
