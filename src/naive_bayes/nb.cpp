/*
 * Computes naive Bayes parameters and joint log-likelihoods as small units over one shared float
 * array a. A unit decodes its int32 record p into offsets, reads operands from a and writes its
 * results back to a, so records that produce a table have to run before records that consume it.
 * An item index i stands for a class, a table cell or a row-class pair, and split turns it back
 * into coordinates. The helpers flush every operand and result, which makes the order of
 * operations part of the result: regrouping a sum or product can change its bits.
 */
#include "naive_bayes/nb.hpp"

#include <immintrin.h>

#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/item_codes.hpp"
#include "core/lane_masks.hpp"

namespace deruzo::naive_bayes::nb {

using core::fcode;
using core::split;

namespace {

float lg(float x) { return flush(checks::numerics::portable_logf(flush(x))); }
float ex(float x) { return flush(checks::numerics::portable_expf(flush(x))); }
// Operands are flushed as well as the result, so callers may pass raw cells of a.
float add(float x, float y) { return flush(flush(x) + flush(y)); }
float sub(float x, float y) { return flush(flush(x) - flush(y)); }
float mul(float x, float y) { return flush(flush(x) * flush(y)); }
float dvd(float x, float y) { return flush(flush(x) / flush(y)); }

constexpr float kTwoPi = 6.2831855f;

// (feature j, class k, category c) of categorical cell i, C classes and K categories.
struct Cell {
  int64_t j, k, c;
};
// Inverts the table index (j·C + k)·K + c. With C = 2 and K = 3, i = 10 splits into u = 3, c = 1,
// and u into j = 1, k = 1; back again, (1·2 + 1)·3 + 1 = 10.
Cell cat_cell(int64_t i, int64_t C, int64_t K) {
  const auto [u, c] = split(i, K);
  const auto [j, k] = split(u, C);
  return {j, k, c};
}

// Rows with label k and code c in feature j: their count, or their weight sum in row order.
float cat_count(const float* a, int64_t X, int64_t N, int64_t stride, int64_t labels, int64_t w, int64_t j,
                int64_t k, int64_t c) {
  // The unweighted count stays an integer until the end, so it rounds at most once, whereas a
  // float32 counter would stop growing at 2^24.
  int64_t n = 0;
  float s = 0.0f;
  for (int64_t r = 0; r < N; ++r) {
    if (fcode(a[labels + r]) != k || fcode(a[X + r * stride + j]) != c) continue;
    // w is an offset into a, so 0 is a valid weight position and only a negative value selects
    // counting.
    if (w >= 0)
      s = add(s, a[w + r]);
    else
      ++n;
  }
  return w >= 0 ? s : flush(static_cast<float>(n));
}

// Smoothed log share of one category: count 3, total 10, nj 4 and alpha 1 give log 4 - log 14.
float cat_value(float count, float total, int64_t nj, float alpha) {
  return sub(lg(add(count, alpha)), lg(add(total, mul(static_cast<float>(nj), alpha))));
}

}  // namespace

void gnb_eps_unit(float* a, const int32_t* p) {
  const auto rec = core::slots_of<GnbEpsSlots>(p);
  float m = 0.0f;
  for (int64_t j = 0; j < rec.count; ++j) {
    const float v = flush(a[int64_t{rec.variances} + j]);
    if (v > m) m = v;
  }
  a[rec.out] = mul(m, a[rec.factor]);
}

void gnb_params_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GnbParamsSlots>(p);
  const int64_t F = rec.features;
  const float eps = flush(a[rec.epsilon]);
  float S = 0.0f;
  for (int64_t j = 0; j < F; ++j) {
    // The smoothed variance replaces the input through this reference, so a second run for the
    // same class would add epsilon again.
    float& cell = a[int64_t{rec.variances} + i * F + j];
    float v = add(cell, eps);
    // Keeps the log here and later divisions by the variance defined. A NaN fails the comparison
    // and stays NaN.
    if (v <= 0.0f) v = 1.0f;
    cell = v;
    S = add(S, lg(mul(v, kTwoPi)));
  }
  // Given priors are taken as they stand, with no rescaling to a sum of 1.
  const float prior = rec.given != 0 ? flush(a[int64_t{rec.given_priors} + i])
                                      : dvd(a[int64_t{rec.counts} + i], static_cast<float>(rec.rows));
  a[int64_t{rec.priors_out} + i] = prior;
  a[int64_t{rec.consts_out} + i] = sub(lg(prior), mul(0.5f, S));
}

void gnb_merge_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GnbMergeSlots>(p);
  const auto [k, j] = split(i, rec.features);
  const float na = flush(a[int64_t{rec.counts} + k]), ma = flush(a[int64_t{rec.means} + i]),
              va = flush(a[int64_t{rec.variances} + i]);
  const float nb = flush(a[int64_t{rec.new_counts} + k]), mb = flush(a[int64_t{rec.new_means} + i]),
              vb = flush(a[int64_t{rec.new_variances} + i]);
  const float n = add(na, nb);
  float mu, var;
  // An empty side contributes nothing, so the other side is copied bit for bit. This also covers
  // both sides empty, where the general formula would divide by n = 0.
  if (nb == 0.0f) {
    mu = ma, var = va;
  } else if (na == 0.0f) {
    mu = mb, var = vb;
  } else if (rec.exact_constant != 0 && va == 0.0f && vb == 0.0f && ma == mb) {
    // Both sides hold the same constant; the weighted mean below could round away from it and
    // leave a small false variance for later merges.
    mu = ma, var = 0.0f;
  } else {
    // The pooled variance adds the spread between the two means. With na = nb = 2, means 1 and 3
    // and zero variances: d = -2, w = 1, mu = 2, var = (0 + 4·1) / 4 = 1, as for the values 1, 1,
    // 3, 3.
    const float d = sub(ma, mb);
    const float w = dvd(mul(na, nb), n);
    const float ssd = add(mul(na, va), mul(nb, vb));
    mu = dvd(add(mul(na, ma), mul(nb, mb)), n);
    var = dvd(add(ssd, mul(mul(d, d), w)), n);
  }
  a[int64_t{rec.means_out} + i] = mu;
  a[int64_t{rec.variances_out} + i] = var;
  // The count belongs to the class, not the feature, so only the item of feature 0 writes it and
  // the cell has a single writer.
  if (j == 0) a[int64_t{rec.counts_out} + k] = n;
}

void class_log_prior_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ClassLogPriorSlots>(p);
  // Each item sums all the counts again, so items need nothing from one another. Counts 3 and 1
  // give class 0 the value log 3 - log 4.
  float T = 0.0f;
  for (int64_t k = 0; k < rec.classes; ++k) T = add(T, a[int64_t{rec.counts} + k]);
  a[int64_t{rec.out} + i] = sub(lg(a[int64_t{rec.counts} + i]), lg(T));
}

void mnb_params_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<MnbParamsSlots>(p);
  const int64_t F = rec.features, row = int64_t{rec.counts} + i * F;
  const float alpha = flush(a[rec.alpha]);
  float T = 0.0f;
  // Alpha is added per cell rather than as F·alpha at the end, which could round differently.
  // Counts 1, 0, 2 with alpha 1 give T = 2 + 1 + 3 = 6.
  for (int64_t j = 0; j < F; ++j) T = add(T, add(a[row + j], alpha));
  const float lT = lg(T);
  for (int64_t j = 0; j < F; ++j) a[int64_t{rec.out} + i * F + j] = sub(lg(add(a[row + j], alpha)), lT);
}

void bnb_params_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<BnbParamsSlots>(p);
  const int64_t F = rec.features;
  const float alpha = flush(a[rec.alpha]);
  // Alpha enters twice because a feature has two outcomes, present and absent. Class count 4,
  // feature count 1 and alpha 1 give f = log 2 - log 6, a probability of 1/3, and g = log(2/3).
  const float D = lg(add(a[int64_t{rec.class_counts} + i], add(alpha, alpha)));
  float S = 0.0f;
  for (int64_t j = 0; j < F; ++j) {
    const int64_t cell = i * F + j;
    const float f = sub(lg(add(a[int64_t{rec.counts} + cell], alpha)), D);
    a[int64_t{rec.log_probs} + cell] = f;
    const float g = lg(sub(1.0f, ex(f)));
    a[int64_t{rec.log_odds} + cell] = sub(f, g);
    S = add(S, g);
  }
  // S is the score of a row with no feature present; adding the log-odds of each present feature
  // swaps its g for f.
  a[int64_t{rec.consts_out} + i] = add(S, a[int64_t{rec.log_priors} + i]);
}

void cnb_params_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CnbParamsSlots>(p);
  const int64_t C = rec.classes, F = rec.features, cnt = rec.counts, out = int64_t{rec.out} + i * F;
  const float alpha = flush(a[rec.alpha]);
  float T = 0.0f;
  for (int64_t j = 0; j < F; ++j) {
    float A = 0.0f;
    for (int64_t k = 0; k < C; ++k) A = add(A, a[cnt + k * F + j]);
    // Smoothed count of feature j outside class i. Counts 2, 3, 5 with alpha 1 give class 0 the
    // value 1 + 10 - 2 = 9.
    const float c = sub(add(alpha, A), a[cnt + i * F + j]);
    a[out + j] = c;
    T = add(T, c);
  }
  float L = 0.0f;
  for (int64_t j = 0; j < F; ++j) {
    // T is complete only after the first loop, so the complement counts wait in out until they can
    // be divided.
    const float l = lg(dvd(a[out + j], T));
    a[out + j] = l;
    L = add(L, l);
  }
  // With non-negative counts and alpha the logs are at most 0, so dividing by their sum L flips
  // the sign just as the subtraction does.
  for (int64_t j = 0; j < F; ++j) a[out + j] = rec.normalise == 0 ? sub(0.0f, a[out + j]) : dvd(a[out + j], L);
}

void cat_counts_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CatCountsSlots>(p);
  const auto [j, k, c] = cat_cell(i, rec.classes, rec.max_cats);
  // Cells from n_j up to K keep their old content, so a reader that needs defined values there
  // must have them set beforehand.
  if (c >= fcode(a[int64_t{rec.categories} + j])) return;
  a[int64_t{rec.out} + i] = cat_count(a, rec.x, rec.rows, rec.stride, rec.labels, rec.weights, j, k, c);
}

void cat_flp_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CatFlpSlots>(p);
  const auto [j, k, c] = cat_cell(i, rec.classes, rec.max_cats);
  const int64_t nj = fcode(a[int64_t{rec.categories} + j]);
  if (c >= nj) return;
  a[int64_t{rec.out} + i] = cat_value(a[int64_t{rec.counts} + i], a[int64_t{rec.totals} + k], nj, flush(a[rec.alpha]));
}

void cat_params_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CatParamsSlots>(p);
  const auto [j, k, c] = cat_cell(i, rec.classes, rec.max_cats);
  const int64_t nj = fcode(a[int64_t{rec.categories} + j]);
  if (c >= nj) return;
  const float count = cat_count(a, rec.x, rec.rows, rec.stride, rec.labels, rec.weights, j, k, c);
  a[int64_t{rec.out} + i] = cat_value(count, a[int64_t{rec.totals} + k], nj, flush(a[rec.alpha]));
}

void gnb_jll_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GnbJllSlots>(p);
  const int64_t F = rec.features;
  const auto [r, k] = split(i, rec.classes);
  float Q = 0.0f;
  for (int64_t j = 0; j < F; ++j) {
    // gnb_jll_range repeats this sequence of flushed steps in vector form, so a change to either
    // must be made in both.
    const float d = sub(a[int64_t{rec.x} + r * F + j], a[int64_t{rec.means} + k * F + j]);
    Q = add(Q, dvd(mul(d, d), a[int64_t{rec.variances} + k * F + j]));
  }
  a[int64_t{rec.out} + i] = sub(a[int64_t{rec.consts} + k], mul(0.5f, Q));
}

namespace {

// The largest feature-by-class copy of the means and variances that a range makes.
constexpr int64_t kJllCopyCells = int64_t{1} << 16;

}  // namespace

void gnb_jll_range(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const auto rec = core::slots_of<GnbJllSlots>(p);
  const int64_t F = rec.features, C = rec.classes;
  // L is C rounded up to whole registers: C = 10 gives nv = 2 and L = 16.
  const int64_t nv = C > 0 ? (C + 7) / 8 : 0, L = nv * 8;
  // Both copies count against the limit: with L = 16, up to 2048 features take the vector path.
  // The last test guarantees at least two rows' worth of items, which the loop for a cut first row
  // relies on.
  if (C <= 0 || F <= 0 || 2 * F * L > kJllCopyCells || end - begin < 2 * C) {
    for (int64_t i = begin; i < end; ++i) gnb_jll_unit(i, a, p);
    return;
  }
  // Means and variances feature by feature with the classes side by side (flushed; spare
  // lanes mean 0, variance 1), so one row's classes run in eight-lane registers, each lane
  // its own class's chain over the features in order. Rows cut by the range's ends run item
  // by item.
  std::vector<float> mean(static_cast<size_t>(F * L), 0.0f), var(static_cast<size_t>(F * L), 1.0f);
  for (int64_t j = 0; j < F; ++j)
    for (int64_t k = 0; k < C; ++k) {
      mean[j * L + k] = flush(a[int64_t{rec.means} + k * F + j]);
      var[j * L + k] = flush(a[int64_t{rec.variances} + k * F + j]);
    }
  const auto [r0, k0] = split(begin, C);
  int64_t i = begin;
  // Finishes a row that begin cuts: C = 3 and begin = 4 run items 4 and 5, leaving i = 6 at a row
  // start. Fewer than C items run here, so i cannot pass end.
  if (k0 != 0)
    for (; i < (r0 + 1) * C; ++i) gnb_jll_unit(i, a, p);
  const __m256 half = _mm256_set1_ps(0.5f);
  alignas(32) float q[8];
  for (; i + C <= end; i += C) {
    const float* x = a + int64_t{rec.x} + (i / C) * F;
    for (int64_t v = 0; v < nv; ++v) {
      __m256 Q = _mm256_setzero_ps();
      for (int64_t j = 0; j < F; ++j) {
        const __m256 xv = _mm256_set1_ps(flush(x[j]));
        const __m256 d = flush8(_mm256_sub_ps(xv, _mm256_loadu_ps(mean.data() + j * L + 8 * v)));
        const __m256 t = flush8(_mm256_div_ps(flush8(_mm256_mul_ps(d, d)), _mm256_loadu_ps(var.data() + j * L + 8 * v)));
        Q = flush8(_mm256_add_ps(Q, t));
      }
      // Masks the load so it does not read past the C constants: for C = 10 the second register
      // loads 2 lanes. The first one passes 10, so the helper has to treat more than 8 as all
      // lanes.
      const __m256i lanes = core::first_lanes8(static_cast<int>(C - 8 * v));
      const __m256 con = flush8(_mm256_maskload_ps(a + int64_t{rec.consts} + 8 * v, lanes));
      _mm256_store_ps(q, flush8(_mm256_sub_ps(con, flush8(_mm256_mul_ps(half, Q)))));
      // Copies live lanes only; spare lanes would land on the next row's items, which may belong
      // to another range.
      for (int64_t k = 8 * v; k < C && k < 8 * v + 8; ++k) a[int64_t{rec.out} + i + k] = q[k - 8 * v];
    }
  }
  for (; i < end; ++i) gnb_jll_unit(i, a, p);
}

void cat_jll_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<CatJllSlots>(p);
  const int64_t F = rec.features, C = rec.classes, K = rec.max_cats;
  const auto [r, k] = split(i, C);
  float S = 0.0f;
  for (int64_t j = 0; j < F; ++j) {
    // A code from n_j up to K - 1 passes the range check and reads a cell that cat_flp_unit and
    // cat_params_unit leave unwritten.
    const int64_t c = fcode(a[int64_t{rec.x} + r * F + j]);
    if (c < 0 || c >= K) continue;
    S = add(S, a[int64_t{rec.table} + (j * C + k) * K + c]);
  }
  a[int64_t{rec.out} + i] = add(S, a[int64_t{rec.log_priors} + k]);
}

void log_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<NbLogSlots>(p);
  a[int64_t{rec.out} + i] = lg(a[int64_t{rec.in} + i]);
}

}  // namespace deruzo::naive_bayes::nb
