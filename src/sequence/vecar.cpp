/*
 * Covers the steps of a vector autoregression: lagged design rows and targets, column scaling by
 * powers of two, a Cholesky solve and recursive forecasts. The design is filled either by element,
 * with op_var_design and then op_colscale, or in row blocks by design_by_rows, which does both at
 * once. Column order is constant first, then lag by lag, and op_var_forecast expects its
 * coefficients in that order.
 */
#include "sequence/vecar.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"

namespace deruzo::sequence::vecar {

namespace {
using i64 = std::int64_t;

// The power of two that brings the largest magnitude m into [1, 2); 1 for m = 0 or m ≥ 2^127.
float column_scale(float m) {
  // m must not be negative. For m = 6 the biased exponent is 129, and 254 - 129 = 125 encodes
  // 0.25, so 6 scales to 1.5. An exponent of 254 would yield a scale of zero, hence the limit.
  const std::uint32_t ex = std::bit_cast<std::uint32_t>(m) >> 23;
  return m != 0.0f && ex < 254 ? std::bit_cast<float>((254u - ex) << 23) : 1.0f;
}

// m = v whenever v is greater (a NaN never counts), as the column scan does.
inline void fold_max(float& m, float v) { m = v > m ? v : m; }

// Design rows [t0, t1), unscaled, with their target rows; each column's largest magnitude
// over those rows folded into m (D floats from +0). Each lag is a run of K values of one
// observation, so no element needs its lag and variable divided out.
void design_rows(const VarDesignSlots& s, i64 t0, i64 t1, float* m) {
  const i64 K = s.i.vars, p = s.i.lags, kt = s.i.trend, D = s.i.cols;
  for (i64 t = t0; t < t1; ++t) {
    float* x = s.p.x + t * D;
    if (kt != 0) {
      x[0] = 1.0f;
      fold_max(m[0], 1.0f);
    }
    for (i64 l = 1; l <= p; ++l) {
      const float* src = s.p.y + (p + t - l) * K;
      float* dst = x + kt + (l - 1) * K;
      float* ml = m + kt + (l - 1) * K;
      for (i64 j = 0; j < K; ++j) {
        const float v = flush(src[j]);
        dst[j] = v;
        fold_max(ml[j], std::fabs(v));
      }
    }
    const float* cur = s.p.y + (p + t) * K;
    float* tg = s.p.targets + t * K;
    for (i64 d = 0; d < K; ++d) tg[d] = flush(cur[d]);
  }
}
}  // namespace

void op_var_design(std::int64_t q, const ops::Args& a) {
  const auto rec = ops::slots_of<VarDesignSlots>(a);
  const i64 K = rec.i.vars, p = rec.i.lags, kt = rec.i.trend, D = rec.i.cols;
  // With K = 2, p = 2, kt = 1 and D = 5, q = 8 is row 1, column 3, so e = 2, l = 2, j = 0 and the
  // element read is y[2].
  const i64 t = q / D, d = q - t * D;
  const float* y = rec.p.y;
  float* X = rec.p.x;
  if (d < kt) {
    X[q] = 1.0f;
  } else {
    const i64 e = d - kt, l = e / K + 1, j = e - (l - 1) * K;
    X[q] = flush(y[(p + t - l) * K + j]);
  }
  // The items of a row's first K columns also write its targets, so each target is written once
  // and D must be at least K.
  if (d < K) rec.p.targets[t * K + d] = flush(y[(p + t) * K + d]);
}

void op_colscale(std::int64_t d, const ops::Args& a) {
  const auto rec = ops::slots_of<ColscaleSlots>(a);
  const i64 T = rec.i.rows, D = rec.i.cols;
  float* X = rec.p.x;
  float m = 0.0f;
  for (i64 t = 0; t < T; ++t) {
    const float v = std::fabs(flush(X[t * D + d]));
    if (v > m) m = v;
  }
  const float scale = column_scale(m);
  for (i64 t = 0; t < T; ++t) X[t * D + d] = flush(flush(X[t * D + d]) * scale);
  rec.p.scales[d] = scale;
}

void design_by_rows(const VarDesignSlots& s, float* scales, std::int64_t rows, std::int64_t tasks) {
  const i64 D = s.i.cols, R = design_block_rows(D);
  const i64 blocks = (rows + R - 1) / R;
  // Each block has its own D maxima, so concurrent blocks never write the same element.
  std::vector<float> maxima(static_cast<std::size_t>(blocks * D), 0.0f);
  core::parallel_claimed(blocks, tasks, [&](std::int64_t, std::int64_t b) {
    const i64 t0 = b * R, t1 = t0 + R < rows ? t0 + R : rows;
    design_rows(s, t0, t1, maxima.data() + b * D);
  });
  // A maximum is exact, so folding the blocks' maxima gives the column scan's.
  for (i64 d = 0; d < D; ++d) {
    float m = 0.0f;
    for (i64 b = 0; b < blocks; ++b) fold_max(m, maxima[static_cast<std::size_t>(b * D + d)]);
    scales[d] = column_scale(m);
  }
  // Scaling needs a second pass because a column's scale depends on the rows of all blocks.
  core::parallel_claimed(blocks, tasks, [&](std::int64_t, std::int64_t b) {
    const i64 t0 = b * R, t1 = t0 + R < rows ? t0 + R : rows;
    for (i64 t = t0; t < t1; ++t) {
      float* x = s.p.x + t * D;
      for (i64 d = 0; d < D; ++d) x[d] = flush(flush(x[d]) * scales[d]);
    }
  });
}

void op_cholsolve(std::int64_t, const ops::Args& a) {
  const auto rec = ops::slots_of<CholsolveSlots>(a);
  const i64 D = rec.i.dim, K = rec.i.rhs;
  float* A = rec.p.a;
  float* B = rec.p.b;
  float* status = rec.p.status;
  for (i64 g = 0; g < D; ++g) {
    float s = flush(A[g * D + g]);
    for (i64 i = 0; i < g; ++i) s = flush(s - flush(A[g * D + i] * A[g * D + i]));
    // The negated test also stops on NaN. status gets the 1-based failing pivot, with A partly
    // factored and B untouched: the matrix 4, 2, 2, 1 reaches s = 1 - 1 = 0 at g = 1 and reports
    // 2.
    if (!(s > 0.0f)) {
      *status = static_cast<float>(g + 1);
      return;
    }
    const float lg = checks::numerics::portable_sqrtf(s);
    A[g * D + g] = lg;
    for (i64 u = g + 1; u < D; ++u) {
      float v = flush(A[u * D + g]);
      for (i64 j = 0; j < g; ++j) v = flush(v - flush(A[u * D + j] * A[g * D + j]));
      A[u * D + g] = flush(v / lg);
    }
  }
  for (i64 k = 0; k < K; ++k) {
    // Forward substitution with the factor, then backward with its transpose, read as A[i * D +
    // h]. The strict upper triangle of A is neither read nor written.
    for (i64 f = 0; f < D; ++f) {
      float z = flush(B[f * K + k]);
      for (i64 i = 0; i < f; ++i) z = flush(z - flush(A[f * D + i] * B[i * K + k]));
      B[f * K + k] = flush(z / A[f * D + f]);
    }
    for (i64 h = D - 1; h >= 0; --h) {
      float x = B[h * K + k];
      for (i64 i = h + 1; i < D; ++i) x = flush(x - flush(A[i * D + h] * B[i * K + k]));
      B[h * K + k] = flush(x / A[h * D + h]);
    }
  }
  *status = 0.0f;
}

void op_var_forecast(std::int64_t, const ops::Args& a) {
  const auto rec = ops::slots_of<VarForecastSlots>(a);
  const i64 K = rec.i.vars, p = rec.i.lags, kt = rec.i.trend, h = rec.i.steps;
  const float* hist = rec.p.history;
  const float* B = rec.p.coef;
  float* out = rec.p.out;
  for (i64 m = 0; m < h; ++m) {
    for (i64 i = 0; i < K; ++i) {
      float z = kt == 1 ? flush(B[i]) : 0.0f;
      for (i64 l = 1; l <= p; ++l) {
        for (i64 j = 0; j < K; ++j) {
          // Steps already forecast come from out, earlier ones from history, whose last row is the
          // newest. With p = 2 and m = 1, lag 1 reads out row 0 and lag 2 reads history row 1.
          const float x = m - l >= 0 ? out[(m - l) * K + j] : flush(hist[(p + m - l) * K + j]);
          // No column scale is applied here, so coef must already refer to unscaled data.
          z = flush(std::fma(flush(B[(kt + K * (l - 1) + j) * K + i]), x, z));
        }
      }
      out[m * K + i] = z;
    }
  }
}

}  // namespace deruzo::sequence::vecar
