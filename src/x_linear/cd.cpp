/*
 * Minimises a squared loss with L1 and L2 penalties one coefficient at a time, working from the
 * Gram matrix instead of the rows. The solver first builds Gw = G w from the warm start, then
 * keeps it in step with each coefficient change, and _gap relies on that to measure the distance
 * to the optimum without a matrix product.
 */
#include "x_linear/cd.hpp"

#include <cmath>

#include "x_linear/flops.hpp"

namespace deruzo::x_linear {

float _gap(const float* buf, std::int64_t xty_offset, std::int64_t gw_offset, std::int64_t w_offset, std::int64_t d,
           float yy, float l1p, float l2p, bool positive) {
  const float* q = buf + xty_offset;
  const float* Gw = buf + gw_offset;
  const float* w = buf + w_offset;
  float W2 = 0.0f, QW = 0.0f, WGW = 0.0f, L1 = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) {
    W2 = fl::fma(w[j], w[j], W2);
    QW = fl::fma(w[j], q[j], QW);
    WGW = fl::fma(w[j], Gw[j], WGW);
    L1 = fl::add(L1, std::fabs(flush(w[j])));
  }
  // The squared residual norm, expanded as yy - 2 q.w + w.Gw so that no row is needed.
  const float R2 = fl::sub(fl::add(WGW, yy), fl::mul(2.0f, QW));
  const float quad = fl::add(R2, fl::mul(l2p, W2));
  const float primal = fl::add(fl::mul(l1p, L1), fl::mul(0.5f, quad));
  if (l1p != 0.0f) {
    float dual_norm = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) {
      const float xta = fl::sub(fl::sub(q[j], Gw[j]), fl::mul(l2p, w[j]));
      // With coefficients held at or above zero, only positive correlations can break the dual
      // constraint, so the sign is kept.
      const float v = positive ? xta : std::fabs(xta);
      if (v > dual_norm) dual_norm = v;
    }
    // Shrinks the residual until its largest correlation equals l1p, which makes it a feasible
    // dual point: dual_norm = 4 and l1p = 1 give s = 0.25.
    const float s = dual_norm > flush(l1p) ? fl::div(l1p, dual_norm) : 1.0f;
    const float dual =
        fl::add(fl::mul(s, fl::sub(yy, QW)), fl::mul(fl::mul(-0.5f, fl::mul(s, s)), quad));
    return fl::sub(primal, dual);
  }
  float S = 0.0f;
  for (std::int64_t j = 0; j < d; ++j) {
    const float r = fl::sub(q[j], Gw[j]);
    S = fl::fma(r, r, S);
  }
  // With no penalty at all, the squared gradient norm serves as the measure; it also avoids
  // dividing by l2p = 0.
  if (l2p == 0.0f) return S;
  return fl::add(fl::sub(fl::add(R2, fl::mul(fl::mul(0.5f, l2p), W2)), fl::sub(yy, QW)),
                 fl::mul(S, fl::div(1.0f, fl::mul(2.0f, l2p))));
}

CdResult enet_gram_cd(float* buf, std::int64_t gram_offset, std::int64_t xty_offset, std::int64_t gw_offset,
                      std::int64_t w_offset, std::int64_t d, float yy, float l1p, float l2p, std::int64_t max_iter,
                      float tol, bool positive) {
  const float* G = buf + gram_offset;
  const float* q = buf + xty_offset;
  float* Gw = buf + gw_offset;
  float* w = buf + w_offset;
  for (std::int64_t m = 0; m < d; ++m) {
    float acc = 0.0f;
    for (std::int64_t i = 0; i < d; ++i) acc = fl::fma(G[m * d + i], w[i], acc);
    Gw[m] = acc;
  }
  // Scaling by yy makes the stopping test independent of the units of y.
  const float tol_abs = fl::mul(yy, tol);
  float gap = _gap(buf, xty_offset, gw_offset, w_offset, d, yy, l1p, l2p, positive);
  if (gap <= tol_abs) return {0, gap};
  if (max_iter <= 0) return {max_iter, gap};
  for (std::int64_t t = 0; t < max_iter; ++t) {
    float w_max = 0.0f, dw_max = 0.0f;
    for (std::int64_t j = 0; j < d; ++j) {
      const float gjj = flush(G[j * d + j]);
      // A zero diagonal could make the divisor below zero, so the coefficient keeps its entry
      // value.
      if (gjj == 0.0f) continue;
      // Adding gjj * w[j] back removes the coefficient's own share from the residual correlation.
      const float tmp = fl::add(fl::sub(q[j], Gw[j]), fl::mul(gjj, w[j]));
      const float sgn = tmp > 0.0f ? 1.0f : (tmp < 0.0f ? -1.0f : 0.0f);
      const float mag = fl::sub(std::max(-tmp, tmp), l1p);
      // Soft threshold: tmp = 5, l1p = 2, gjj = 4 and l2p = 1 give 3 / 5 = 0.6, while tmp = -1.5
      // gives 0.
      float wn = fl::div(fl::mul(sgn, mag > 0.0f ? mag : 0.0f), fl::add(gjj, l2p));
      if (positive && tmp < 0.0f) wn = 0.0f;
      const float old = w[j];
      const float delta = fl::sub(wn, old);
      w[j] = wn;
      if (!(wn == old)) {
        // Row j stands in for column j, so G must be symmetric.
        for (std::int64_t i = 0; i < d; ++i) Gw[i] = fl::fma(delta, G[j * d + i], Gw[i]);
      }
      if (std::fabs(delta) > dw_max) dw_max = std::fabs(delta);
      if (std::fabs(wn) > w_max) w_max = std::fabs(wn);
    }
    // The gap is computed only once steps are small, or in the last sweep so that the returned gap
    // is current. Testing w_max first avoids 0 / 0.
    const bool evaluate = w_max == 0.0f || t == max_iter - 1 || fl::div(dw_max, w_max) <= tol;
    if (evaluate) {
      gap = _gap(buf, xty_offset, gw_offset, w_offset, d, yy, l1p, l2p, positive);
      if (gap <= tol_abs) return {t + 1, gap};
    }
  }
  return {max_iter, gap};
}

}  // namespace deruzo::x_linear
