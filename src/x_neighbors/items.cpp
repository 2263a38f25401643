/*
 * Computes the outputs of the proximity operations one cell or one row at a time, in scalar loops
 * whose order of float32 steps fixes the result bits. The dot and distance cells at the top feed
 * the kernel values and neighbour rows below them: a kernel either reduces a pair of rows to one
 * such sum and maps it through kernel_from_dot or kernel_exp, or gathers its own sums in one pass.
 * Neighbour searches reset their slots, then offer candidates by ascending index. Nothing is kept
 * between calls; results go straight into caller buffers, so overlap between output and input
 * matters wherever a loop reads after its first store.
 */
#include "x_neighbors/items.hpp"
#include "x_neighbors/row_ops.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_decomp/cells.hpp"

namespace deruzo::x_neighbors::items {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

float bits_f(std::uint32_t b) { return std::bit_cast<float>(b); }

}  // namespace

float dot_cell(const float* x, const float* y, std::int64_t d) {
  float acc = 0.0f;
  // The fused step rounds once, before the flush. Splitting it into a multiply and an add would
  // round twice and change the bits.
  for (std::int64_t p = 0; p < d; ++p) acc = flush(std::fma(flush(x[p]), flush(y[p]), acc));
  return acc;
}

float sqdist_cell(const float* x, const float* y, std::int64_t d) {
  float acc = 0.0f;
  for (std::int64_t p = 0; p < d; ++p) {
    const float delta = flush(flush(x[p]) - flush(y[p]));
    acc = flush(std::fma(delta, delta, acc));
  }
  return acc;
}

float l1_cell(const float* x, const float* y, std::int64_t d) { return x_decomp::cells::metric_pair(x, y, d, 1, 0.0f); }

float nan_sqdist_cell(const float* x, const float* y, std::int64_t d) {
  float acc = 0.0f;
  std::int64_t present = 0;
  for (std::int64_t p = 0; p < d; ++p) {
    // Tested before the subtraction, since a single NaN would stick in acc for the rest of the
    // row.
    if (std::isnan(x[p]) || std::isnan(y[p])) continue;
    const float delta = flush(flush(x[p]) - flush(y[p]));
    acc = flush(std::fma(delta, delta, acc));
    ++present;
  }
  // A sum of squares cannot be negative, so -1 is distinct from every real distance; returning
  // here also avoids 0 / 0. A row with d = 0 ends here too.
  if (present == 0) return -1.0f;
  // With d = 4, two coordinates present and acc = 6, this gives 6 / 2 * 4 = 12.
  return flush(flush(acc / static_cast<float>(present)) * static_cast<float>(d));
}

void nan_sqdist_item(std::int64_t t, const float* X, const float* Y, float* out, std::int64_t m, std::int64_t d) {
  // With m = 3, t = 7 gives i = 2 and j = 1.
  const std::int64_t i = t / m, j = t - i * m;
  out[t] = nan_sqdist_cell(X + i * d, Y + j * d, d);
}

void l1dist_item(std::int64_t t, const float* X, const float* Y, float* out, std::int64_t m, std::int64_t d) {
  const std::int64_t i = t / m, j = t - i * m;
  out[t] = l1_cell(X + i * d, Y + j * d, d);
}

void absdiff_sum_item(std::int64_t, const float* a, const float* b, float* out, std::int64_t N) {
  constexpr std::int64_t kBlock = 2048;
  constexpr int kLanes = 256;
  float lane[kLanes] = {};
  // Block g joins lane g mod 256 as soon as it is summed: each lane still takes its blocks
  // in block order, so no array of block sums is needed.
  for (std::int64_t g = 0; g * kBlock < N; ++g) {
    // Compares what is left rather than forming the block's end first, so the last block is cut at
    // N: N = 5000 gives blocks ending at 2048, 4096 and 5000.
    const std::int64_t end = N - g * kBlock < kBlock ? N : g * kBlock + kBlock;
    float s = 0.0f;
    for (std::int64_t i = g * kBlock; i < end; ++i) s = flush(s + std::fabs(flush(flush(a[i]) - flush(b[i]))));
    float& l = lane[g % kLanes];
    l = flush(flush(l) + flush(s));
  }
  // The first pass adds lanes 128..255 onto 0..127, the next 64..127 onto 0..63, until lane 0
  // holds the total. Lanes that received no block are still +0 and take part, so the tree has the
  // same shape for every N.
  for (int stride = kLanes / 2; stride >= 1; stride /= 2)
    for (int i = 0; i < stride; ++i) lane[i] = flush(flush(lane[i]) + flush(lane[i + stride]));
  out[0] = lane[0];
}

float kernel_exp(float dist, float gamma) {
  return flush(checks::numerics::portable_expf(flush(dist * -gamma)));
}

float kernel_from_dot(float dot, std::int64_t kind, float gamma, float coef0, std::int64_t degree) {
  if (kind == 0) return flush(dot);
  const float z = flush(std::fma(dot, gamma, coef0));
  if (kind == 3) return flush(checks::numerics::portable_tanhf(z));
  float r = 1.0f;
  // Plain repeated multiplication: z = 2 with degree 3 goes 1, 2, 4, 8. Squaring would round
  // differently. A degree of zero or less leaves 1.
  for (std::int64_t q = 0; q < degree; ++q) r = flush(z * r);
  return r;
}

float kernel_value(const float* x, const float* y, std::int64_t d, std::int64_t kind, float gamma, float coef0,
                   std::int64_t degree) {
  switch (kind) {
    case 0:
    case 1:
    case 3:
      return kernel_from_dot(dot_cell(x, y, d), kind, gamma, coef0, degree);
    case 2:
      return kernel_exp(sqdist_cell(x, y, d), gamma);
    case 4:
      return kernel_exp(l1_cell(x, y, d), gamma);
    case 5: {
      float dot = 0.0f, sx = 0.0f, sy = 0.0f;
      for (std::int64_t p = 0; p < d; ++p) {
        const float a = flush(x[p]), b = flush(y[p]);
        dot = flush(std::fma(a, b, dot));
        sx = flush(std::fma(a, a, sx));
        sy = flush(std::fma(b, b, sy));
      }
      // A zero row would make the quotient 0 / 0. Because the squares are flushed, a row of tiny
      // values counts as zero too: 1e-20 squared is subnormal.
      if (sx == 0.0f || sy == 0.0f) return 0.0f;
      // Each root is taken before multiplying, because sx * sy can overflow where the roots do
      // not: 1e20 * 1e20 exceeds float32, while 1e10 * 1e10 fits.
      const float den = flush(flush(checks::numerics::portable_sqrtf(sx)) * flush(checks::numerics::portable_sqrtf(sy)));
      return flush(dot / den);
    }
    default: {
      float s = 0.0f;
      for (std::int64_t p = 0; p < d; ++p) {
        const float a = flush(x[p]), b = flush(y[p]);
        const float u = flush(a + b);
        // Skips a division by zero, which arises when both values are zero but also when they
        // cancel, as 1 and -1 do. Otherwise a = 1, b = 3 adds 4 / 4 = 1.
        if (u == 0.0f) continue;
        const float delta = flush(a - b);
        s = flush(s + flush(flush(delta * delta) / u));
      }
      if (kind == 7) return -s;
      return kernel_exp(s, gamma);
    }
  }
}

float unary_value(float v, std::int64_t code, float a, float b) {
  namespace nm = checks::numerics;
  const float e = flush(std::fma(a, flush(v), b));
  float r = e;
  switch (code) {
    case 0: r = nm::portable_expf(e); break;
    case 1: r = nm::portable_logf(e); break;
    case 2: r = nm::portable_sqrtf(e); break;
    case 3: r = nm::portable_tanhf(e); break;
    case 4:
    case 5:
      if (!std::isfinite(e)) {
        r = bits_f(0x7FC00000u);
      } else if (code == 4) {
        r = nm::_cephes_sincosf_core(std::fabs(e), 1.0f, true);
      } else {
        // Sine is odd, so the core gets the magnitude and the sign of e is put back afterwards;
        // cosine is even and needs no such step.
        r = std::copysign(1.0f, e) * nm::_cephes_sincosf_core(std::fabs(e), 1.0f, false);
      }
      break;
    case 7: r = 1.0f / e; break;
    default: break;
  }
  return flush(r);
}

void unary_item(std::int64_t i, const float* in, float* out, std::int64_t code, float a, float b) {
  out[i] = unary_value(in[i], code, a, b);
}

void knn_sq_item(std::int64_t i, const float* Q, const float* R, float* dist, std::int32_t* idx, std::int64_t m,
                 std::int64_t d, std::int64_t k, bool exclude) {
  float* od = dist + i * k;
  std::int32_t* oi = idx + i * k;
  // These slots are the caller's output and are written before the first candidate is read, so a
  // row laid over Q or R changes what its own later reads see. When fewer than k candidates are
  // admitted, the tail keeps these values.
  for (std::int64_t s = 0; s < k; ++s) {
    od[s] = kInf;
    oi[s] = -1;
  }
  for (std::int64_t j = 0; j < m; ++j) {
    // Exclusion goes by index, not by distance: a duplicate of the query row at another index is
    // still a candidate.
    if (exclude && j == i) continue;
    x_decomp::cells::knn_insert(od, oi, k, sqdist_cell(Q + i * d, R + j * d, d), j);
  }
}

void knn_select_item(std::int64_t i, const float* D, float* dist, std::int32_t* idx, std::int64_t m,
                     std::int64_t k, bool exclude) {
  x_decomp::cells::knn_select_row(D, dist, idx, i, m, k, exclude);
}

void lof_lrd_item(std::int64_t i, const float* dist, const std::int32_t* idx, const float* ref_dist, float* lrd,
                  std::int64_t k) {
  float s = 0.0f;
  for (std::int64_t j = 0; j < k; ++j) {
    const std::int64_t r = idx[i * k + j];
    const float own = dist[i * k + j];
    // Rows of ref_dist are ascending, so the last column is the distance to the k-th neighbour of
    // r. With k = 2, own distances 1 and 3 and reference values 2 and 2, the reaches are 2 and 3
    // and the mean is 2.5. A free slot's -1 is not a valid r here.
    const float kd = ref_dist[r * k + k - 1];
    // The reference k-distance wins ties and NaNs.
    const float reach = own > kd ? own : kd;
    s = flush(s + flush(reach));
  }
  const float mean = flush(s / static_cast<float>(k));
  // Keeps the reciprocal finite when all reaches are zero, as with k or more duplicates of a
  // point.
  const float t = flush(mean + bits_f(0x2EDBE6FFu));
  lrd[i] = flush(1.0f / t);
}

void lof_score_item(std::int64_t i, const std::int32_t* idx, const float* ref_lrd, const float* lrd,
                    float* score, std::int64_t k) {
  const float q = flush(lrd[i]);
  float s = 0.0f;
  for (std::int64_t j = 0; j < k; ++j) {
    const std::int64_t r = idx[i * k + j];
    // Each ratio is rounded before it is added; dividing the finished sum by q would give other
    // bits. Reference densities 2 and 4 against q = 2 give (1 + 2) / 2, stored as -1.5.
    s = flush(s + flush(flush(ref_lrd[r]) / q));
  }
  score[i] = -flush(s / static_cast<float>(k));
}

void knn_impute_item(std::int64_t t, const float* X, const float* F, float* slot_d, std::int64_t* slot_i,
                     float* out, std::int64_t m, std::int64_t d, std::int64_t k, std::int64_t weights) {
  if (!std::isnan(X[t])) {
    // A plain copy without a flush, so a present subnormal survives, unlike in computed cells.
    out[t] = X[t];
    return;
  }
  const std::int64_t i = t / d, c = t - i * d;
  const float* x = X + i * d;
  // The slots are scratch reused from cell to cell, so the previous cell's donors must be cleared
  // first.
  for (std::int64_t s = 0; s < k; ++s) {
    slot_d[s] = kInf;
    slot_i[s] = -1;
  }
  if (k > 0) {
    const float D = static_cast<float>(d);
    for (std::int64_t r = 0; r < m; ++r) {
      const float* f = F + r * d;
      // A donor without column c has no value to give, and its NaN would spoil the weighted sum
      // below.
      if (std::isnan(f[c])) continue;
      float acc = 0.0f;
      std::int64_t p = 0;
      for (std::int64_t q = 0; q < d; ++q) {
        if (std::isnan(x[q]) || std::isnan(f[q])) continue;
        const float delta = flush(flush(x[q]) - flush(f[q]));
        acc = flush(std::fma(delta, delta, acc));
        ++p;
      }
      // No coordinate in common means no distance, and the division below would be by zero.
      if (p == 0) continue;
      const float dist =
          flush(checks::numerics::portable_sqrtf(flush(flush(acc / static_cast<float>(p)) * D)));
      x_decomp::cells::knn_insert(slot_d, slot_i, k, dist, r);
    }
  }
  // Admitted donors fill the slots from the front.
  std::int64_t q = 0;
  while (q < k && slot_i[q] >= 0) ++q;
  if (q > 0) {
    // One exact match switches the weighting: distances 0, 0, 2 get weights 1, 1, 0, which avoids
    // 1 / 0. Without a zero, distances 1 and 2 with values 3 and 6 give S = 6, W = 1.5 and a
    // result of 4.
    bool any_zero = false;
    if (weights == 1)
      for (std::int64_t s = 0; s < q; ++s) any_zero = any_zero || slot_d[s] == 0.0f;
    float S = 0.0f, W = 0.0f;
    for (std::int64_t s = 0; s < q; ++s) {
      float w = 1.0f;
      if (weights == 1) w = any_zero ? (slot_d[s] == 0.0f ? 1.0f : 0.0f) : flush(1.0f / slot_d[s]);
      const float v = flush(F[slot_i[s] * d + c]);
      S = flush(std::fma(w, v, S));
      W = flush(flush(W) + flush(w));
    }
    out[t] = flush(S / W);
    return;
  }
  // Reached when k = 0 or no donor was admitted. Rows dropped for sharing no coordinate with x
  // still count towards this mean.
  float sum = 0.0f;
  std::int64_t count = 0;
  for (std::int64_t r = 0; r < m; ++r) {
    const float v = F[r * d + c];
    if (std::isnan(v)) continue;
    sum = flush(flush(sum) + flush(v));
    ++count;
  }
  out[t] = count == 0 ? 0.0f : flush(sum / static_cast<float>(count));
}

void pagerank_step_item(std::int64_t i, const float* P, const float* x, const float* v, const float* w, float* out,
                        std::int64_t n, float alpha, float e) {
  float c = 0.0f;
  // Walks down column i of P, gathering what flows into vertex i. All of x is read for each
  // vertex, so storing out over x would feed new values to later vertices.
  for (std::int64_t k = 0; k < n; ++k) c = flush(std::fma(flush(x[k]), flush(P[k * n + i]), c));
  const float r = flush(std::fma(e, flush(w[i]), c));
  const float z = flush(flush(1.0f - flush(alpha)) * flush(v[i]));
  // With alpha = 0.85, c = 0.2, e = 0.1, w[i] = 0.5 and v[i] = 0.25: r = 0.25, z = 0.0375 and the
  // result is 0.25.
  out[i] = flush(std::fma(alpha, r, z));
}

void lp_clamp_item(std::int64_t i, const float* P, const float* Y, const std::int32_t* mask, float* out,
                   std::int64_t n, std::int64_t c) {
  if (mask[i] != 0) {
    row_ops::row_normalize_item(i, P, out, n, c);
  } else {
    // Copied without a flush or normalisation, so a labelled row returns to Y's values whatever P
    // holds for it.
    for (std::int64_t j = 0; j < c; ++j) out[i * c + j] = Y[i * c + j];
  }
}

void ls_clamp_item(std::int64_t t, const float* X, const float* Y, float* out, float alpha) {
  // Product and sum are rounded separately here, so fusing them would change the bits. Y is not
  // scaled: X = 0.5, alpha = 0.2, Y = 0.8 gives 0.9.
  out[t] = flush(flush(Y[t]) + flush(flush(X[t]) * alpha));
}

}  // namespace deruzo::x_neighbors::items
