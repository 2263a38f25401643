#pragma once
// The iterative imputer's imputation of one target column (the clipped prediction, or a
// draw from the predictive normal truncated to the column's bounds) and its round's end:
// the per-row change and the convergence test. A row's draw depends only on the seed and
// the row, never on the number of workers.
#include <cmath>
#include <cstdint>

#include "checks/numerics.hpp"
#include "core/record_slots.hpp"
#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"
#include "x_prep/iterative_gram.hpp"

namespace deruzo::x_prep::iterative {

// min(hi, max(lo, v)); a NaN v passes through.
inline float clip(float v, float lo, float hi) {
  const float m = lo > v ? lo : v;
  return hi < m ? hi : m;
}

// The slots of an op 57 or 100 record, p0 first (op 57 reads up to stop).
struct IiPredictSlots {
  std::int32_t x;           // rows × d, row-major, imputed in place
  std::int32_t unused;      // not read
  std::int32_t cols;        // d, the stride of X and of the mask
  std::int32_t mask;        // rows × d, set where X is missing
  std::int32_t target;      // the target column t
  std::int32_t coef;        // d coefficients
  std::int32_t intercept;   // one cell
  std::int32_t bounds;      // column j's (low, high) at bounds + 2j
  std::int32_t stop;        // the stop cell, or negative: none
  std::int32_t means;       // op 100: d means
  std::int32_t covariance;  // op 100: the posterior covariance, k × k by ordinals
  std::int32_t alpha;       // op 100: one cell
  std::int32_t flags1;      // op 100: column j's predictor flag at flags1 - 1 + j, or 0: every j != t
  std::int32_t seed;        // op 100: the seed's high word, the low word next
};

// Whether op 57/100 leaves row r alone: a set stop cell (when there is one) or an observed
// target.
inline bool keep_row(int64_t r, const float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiPredictSlots>(p);
  if (rec.stop >= 0 && is_set(a[rec.stop])) return true;
  return !is_set(a[int64_t{rec.mask} + r * rec.cols + rec.target]);
}

// The unclipped prediction of row r: b0 + Σ_{j != t} c[j]·X[r][j] in ascending j.
inline float predict_row(int64_t r, const float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiPredictSlots>(p);
  const int64_t d = rec.cols, t = rec.target;
  const float* x = a + rec.x + r * d;
  const float* c = a + rec.coef;
  float acc = flush(a[rec.intercept]);
  for (int64_t j = 0; j < d; ++j) {
    if (j != t) acc = flush(acc + flush(flush(c[j]) * flush(x[j])));
  }
  return acc;
}

// Op 57, item = row r of X (slots: IiPredictSlots): a missing target entry X[r][t] becomes
// the prediction clipped to the bounds pair of t. The stop cell guards it.
inline void ii_predict_unit(int64_t r, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiPredictSlots>(p);
  if (keep_row(r, a, p)) return;
  const float acc = predict_row(r, a, p);
  const int64_t b = int64_t{rec.bounds} + 2 * rec.target;
  a[int64_t{rec.x} + r * rec.cols + rec.target] = flush(clip(acc, flush(a[b]), flush(a[b + 1])));
}

// Op 100, item = row r (slots: IiPredictSlots; the seed's low word sign-extended): a
// missing target entry becomes a draw from the normal of the prediction and variance
// δᵀΣδ + 1/alpha truncated to the bounds, by the inverse distribution at a uniform of the
// seed and the row.
inline void ii_post_unit(int64_t r, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiPredictSlots>(p);
  namespace nm = checks::numerics;
  if (keep_row(r, a, p)) return;
  const int64_t d = rec.cols, t = rec.target;
  const float mu = predict_row(r, a, p);
  const float* x = a + rec.x + r * d;
  const float* means = a + rec.means;
  const float* Sig = a + rec.covariance;
  auto pred = [&](int64_t j) { return is_predictor(a, j, t, rec.flags1); };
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
  const float v = flush(Q + flush(1.0f / flush(a[rec.alpha])));
  const float sigma = flush(nm::portable_sqrtf(v));
  const int64_t bp = int64_t{rec.bounds} + 2 * t;
  const float lo = flush(a[bp]), hi = flush(a[bp + 1]);
  float* out = a + rec.x + r * d + t;
  if (lo > mu || mu > hi || !(sigma > 0.0f)) {
    *out = flush(clip(mu, lo, hi));
    return;
  }
  constexpr std::uint64_t G = core::kSplitMix64Gamma;
  const std::uint64_t seed = (std::uint64_t{getu(a, rec.seed)} << 32) +
                             static_cast<std::uint64_t>(static_cast<int64_t>(geti(a, int64_t{rec.seed} + 1)));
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

// The slots of an op 107 record, p0 first.
struct IiRowAbsSlots {
  std::int32_t previous;  // rows × d
  std::int32_t current;   // rows × d
  std::int32_t cols;      // d, the row length and stride
  std::int32_t out;       // row i's change at out + i
  std::int32_t stop;      // the stop cell
};

// Op 107, item = row i of the previous and new matrices (slots: IiRowAbsSlots): the row's
// sum of absolute changes, while the stop cell is clear.
inline void ii_rowabs_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiRowAbsSlots>(p);
  if (is_set(a[rec.stop])) return;
  const int64_t d = rec.cols;
  a[int64_t{rec.out} + i] = d > 0 ? row_change(a + rec.previous + i * d, a + rec.current + i * d, d) : 0.0f;
}

// The slots of an op 59 record, p0 first.
struct IiConvSlots {
  std::int32_t previous;  // A, rows × L
  std::int32_t current;   // B, rows × L
  std::int32_t cells;     // rows · L
  std::int32_t tol;       // the tolerance, one cell
  std::int32_t stop;      // the stop cell
  std::int32_t counter;   // the round counter
  std::int32_t cols;      // L
  std::int32_t changes1;  // row r's change at changes1 - 1 + r, or <= 0: computed over A and B
};

// Op 59, whole op (slots: IiConvSlots): counts the round and sets the stop cell to 1.0 when
// the tolerance exceeds the largest row change among cells / L rows. A NaN change never
// counts as the largest. Nothing happens once the stop cell is set.
inline void ii_conv_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<IiConvSlots>(p);
  if (is_set(a[rec.stop])) return;
  a[rec.counter] = flush(flush(a[rec.counter]) + 1.0f);
  const int64_t L = rec.cols;
  const int64_t R = split(rec.cells, L).first;
  float m = 0.0f;
  if (rec.changes1 > 0) {
    for (int64_t r = 0; r < R; ++r) {
      const float v = flush(a[int64_t{rec.changes1} - 1 + r]);
      if (v > m) m = v;
    }
  } else if (L > 0) {
    for (int64_t r = 0; r < R; ++r) {
      const float v = row_change(a + rec.previous + r * L, a + rec.current + r * L, L);
      if (v > m) m = v;
    }
  }
  if (flush(a[rec.tol]) > m) a[rec.stop] = 1.0f;
}

}  // namespace deruzo::x_prep::iterative
