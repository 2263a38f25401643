#include "core/distance.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

using checks::numerics::portable_sqrtf;

constexpr float kMinNormal = 1.17549435e-38f;  // 2^-126

}  // namespace

float pow32(float a, float y) {
  return checks::numerics::portable_expf(y * checks::numerics::portable_logf(a));
}

namespace {

using checks::numerics::kExpPoly;
using checks::numerics::kLogPoly;

inline __m256 splat(float v) { return _mm256_set1_ps(v); }
inline __m256 bits8(std::uint32_t b) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b))); }

}  // namespace

__m256 portable_logf8(__m256 a) {
  const __m256i b = _mm256_castps_si256(a);
  const __m256i e = _mm256_and_si256(_mm256_srli_epi32(b, 23), _mm256_set1_epi32(0xFF));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_or_si256(_mm256_and_si256(b, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(126 << 23)));
  const __m256 small = _mm256_cmp_ps(m, splat(0.70710677f), _CMP_LT_OQ);
  const __m256i n = _mm256_sub_epi32(
      e, _mm256_blendv_epi8(_mm256_set1_epi32(126), _mm256_set1_epi32(127), _mm256_castps_si256(small)));
  const __m256 f =
      _mm256_blendv_ps(_mm256_sub_ps(m, splat(1.0f)), _mm256_sub_ps(_mm256_add_ps(m, m), splat(1.0f)), small);
  const __m256 z = _mm256_mul_ps(f, f);
  const __m256 nf = _mm256_cvtepi32_ps(n);
  __m256 poly = splat(kLogPoly[0]);
  for (int i = 1; i < 9; ++i) poly = _mm256_fmadd_ps(poly, f, splat(kLogPoly[i]));
  __m256 y = _mm256_mul_ps(_mm256_mul_ps(f, z), poly);
  y = _mm256_fmadd_ps(nf, splat(-0.00021219444f), y);
  y = _mm256_fmadd_ps(z, splat(-0.5f), y);
  __m256 r = _mm256_fmadd_ps(nf, splat(0.693359375f), _mm256_add_ps(f, y));
  // Special answers, in the scalar function's order of precedence.
  const __m256 inf = splat(std::numeric_limits<float>::infinity());
  r = _mm256_blendv_ps(r, a, _mm256_cmp_ps(a, inf, _CMP_EQ_OQ));
  r = _mm256_blendv_ps(r, bits8(0x7FC00000u), _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_LT_OQ));
  const __m256 tiny = _mm256_cmp_ps(_mm256_and_ps(a, bits8(0x7fffffffu)), splat(kMinNormal), _CMP_LT_OQ);
  r = _mm256_blendv_ps(r, _mm256_sub_ps(_mm256_setzero_ps(), inf), tiny);
  return _mm256_blendv_ps(r, a, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
}

__m256 exp_core8(__m256 v) {
  const __m256 n = _mm256_floor_ps(_mm256_fmadd_ps(v, splat(1.442695f), splat(0.5f)));
  const __m256 r = _mm256_fmadd_ps(n, splat(0.00021219444f), _mm256_fmadd_ps(n, splat(-0.693359375f), v));
  __m256 p = splat(kExpPoly[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, splat(kExpPoly[i]));
  const __m256 e = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), splat(1.0f));
  const __m256i k = _mm256_cvttps_epi32(n);
  const __m256i h = _mm256_srai_epi32(k, 1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 ph = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(h, bias), 23));
  const __m256 pk = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(k, h), bias), 23));
  return _mm256_mul_ps(_mm256_mul_ps(e, ph), pk);
}

__m256 portable_expf8(__m256 t) {
  // Out-of-range and NaN lanes take their special answers below; they compute on 0.
  const __m256 hi = _mm256_cmp_ps(t, splat(88.72283f), _CMP_GT_OQ);
  const __m256 lo = _mm256_cmp_ps(t, splat(-87.33655f), _CMP_LT_OQ);
  const __m256 nan = _mm256_cmp_ps(t, t, _CMP_UNORD_Q);
  __m256 y = exp_core8(_mm256_andnot_ps(_mm256_or_ps(_mm256_or_ps(hi, lo), nan), t));
  y = _mm256_andnot_ps(_mm256_cmp_ps(y, splat(kMinNormal), _CMP_LT_OQ), y);
  y = _mm256_andnot_ps(lo, y);
  y = _mm256_blendv_ps(y, splat(std::numeric_limits<float>::infinity()), hi);
  return _mm256_blendv_ps(y, t, nan);
}

__m256 pow32x8(__m256 a, __m256 y) { return portable_expf8(_mm256_mul_ps(y, portable_logf8(a))); }

__m256 minkowski_term8(__m256 w, float p) {
  if (p == 0.0f) return splat(1.0f);
  const __m256 abs_w = _mm256_and_ps(w, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  __m256 term = pow32x8(abs_w, splat(p));
  const __m256 at_zero = splat(p < 0.0f ? std::numeric_limits<float>::infinity() : 0.0f);
  term = _mm256_blendv_ps(term, at_zero, _mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_EQ_OQ));
  term = _mm256_blendv_ps(term, w, _mm256_cmp_ps(w, w, _CMP_UNORD_Q));
  return flush8(term);
}

__m256 minkowski_root8(__m256 sum, float rp) {
  if (rp == 0.0f) return splat(1.0f);
  __m256 x = flush8(pow32x8(sum, splat(rp)));
  x = _mm256_andnot_ps(_mm256_cmp_ps(sum, _mm256_setzero_ps(), _CMP_EQ_OQ), x);
  const __m256 bad = _mm256_cmp_ps(sum, _mm256_setzero_ps(), _CMP_NGE_UQ);  // negative or NaN
  return _mm256_blendv_ps(x, bits8(0x7FC00000u), bad);
}

__m256 portable_sqrtf8(__m256 v) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 av = _mm256_and_ps(v, abs_mask);
  const __m256 tiny = _mm256_cmp_ps(av, _mm256_set1_ps(kMinNormal), _CMP_LT_OQ);
  const __m256 isnan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  const __m256 neg = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
  const __m256 isinf = _mm256_cmp_ps(v, _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_EQ_OQ);
  const __m256 scaled = _mm256_cmp_ps(v, _mm256_set1_ps(std::bit_cast<float>(0x0F800000u)), _CMP_LT_OQ);
  // Lanes that take the special answers still run the iteration on a harmless 1.0.
  const __m256 special = _mm256_or_ps(_mm256_or_ps(tiny, isnan), _mm256_or_ps(neg, isinf));
  __m256 c = _mm256_blendv_ps(v, _mm256_mul_ps(v, _mm256_set1_ps(std::bit_cast<float>(0x5F800000u))), scaled);
  c = _mm256_blendv_ps(c, _mm256_set1_ps(1.0f), special);
  const __m256i cb = _mm256_castps_si256(c);
  __m256 y = _mm256_castsi256_ps(_mm256_add_epi32(_mm256_srli_epi32(cb, 1), _mm256_set1_epi32(0x1FBD1DF5)));
  const __m256 half = _mm256_set1_ps(0.5f);
  y = _mm256_mul_ps(_mm256_add_ps(_mm256_div_ps(c, y), y), half);
  y = _mm256_mul_ps(_mm256_add_ps(y, _mm256_div_ps(c, y)), half);
  y = _mm256_mul_ps(_mm256_add_ps(y, _mm256_div_ps(c, y)), half);
  __m256 best = y;
  __m256 err = _mm256_and_ps(_mm256_fnmadd_ps(y, y, c), abs_mask);
  const __m256i yb = _mm256_castps_si256(y);
  for (int delta : {-1, 1, -2, 2}) {
    const __m256 cand = _mm256_castsi256_ps(_mm256_add_epi32(yb, _mm256_set1_epi32(delta)));
    const __m256 e = _mm256_and_ps(_mm256_fnmadd_ps(cand, cand, c), abs_mask);
    best = _mm256_blendv_ps(best, cand, _mm256_cmp_ps(e, err, _CMP_LT_OQ));
    err = _mm256_min_ps(e, err);
  }
  best = _mm256_blendv_ps(best, _mm256_mul_ps(best, _mm256_set1_ps(std::bit_cast<float>(0x2F800000u))), scaled);
  // Special answers, in the scalar function's order of precedence.
  best = _mm256_blendv_ps(best, v, isinf);
  best = _mm256_blendv_ps(best, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000)), neg);
  best = _mm256_blendv_ps(best, v, isnan);
  best = _mm256_blendv_ps(best, _mm256_setzero_ps(), tiny);
  return best;
}

float pair_distance(std::int64_t code, const float* q, const float* x, std::int64_t d) {
  switch (code) {
    case 8: {
      float acc = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        const float a = flush(q[j]);
        const float b = flush(x[j]);
        const float den = flush(std::fabs(a) + std::fabs(b));
        if (den == 0.0f) continue;
        const float num = std::fabs(flush(a - b));
        acc = flush(acc + flush(num / den));
      }
      return acc;
    }
    case 10: {
      float sq = 0.0f;
      float sx = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        sq = flush(sq + flush(q[j]));
        sx = flush(sx + flush(x[j]));
      }
      const float dd = static_cast<float>(d);
      const float mq = flush(sq / dd);
      const float mx = flush(sx / dd);
      float sxx = 0.0f;
      float sqq = 0.0f;
      float sqx = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        const float cq = flush(flush(q[j]) - mq);
        const float cx = flush(flush(x[j]) - mx);
        sxx = flush(std::fma(cx, cx, sxx));
        sqq = flush(std::fma(cq, cq, sqq));
        sqx = flush(std::fma(cq, cx, sqx));
      }
      const float den = flush(portable_sqrtf(flush(sqq * sxx)));
      if (den == 0.0f) return 1.0f;
      return flush(1.0f - flush(sqx / den));
    }
    case 14: {
      float sn = 0.0f;
      float sd = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        const float a = flush(q[j]);
        const float b = flush(x[j]);
        sn = flush(sn + std::fabs(flush(a - b)));
        sd = flush(sd + std::fabs(flush(a + b)));
      }
      if (sd == 0.0f) return sn == 0.0f ? 0.0f : std::numeric_limits<float>::infinity();
      return flush(sn / sd);
    }
    case 15: {
      auto ln0 = [](float v) { return v == 0.0f ? 0.0f : flush(checks::numerics::portable_logf(v)); };
      float acc = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        const float a = flush(q[j]);
        const float b = flush(x[j]);
        const float m = flush(flush(a + b) * 0.5f);
        const float lm = ln0(m);
        const float ta = flush(a * flush(ln0(a) - lm));
        const float tb = flush(b * flush(ln0(b) - lm));
        acc = flush(acc + flush(ta + tb));
      }
      const float h = flush(acc * 0.5f);
      if (!(h > 0.0f)) return 0.0f;
      return flush(portable_sqrtf(h));
    }
    default:
      DERUZO_ABORT("pair_distance: distance code without a per-pair form");
  }
}

}  // namespace deruzo::core
