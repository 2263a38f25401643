#pragma once
// The iterative imputer's imputation of one target column (the clipped prediction, or a
// draw from the predictive normal truncated to the column's bounds) and its round's end:
// the per-row change and the convergence test. A row's draw depends only on the seed and
// the row, never on the number of workers.
#include <cmath>
#include <cstdint>

#include "checks/numerics.hpp"
#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"
#include "x_prep/iterative_gram.hpp"

namespace deruzo::x_prep::iterative {

// min(hi, max(lo, v)); a NaN v passes through.
inline float clip(float v, float lo, float hi) {
  const float m = lo > v ? lo : v;
  return hi < m ? hi : m;
}

// Whether op 57/100 leaves row r alone: a set stop cell (p8 >= 0) or an observed target.
inline bool keep_row(int64_t r, const float* a, const int32_t* p) {
  if (p[8] >= 0 && is_set(a[p[8]])) return true;
  return !is_set(a[int64_t{p[3]} + r * p[2] + p[4]]);
}

// The unclipped prediction of row r: b0 + Σ_{j != t} c[j]·X[r][j] in ascending j.
inline float predict_row(int64_t r, const float* a, const int32_t* p) {
  const int64_t d = p[2], t = p[4];
  const float* x = a + p[0] + r * d;
  const float* c = a + p[5];
  float acc = flush(a[p[6]]);
  for (int64_t j = 0; j < d; ++j) {
    if (j != t) acc = flush(acc + flush(flush(c[j]) * flush(x[j])));
  }
  return acc;
}

// Op 57, item = row r of X (p0, stride d = p2; mask at p3): a missing target entry
// X[r][t = p4] becomes the prediction (coefficients p5, intercept p6) clipped to the
// bounds pair of t at p7 + 2t. The stop cell p8 (negative: none) guards it.
inline void ii_predict_unit(int64_t r, float* a, const int32_t* p) {
  if (keep_row(r, a, p)) return;
  const float acc = predict_row(r, a, p);
  const int64_t b = int64_t{p[7]} + 2 * p[4];
  a[int64_t{p[0]} + r * p[2] + p[4]] = flush(clip(acc, flush(a[b]), flush(a[b + 1])));
}

// Op 100, item = row r, words as op 57 plus means (p9), posterior covariance (k × k by
// ordinals, p10), alpha (p11), predictor flags (p12 - 1; 0: every column but t) and the
// seed (p13, high word first, the low word sign-extended): a missing target entry becomes
// a draw from the normal of the prediction and variance δᵀΣδ + 1/alpha truncated to the
// bounds, by the inverse distribution at a uniform of the seed and the row.
inline void ii_post_unit(int64_t r, float* a, const int32_t* p) {
  namespace nm = checks::numerics;
  if (keep_row(r, a, p)) return;
  const int64_t d = p[2], t = p[4];
  const float mu = predict_row(r, a, p);
  const float* x = a + p[0] + r * d;
  const float* means = a + p[9];
  const float* Sig = a + p[10];
  auto pred = [&](int64_t j) { return is_predictor(a, j, t, p[12]); };
  auto delta = [&](int64_t j) { return flush(flush(x[j]) - flush(means[j])); };
  int64_t k = 0;
  for (int64_t j = 0; j < d; ++j) k += pred(j);
  float Q = 0.0f;
  for (int64_t ja = 0, ia = 0; ja < d; ++ja) {
    if (!pred(ja)) continue;
    float inner = 0.0f;
    for (int64_t jb = 0, ib = 0; jb < d; ++jb) {
      if (!pred(jb)) continue;
      inner = flush(inner + flush(flush(Sig[ia * k + ib]) * delta(jb)));
      ++ib;
    }
    Q = flush(Q + flush(inner * delta(ja)));
    ++ia;
  }
  const float v = flush(Q + flush(1.0f / flush(a[p[11]])));
  const float sigma = flush(nm::portable_sqrtf(v));
  const int64_t bp = int64_t{p[7]} + 2 * t;
  const float lo = flush(a[bp]), hi = flush(a[bp + 1]);
  float* out = a + p[0] + r * d + t;
  if (lo > mu || mu > hi || !(sigma > 0.0f)) {
    *out = flush(clip(mu, lo, hi));
    return;
  }
  constexpr std::uint64_t G = core::kSplitMix64Gamma;
  const std::uint64_t seed = (std::uint64_t{getu(a, p[13])} << 32) +
                             static_cast<std::uint64_t>(static_cast<int64_t>(geti(a, int64_t{p[13]} + 1)));
  const std::uint64_t K = core::splitmix64_mix(seed + G);
  const std::uint64_t bits = core::splitmix64_mix(K + static_cast<std::uint64_t>(r) + G) >> 40;
  const float u = (static_cast<float>(bits) + 0.5f) * 0x1p-24f;
  const float Pa = flush(nm::identical_ndtr(flush(flush(lo - mu) / sigma)));
  const float Pb = flush(nm::identical_ndtr(flush(flush(hi - mu) / sigma)));
  const float pr = flush(Pa + flush(u * flush(Pb - Pa)));
  if (pr <= 0.0f) {
    *out = lo;
    return;
  }
  if (pr >= 1.0f) {
    *out = hi;
    return;
  }
  const float z = flush(nm::identical_ndtri(pr));
  *out = flush(clip(flush(mu + flush(sigma * z)), lo, hi));
}

// Σ_j |flush(A[j]) - flush(B[j])| over one row of length d, each step flushed.
inline float row_change(const float* A, const float* B, int64_t d) {
  float s = 0.0f;
  for (int64_t j = 0; j < d; ++j) s = flush(s + std::fabs(flush(flush(A[j]) - flush(B[j]))));
  return s;
}

// Op 107, item = row i of the previous (p0) and new (p1) matrices, row length and stride
// d = p2: the row's sum of absolute changes at p3 + i, while the stop cell p4 is clear.
inline void ii_rowabs_unit(int64_t i, float* a, const int32_t* p) {
  if (is_set(a[p[4]])) return;
  const int64_t d = p[2];
  a[int64_t{p[3]} + i] = d > 0 ? row_change(a + p[0] + i * d, a + p[1] + i * d, d) : 0.0f;
}

// Op 59, whole op: counts the round (counter at p5) and sets the stop cell p4 to 1.0 when
// the tolerance (p3) exceeds the largest row change among p2 / L (L = p6) rows, taken from
// p7 - 1 when p7 > 0, else computed over A (p0) and B (p1). A NaN change never counts as
// the largest. Nothing happens once the stop cell is set.
inline void ii_conv_unit(float* a, const int32_t* p) {
  if (is_set(a[p[4]])) return;
  a[p[5]] = flush(flush(a[p[5]]) + 1.0f);
  const int64_t L = p[6];
  const int64_t R = split(p[2], L).first;
  float m = 0.0f;
  if (p[7] > 0) {
    for (int64_t r = 0; r < R; ++r) {
      const float v = flush(a[int64_t{p[7]} - 1 + r]);
      if (v > m) m = v;
    }
  } else if (L > 0) {
    for (int64_t r = 0; r < R; ++r) {
      const float v = row_change(a + p[0] + r * L, a + p[1] + r * L, L);
      if (v > m) m = v;
    }
  }
  if (flush(a[p[3]]) > m) a[p[4]] = 1.0f;
}

}  // namespace deruzo::x_prep::iterative
