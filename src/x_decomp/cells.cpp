#include "x_decomp/cells.hpp"

#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "core/flush.hpp"

namespace deruzo::x_decomp::cells {
namespace {

namespace nm = checks::numerics;

constexpr float kMinNormal = 0x1p-126f;

// e^t clamped: t above 88 becomes 88 (NaN stays NaN), below -103 gives +0.
float clamped_exp(float t) {
  const float e = t > 88.0f ? 88.0f : t;
  return e < -103.0f ? 0.0f : flush(nm::portable_expf(e));
}

float minkowski_sum(const float* x, const float* y, std::int64_t d, float p) {
  float acc = 0.0f;
  for (std::int64_t k = 0; k < d; ++k) {
    const float diff = flush(flush(x[k]) - flush(y[k]));
    if (diff == 0.0f || std::isnan(diff)) continue;
    const float a = std::fabs(diff);
    const float L = flush(nm::portable_logf(a > kMinNormal ? a : kMinNormal));
    acc = flush(acc + clamped_exp(flush(p * L)));
  }
  return acc;
}

float norm_or_one(float s) {
  const float v = s > 0.0f ? flush(nm::portable_sqrtf(s)) : 0.0f;
  return v == 0.0f ? 1.0f : v;
}

}  // namespace

float metric_pair(const float* x, const float* y, std::int64_t d, std::int64_t metric, float p) {
  p = flush(p);
  if (metric == 1 || metric == 2) {
    float acc = 0.0f;
    for (std::int64_t k = 0; k < d; ++k) {
      const float a = std::fabs(flush(flush(x[k]) - flush(y[k])));
      if (metric == 1) {
        acc = flush(acc + a);
      } else if (a > acc) {
        acc = a;
      }
    }
    return acc;
  }
  if (metric == 4) {
    float dot = 0.0f, sx = 0.0f, sy = 0.0f;
    for (std::int64_t k = 0; k < d; ++k) {
      const float xk = flush(x[k]), yk = flush(y[k]);
      dot = flush(std::fma(xk, yk, dot));
      sx = flush(std::fma(xk, xk, sx));
      sy = flush(std::fma(yk, yk, sy));
    }
    const float prod = flush(norm_or_one(sx) * norm_or_one(sy));
    const float q = prod == 0.0f ? 0.0f : flush(dot / prod);
    const float c = flush(1.0f - q);
    if (std::isnan(c)) return c;
    return c < 0.0f ? 0.0f : (c > 2.0f ? 2.0f : c);
  }
  const float acc = minkowski_sum(x, y, d, p);
  if (metric != 3) return acc;
  if (!(acc > 0.0f)) return 0.0f;
  const float L = flush(nm::portable_logf(acc > kMinNormal ? acc : kMinNormal));
  const float q = p == 0.0f ? 0.0f : flush(L / p);
  return clamped_exp(q);
}

void knn_select_row(const float* dist, float* out_d, float* out_i, std::int64_t row, std::int64_t cols,
                    std::int64_t k, bool exclude) {
  float* od = out_d + row * k;
  float* oi = out_i + row * k;
  for (std::int64_t s = 0; s < k; ++s) {
    od[s] = std::numeric_limits<float>::infinity();
    oi[s] = -1.0f;
  }
  float t = std::numeric_limits<float>::infinity();
  const float* r = dist + row * cols;
  for (std::int64_t c = 0; c < cols; ++c) {
    if (exclude && c == row) continue;
    const float g = r[c];
    if (!(t > g)) continue;
    std::int64_t s = k - 1;
    while (s > 0 && od[s - 1] > g) {
      od[s] = od[s - 1];
      oi[s] = oi[s - 1];
      --s;
    }
    od[s] = g;
    oi[s] = static_cast<float>(c);
    t = od[k - 1];
  }
}

float absmax_sign_item(const float* x, std::int64_t count, std::int64_t stride) {
  float best = 0.0f, mag = -1.0f;
  for (std::int64_t i = 0; i < count; ++i) {
    const float v = flush(x[i * stride]);
    if (mag < std::fabs(v)) {
      best = v;
      mag = std::fabs(v);
    }
  }
  return best < 0.0f ? -1.0f : 1.0f;
}

}  // namespace deruzo::x_decomp::cells
