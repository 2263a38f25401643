/*
 * Chooses an elastic-net penalty by cross-validation without going back to the rows for each
 * training set. The rows are condensed once into one block per fold; a training problem is then
 * assembled by adding up the blocks of the other folds, and the same code with no fold held out
 * gives the full-data problem. That assembly writes into fixed areas of `fwork`, so each new
 * problem replaces the previous one and must be solved before the next is built. Rows are read
 * again just to score the held-out fold.
 */
#include "x_linear/enetcv_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "x_linear/cd.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/ops.hpp"

namespace deruzo::x_linear {

namespace {

// A float32 compensated sum, every operation flushed.
struct CompSum {
  float s = 0.0f, c = 0.0f;
  void add(float x) {
    // b is the part of x that really entered s1 and a the part of s that survived; (s - a) + (x -
    // b) is what rounding lost. The loss gathers in c and joins the total only in result(), so
    // small terms are not swallowed by a large running sum.
    const float s1 = fl::add(s, x), b = fl::sub(s1, s), a = fl::sub(s1, b);
    c = fl::add(c, fl::add(fl::sub(s, a), fl::sub(x, b)));
    s = s1;
  }
  // Adds u v with the rounding error of the product folded into the correction.
  void add_prod(float u, float v) {
    // The fused operation rounds once, so e is the part of u v that p could not hold, barring
    // underflow.
    const float p = fl::mul(u, v), e = fl::fma(u, v, -p);
    const float s1 = fl::add(s, p), b = fl::sub(s1, s), a = fl::sub(s1, b);
    c = fl::add(c, fl::add(fl::add(fl::sub(s, a), fl::sub(p, b)), e));
    s = s1;
  }
  float result() const { return fl::add(s, c); }
};

// Fold ids arrive as floats and are cut toward zero: 2.7 is fold 2 and -0.5 is fold 0. NaN fails
// both comparisons and gives -1, as does an id of n_folds or more, and a row with -1 enters no
// fold block.
inline std::int64_t fold_of(float v, std::int64_t n_folds) {
  const double t = std::trunc(static_cast<double>(v));
  return (t >= 0.0 && t < static_cast<double>(n_folds)) ? static_cast<std::int64_t>(t) : -1;
}

}  // namespace

// Divides pooled column sums by pooled counts instead of averaging the fold means, so folds of
// unequal size weigh in by their rows. Passing held_out = n_folds matches no fold and keeps them
// all.
float fb_set_mean(const float* blocks, const std::int32_t* counts, std::int64_t g, std::int64_t n_folds,
                  std::int64_t held_out, std::int64_t column, bool fit_intercept) {
  if (!fit_intercept) return 0.0f;
  std::int64_t N = 0;
  for (std::int64_t f = 0; f < n_folds; ++f)
    if (f != held_out) N += counts[f];
  if (N == 0) return 0.0f;
  CompSum cs;
  for (std::int64_t f = 0; f < n_folds; ++f)
    if (f != held_out) cs.add(blocks[f * g * (g + 2) + column]);
  return fl::div(cs.result(), flush(static_cast<float>(N)));
}

void fb_prep_unit(std::int64_t unit, const float* blocks, const std::int32_t* counts, std::int64_t d,
                  std::int64_t n_folds, std::int64_t held_out, bool fit_intercept, float* dest,
                  std::int64_t mean_offset, std::int64_t gram_offset, std::int64_t xty_offset,
                  std::int64_t tail_offset) {
  // A block holds g column sums, g column means, then a g x g matrix of cross-products centred on
  // that fold's own means. With d = 2, g is 3 and B is 15: sums at 0..2, means at 3..5, products
  // at 6..14. enet_cv_fit writes this layout, so the two must change together.
  const std::int64_t g = d + 1, B = g * (g + 2);
  const std::int64_t o = unit / g, m = unit % g;
  // Units below the diagonal do nothing, because the mirrored unit writes both Gram entries.
  if (m < o) return;
  const float mo = fb_set_mean(blocks, counts, g, n_folds, held_out, o, fit_intercept);
  const float mm = fb_set_mean(blocks, counts, g, n_folds, held_out, m, fit_intercept);
  CompSum cs;
  for (std::int64_t f = 0; f < n_folds; ++f) {
    if (f == held_out) continue;
    const float* blk = blocks + f * B;
    cs.add(blk[2 * g + o * g + m]);
    if (counts[f] >= 1) {
      const float nf = flush(static_cast<float>(counts[f]));
      // Moves the fold's products from its own centre to the pooled one by adding n_f (mean_f -
      // mo)(mean_f - mm). Two one-row folds with values 1 and 3 have inner products 0 and pooled
      // mean 2, giving 1 + 1 = 2. Without an intercept mo and mm are 0, and the same step yields
      // the raw sum of squares, 1 + 9 = 10.
      cs.add(fl::mul(fl::mul(fl::sub(blk[g + o], mo), nf), fl::sub(blk[g + m], mm)));
    }
  }
  const float A = cs.result();
  // Column d is the target, so the pair (o, m) picks the destination: two features go to the Gram
  // matrix, a feature with the target to X^T y, and the target with itself to the tail.
  if (m < d) {
    dest[gram_offset + o * d + m] = dest[gram_offset + m * d + o] = A;
    if (m == o) dest[mean_offset + o] = mo;
  } else if (o < d) {
    dest[xty_offset + o] = A;
  } else {
    std::int64_t N = 0;
    for (std::int64_t f = 0; f < n_folds; ++f)
      if (f != held_out) N += counts[f];
    dest[tail_offset] = mm;
    dest[tail_offset + 1] = A;
    dest[tail_offset + 2] = static_cast<float>(N);
  }
}

void enet_cv_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
                 const float* fp, float* out, float* fwork) {
  const std::int64_t max_iter = ip[0], n_alphas = ip[2], n_folds = ip[3], n_l1 = ip[4];
  const bool fi = ip[1] != 0, given = ip[5] != 0, positive = ip[6] != 0;
  const float tol = fp[1];
  const std::int64_t g = d + 1, B = g * (g + 2);
  // Consecutive areas of `fwork`: feature means, Gram matrix, X^T y, a d-long area handed to the
  // solver, the weights, the three tail values, one d + 1 coefficient slot per alpha, and one
  // error sum per alpha. The fold blocks follow.
  const std::int64_t o_mean = 0, o_gram = d, o_xty = d + d * d, o_gw = 2 * d + d * d, o_w = 3 * d + d * d;
  const std::int64_t o_tail = 4 * d + d * d, o_path = o_tail + 3, o_sse = o_path + n_alphas * (d + 1);
  float* blocks = fwork + o_sse + n_alphas;
  // Fold row counts and (first row, span) pairs, kept as int32 beside the blocks.
  std::vector<std::int32_t> count_list(static_cast<std::size_t>(std::max<std::int64_t>(n_folds, 1)));
  std::vector<std::int32_t> range_list(static_cast<std::size_t>(std::max<std::int64_t>(2 * n_folds, 1)));
  std::int32_t* counts = count_list.data();
  std::int32_t* ranges = range_list.data();
  // The first d + 4 outputs are the weights, intercept, chosen alpha, chosen l1 ratio and sweep
  // count. The grid comes next, then the errors ordered by l1 ratio, alpha and fold.
  float* grid = out + d + 4;
  float* errs = out + d + 4 + n_l1 * n_alphas;

  // 1. Fold ranges.
  std::vector<std::int64_t> fr(static_cast<std::size_t>(std::max<std::int64_t>(2 * n_folds, 1)));
  for (std::int64_t f = 0; f < n_folds; ++f) {
    // Starting from first = n and end = 0 lets min and max work from the first row on; an end
    // still at 0 marks a fold without rows.
    fr[2 * f] = n;
    fr[2 * f + 1] = 0;
  }
  for (std::int64_t r = 0; r < n; ++r) {
    const std::int64_t f = fold_of(y[n + r], n_folds);
    if (f < 0) continue;
    fr[2 * f] = std::min(fr[2 * f], r);
    fr[2 * f + 1] = std::max(fr[2 * f + 1], r + 1);
  }
  for (std::int64_t f = 0; f < n_folds; ++f) {
    const bool empty = fr[2 * f + 1] == 0;
    ranges[2 * f] = empty ? 0 : static_cast<std::int32_t>(fr[2 * f]);
    // The span runs from a fold's first row to its last and may enclose rows of other folds, so
    // later loops over it test the fold id again.
    ranges[2 * f + 1] = empty ? 0 : static_cast<std::int32_t>(fr[2 * f + 1] - fr[2 * f]);
  }
  // 2. Fold blocks, fold by fold (64 chunks each).
  auto col = [&](std::int64_t r, std::int64_t j) { return j < d ? X[r * d + j] : y[r]; };
  std::vector<float> csum(static_cast<std::size_t>(64 * g)), ccross(static_cast<std::size_t>(64 * g * g));
  std::vector<std::int32_t> ccount(64);
  for (std::int64_t f = 0; f < n_folds; ++f) {
    const std::int64_t s = ranges[2 * f], c = ranges[2 * f + 1];
    auto chunk = [&](std::int64_t q) {
      // Splits the span by integer proportion, so the chunks join without gaps or overlaps. A span
      // of 10 rows leaves most of the 64 empty: chunk 6 runs from 60 / 64 = 0 to 70 / 64 = 1 and
      // holds one row, while chunk 0 holds none.
      const std::int64_t lo = s + q * c / 64;
      return std::pair<std::int64_t, std::int64_t>{lo, std::max(lo, s + (q + 1) * c / 64)};
    };
    float* blk = blocks + f * B;
    // Chunks are independent: their sums run in parallel, each written to its own slots,
    // and are combined in chunk order below.
    par_rows(
        [&](std::int64_t q0, std::int64_t q1) {
          for (std::int64_t q = q0; q < q1; ++q) {
            const auto [lo, hi] = chunk(q);
            std::int32_t cnt = 0;
            for (std::int64_t j = 0; j < g; ++j) {
              CompSum cs;
              for (std::int64_t r = lo; r < hi; ++r)
                if (fold_of(y[n + r], n_folds) == f) cs.add(col(r, j));
              csum[q * g + j] = cs.result();
            }
            for (std::int64_t r = lo; r < hi; ++r) cnt += fold_of(y[n + r], n_folds) == f;
            ccount[q] = cnt;
          }
        },
        64, 1);
    std::int64_t count = 0;
    for (std::int64_t q = 0; q < 64; ++q) count += ccount[q];
    counts[f] = static_cast<std::int32_t>(count);
    for (std::int64_t j = 0; j < g; ++j) {
      CompSum cs;
      // The chunk count is fixed, so the order of the additions, and with it the rounding, doesn't
      // depend on how the chunks were shared out.
      for (std::int64_t q = 0; q < 64; ++q) cs.add(csum[q * g + j]);
      blk[j] = cs.result();
      blk[g + j] = count >= 1 ? fl::div(blk[j], flush(static_cast<float>(count))) : 0.0f;
    }
    // A second pass over the rows is needed because the products are centred on the fold means,
    // which exist only once the first pass has been combined.
    par_rows(
        [&](std::int64_t q0, std::int64_t q1) {
          for (std::int64_t q = q0; q < q1; ++q) {
            const auto [lo, hi] = chunk(q);
            for (std::int64_t j = 0; j < g; ++j)
              for (std::int64_t k = j; k < g; ++k) {
                CompSum cs;
                for (std::int64_t r = lo; r < hi; ++r)
                  if (fold_of(y[n + r], n_folds) == f)
                    cs.add_prod(fl::sub(col(r, j), blk[g + j]), fl::sub(col(r, k), blk[g + k]));
                ccross[(q * g + j) * g + k] = cs.result();
              }
          }
        },
        64, 1);
    for (std::int64_t j = 0; j < g; ++j)
      for (std::int64_t k = j; k < g; ++k) {
        CompSum cs;
        for (std::int64_t q = 0; q < 64; ++q) cs.add(ccross[(q * g + j) * g + k]);
        blk[2 * g + j * g + k] = blk[2 * g + k * g + j] = cs.result();
      }
  }
  // Rebuilds the means, Gram matrix, X^T y and tail in place for the given held-out fold; held =
  // n_folds pools every fold.
  auto problem = [&](std::int64_t held) {
    for (std::int64_t u = 0; u < g * g; ++u)
      fb_prep_unit(u, blocks, counts, d, n_folds, held, fi, fwork, o_mean, o_gram, o_xty, o_tail);
  };
  // 3-4. Full-data problem and the grid.
  problem(n_folds);
  const bool lead = team.member_index == 0;
  if (lead && n_l1 >= 1) {
    for (std::int64_t i = 0; i < n_l1; ++i) {
      float* row = grid + n_alphas * i;
      if (given) {
        for (std::int64_t k = 0; k < n_alphas; ++k) row[k] = fp[2 + n_l1 + k];
        continue;
      }
      float mx = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        const float a = std::fabs(flush(fwork[o_xty + j]));
        if (!(a <= mx)) mx = a;
      }
      // Up to rounding, the largest absolute entry of X^T y over l1 ratio times n is the smallest
      // alpha at which all weights are zero, hence a natural top for the grid.
      const float amax = fl::div(mx, fl::mul(fp[2 + i], flush(static_cast<float>(n))));
      // When the target has almost no correlation with the features there is no useful range to
      // span, so the whole row gets the same small floor value.
      if (amax <= 1.0e-6f) {
        for (std::int64_t k = 0; k < n_alphas; ++k) row[k] = 1.0e-6f;
        continue;
      }
      const float le = flush(checks::numerics::portable_logf(flush(fp[0])));
      for (std::int64_t k = 0; k < n_alphas; ++k) {
        const float tk = n_alphas >= 2 ? fl::div(flush(static_cast<float>(k)), flush(static_cast<float>(n_alphas - 1))) : 0.0f;
        // Spaces the alphas evenly in the logarithm from amax to amax times fp[0]. With fp[0] =
        // 0.001 and four alphas the factors are 1, 0.1, 0.01 and 0.001. A single alpha uses tk = 0
        // and is amax itself.
        row[k] = fl::mul(amax, flush(checks::numerics::portable_expf(fl::mul(le, tk))));
      }
    }
  }
  // 5. Cross-validation.
  float* w = fwork + o_w;
  for (std::int64_t h = 0; h < n_folds; ++h) {
    problem(h);
    const std::int64_t tail_rows = static_cast<std::int64_t>(std::trunc(fwork[o_tail + 2]));
    const float n_tr = flush(static_cast<float>(tail_rows));
    const float yy = fwork[o_tail + 1], ymean = fwork[o_tail];
    const std::int64_t n_ho = n - tail_rows;
    std::int64_t lo = -1, hi = 0;
    for (std::int64_t r = 0; r < n; ++r) {
      if (fold_of(y[n + r], n_folds) != h) continue;
      if (lo < 0) lo = r;
      hi = r + 1;
    }
    if (lo < 0) lo = hi = 0;
    for (std::int64_t i = 0; i < n_l1; ++i) {
      const float l1 = fp[2 + i], oml1 = fl::sub(1.0f, l1);
      // Cleared once per l1 ratio and not between alphas, so w still holds the previous alpha's
      // solution when the next solve begins.
      std::fill(w, w + d, 0.0f);
      for (std::int64_t k = 0; k < n_alphas; ++k) {
        const float alpha = grid[n_alphas * i + k];
        // The Gram matrix and X^T y are sums over rows, not averages, so both penalties are
        // multiplied by the training row count. Alpha 0.1 with l1 ratio 0.5 on 80 rows passes 4
        // and 4.
        enet_gram_cd(fwork, o_gram, o_xty, o_gw, o_w, d, yy, fl::mul(fl::mul(alpha, l1), n_tr),
                     fl::mul(fl::mul(alpha, oml1), n_tr), max_iter, tol, positive);
        float* slot = fwork + o_path + k * (d + 1);
        std::memcpy(slot, w, sizeof(float) * static_cast<std::size_t>(d));
        // The solve used centred data, so the intercept is recovered as the target mean minus the
        // weighted feature means. Without an intercept those means are stored as 0.
        float ic = ymean;
        for (std::int64_t j = 0; j < d; ++j) ic = fl::sub(ic, fl::mul(w[j], fwork[o_mean + j]));
        slot[d] = ic;
      }
      float* sse = fwork + o_sse;
      std::fill(sse, sse + n_alphas, 0.0f);
      // Squared errors are summed in runs of 1024 rows counted from the fold's first row, then
      // added to the total; changing the run length changes the rounding.
      for (std::int64_t b = lo; b < hi; b += 1024) {
        const std::int64_t be = std::min(b + 1024, hi);
        for (std::int64_t k = 0; k < n_alphas; ++k) {
          const float* slot = fwork + o_path + k * (d + 1);
          float z = 0.0f;
          for (std::int64_t r = b; r < be; ++r) {
            if (fold_of(y[n + r], n_folds) != h) continue;
            float acc = slot[d];
            for (std::int64_t j = 0; j < d; ++j) acc = fl::fma(slot[j], X[r * d + j], acc);
            const float res = fl::sub(y[r], acc);
            z = fl::fma(res, res, z);
          }
          sse[k] = fl::add(z, sse[k]);
        }
      }
      for (std::int64_t k = 0; k < n_alphas; ++k)
        errs[n_folds * (n_alphas * i + k) + h] = n_ho >= 1 ? fl::div(sse[k], flush(static_cast<float>(n_ho))) : 0.0f;
    }
  }
  if (!lead) {
    problem(n_folds);
    return;
  }
  // 6. Choice.
  std::int64_t bi = 0, bk = 0;
  float best = 0.0f;
  for (std::int64_t i = 0; i < n_l1; ++i)
    for (std::int64_t k = 0; k < n_alphas; ++k) {
      float S = 0.0f;
      for (std::int64_t f = 0; f < n_folds; ++f) S = fl::add(S, errs[n_folds * (n_alphas * i + k) + f]);
      const float mean = fl::div(S, flush(static_cast<float>(n_folds)));
      // The first pair is taken unconditionally to seed `best`. The strict comparison keeps the
      // earlier pair on a tie, and a later NaN mean can't win.
      if ((i == 0 && k == 0) || mean < best) {
        best = mean;
        bi = i;
        bk = k;
      }
    }
  const float alpha = grid[n_alphas * bi + bk], l1 = fp[2 + bi];
  out[d + 1] = alpha;
  out[d + 2] = l1;
  // 7. Refit on all rows.
  problem(n_folds);
  // Cross-validation left the last fold's training problem and weights in `fwork`. The problem has
  // just been rebuilt for all rows, and the weights are cleared so that the refit starts from
  // zero.
  std::fill(w, w + d, 0.0f);
  const float nf = flush(static_cast<float>(n));
  const CdResult r = enet_gram_cd(fwork, o_gram, o_xty, o_gw, o_w, d, fwork[o_tail + 1],
                                  fl::mul(fl::mul(alpha, l1), nf), fl::mul(fl::mul(alpha, fl::sub(1.0f, l1)), nf),
                                  max_iter, tol, positive);
  float ic = fwork[o_tail];
  for (std::int64_t j = 0; j < d; ++j) {
    out[j] = w[j];
    ic = fl::sub(ic, fl::mul(w[j], fwork[o_mean + j]));
  }
  out[d] = fi ? ic : 0.0f;
  out[d + 3] = static_cast<float>(r.sweeps);
}

}  // namespace deruzo::x_linear
