#pragma once
// Per-class column statistics (counts or weight totals, sums, means, variances), centring
// by class means, the one-element-at-a-time matrix product and the row softmax. Every sum
// is one chain in row (or inner) order inside one item, flushed at every step, with no
// fused multiply-add outside the portable exponential and logarithm, so the bits never
// depend on the worker count. Each item writes only its own cells.
#include <cmath>

#include "checks/numerics.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::prims::class_stats {

// Rows of class g are those whose label truncates to g; a NaN label belongs to no class.
inline bool in_class(const float* a, int64_t labels, int64_t r, int64_t g) { return fcode(a[labels + r]) == g; }

// Op 16, item = cell (class g, column c of p2) over the p1 rows of X at p0 with labels at p3:
// mean (p6 + i), population variance (p7 + i, second pass only then) and sum (p8 + i), each
// when its word is >= 0, and the class count at p5 + g from the column-0 item. NaN values are
// kept; an empty class gives count 0 and +0 for the rest.
inline void class_stats_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t cols = p[2];
  const auto [g, c] = split(i, cols);
  const int64_t x0 = int64_t{p[0]} + c, rows = p[1], labels = p[3];
  int64_t count = 0;
  float sum = 0.0f;
  for (int64_t r = 0; r < rows; ++r)
    if (in_class(a, labels, r, g)) {
      ++count;
      sum = flush(sum + flush(a[x0 + r * cols]));
    }
  const float cnt = static_cast<float>(count);
  float mean = 0.0f, var = 0.0f;
  if (count > 0) {
    mean = flush(sum / cnt);
    if (p[7] >= 0) {
      float ss = 0.0f;
      for (int64_t r = 0; r < rows; ++r)
        if (in_class(a, labels, r, g)) {
          const float d = flush(flush(a[x0 + r * cols]) - mean);
          ss = flush(ss + flush(d * d));
        }
      var = flush(ss / cnt);
    }
  }
  if (p[5] >= 0 && c == 0) a[int64_t{p[5]} + g] = cnt;
  if (p[6] >= 0) a[int64_t{p[6]} + i] = mean;
  if (p[7] >= 0) a[int64_t{p[7]} + i] = var;
  if (p[8] >= 0) a[int64_t{p[8]} + i] = sum;
}

// Op 86: op 16 with row weights at p9 (zero weights and NaN values kept): weight total at
// p5 + g, weighted mean, variance and sum; a total of zero gives mean and variance +0.
inline void class_stats_w_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t cols = p[2];
  const auto [g, c] = split(i, cols);
  const int64_t x0 = int64_t{p[0]} + c, rows = p[1], labels = p[3], wb = p[9];
  float S = 0.0f, W = 0.0f;
  for (int64_t r = 0; r < rows; ++r)
    if (in_class(a, labels, r, g)) {
      const float w = flush(a[wb + r]), x = flush(a[x0 + r * cols]);
      S = flush(S + flush(w * x));
      W = flush(W + w);
    }
  float mean = 0.0f, var = 0.0f;
  if (W != 0.0f) {
    mean = flush(S / W);
    if (p[7] >= 0) {
      float ss = 0.0f;
      for (int64_t r = 0; r < rows; ++r)
        if (in_class(a, labels, r, g)) {
          const float w = flush(a[wb + r]);
          const float d = flush(flush(a[x0 + r * cols]) - mean);
          ss = flush(ss + flush(w * flush(d * d)));
        }
      var = flush(ss / W);
    }
  }
  if (p[5] >= 0 && c == 0) a[int64_t{p[5]} + g] = W;
  if (p[6] >= 0) a[int64_t{p[6]} + i] = mean;
  if (p[7] >= 0) a[int64_t{p[7]} + i] = var;
  if (p[8] >= 0) a[int64_t{p[8]} + i] = S;
}

// Op 17, item = element i (row r, column c of p2) of X at p0: minus row k of the class means
// at p3 (k from the optional row codes at p4 + r, else 0), times the optional column factor
// (p5 + c), at p6 + i. A NaN or negative code reads no means row and gives the default NaN;
// codes past the table are the program's duty.
inline void center_rows_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t cols = p[2];
  const auto [r, c] = split(i, cols);
  const int64_t k = p[4] >= 0 ? fcode(a[int64_t{p[4]} + r]) : 0;
  const int64_t out = int64_t{p[6]} + i;
  if (k < 0) {
    a[out] = std::bit_cast<float>(0x7FC00000u);
    return;
  }
  float v = flush(flush(a[int64_t{p[0]} + i]) - flush(a[int64_t{p[3]} + k * cols + c]));
  if (p[5] >= 0) v = flush(v * flush(a[int64_t{p[5]} + c]));
  a[out] = v;
}

// Op 13, item = output element (r, c of p7): the inner-order sum over t < p8 of
// A(r, t) = p0 + r·p1 + t·p2 times B(t, c) = p3 + c·p5 + t·p4, times the optional scale cell
// p10, plus the optional bias p9 + c, at p6 + i. Multiply and add stay separate.
inline void matmul_unit(int64_t i, float* a, const int32_t* p) {
  const auto [r, c] = split(i, p[7]);
  const int64_t ar = int64_t{p[0]} + r * p[1], bc = int64_t{p[3]} + c * p[5];
  const int64_t as = p[2], bs = p[4], inner = p[8];
  float acc = 0.0f;
  for (int64_t t = 0; t < inner; ++t) acc = flush(acc + flush(flush(a[ar + t * as]) * flush(a[bc + t * bs])));
  if (p[10] >= 0) acc = flush(acc * flush(a[p[10]]));
  if (p[9] >= 0) acc = flush(acc + flush(a[int64_t{p[9]} + c]));
  a[int64_t{p[6]} + i] = acc;
}

// Op 14, item = row i of length L = p2 (values at i·L + p0): log-probabilities at
// i·L + p3 + k and probabilities (their exponentials) at i·L + p4 + k, each when its word
// is >= 0. A row with no value above -inf is uniform; a NaN or +inf otherwise makes the row NaN.
inline void row_softmax_unit(int64_t i, float* a, const int32_t* p) {
  using checks::numerics::portable_expf;
  using checks::numerics::portable_logf;
  const int64_t L = p[2];
  if (L <= 0) return;
  const int64_t row = i * L;
  const int64_t in = row + p[0];
  float m = flush(a[in]);
  for (int64_t k = 1; k < L; ++k) {
    const float x = flush(a[in + k]);
    if (x > m) m = x;
  }
  if (m == -INFINITY) {
    const float n = static_cast<float>(L);
    const float lp = flush(0.0f - flush(portable_logf(n))), pr = flush(1.0f / n);
    for (int64_t k = 0; k < L; ++k) {
      if (p[3] >= 0) a[row + p[3] + k] = lp;
      if (p[4] >= 0) a[row + p[4] + k] = pr;
    }
    return;
  }
  float s = 0.0f;
  for (int64_t k = 0; k < L; ++k) s = flush(s + flush(portable_expf(flush(flush(a[in + k]) - m))));
  const float lse = flush(m + flush(portable_logf(s)));
  for (int64_t k = 0; k < L; ++k) {
    const float lp = flush(flush(a[in + k]) - lse);
    if (p[3] >= 0) a[row + p[3] + k] = lp;
    if (p[4] >= 0) a[row + p[4] + k] = flush(portable_expf(lp));
  }
}

}  // namespace deruzo::x_prep::prims::class_stats
