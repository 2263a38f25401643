/*
 * Computes distances between two float32 rows, and the power, term and root steps of a Minkowski
 * distance on eight lanes. Logarithm, exponential and square root come from the portable routines,
 * and sums and quotients are flushed, so result bits do not hinge on the maths library. The
 * per-pair function chooses a formula by code and folds over the dimensions serially; the
 * Minkowski functions handle the steps before and after a sum that the caller forms.
 */
#include "core/distance.hpp"

#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

using checks::numerics::portable_sqrtf;

}  // namespace

float pow32(float a, float y) {
  return checks::numerics::portable_expf(y * checks::numerics::portable_logf(a));
}

namespace {

using checks::numerics::portable_expf8;
using checks::numerics::portable_logf8;

inline __m256 splat(float v) { return _mm256_set1_ps(v); }
inline __m256 bits8(std::uint32_t b) { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(b))); }

}  // namespace

__m256 pow32x8(__m256 a, __m256 y) { return portable_expf8(_mm256_mul_ps(y, portable_logf8(a))); }

__m256 minkowski_term8(__m256 w, float p) {
  if (p == 0.0f) return splat(1.0f);
  const __m256 abs_w = _mm256_and_ps(w, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
  __m256 term = pow32x8(abs_w, splat(p));
  const __m256 at_zero = splat(p < 0.0f ? std::numeric_limits<float>::infinity() : 0.0f);
  // The logarithm has no finite value at zero, so zero lanes take the limit instead: 0 for p = 2,
  // infinity for p = -1.
  term = _mm256_blendv_ps(term, at_zero, _mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_EQ_OQ));
  // Comes after the zero blend and puts w itself into NaN lanes, whatever the power made of them.
  term = _mm256_blendv_ps(term, w, _mm256_cmp_ps(w, w, _CMP_UNORD_Q));
  return flush8(term);
}

__m256 minkowski_root8(__m256 sum, float rp) {
  if (rp == 0.0f) return splat(1.0f);
  __m256 x = flush8(pow32x8(sum, splat(rp)));
  // Clears lanes whose sum is +0 or -0 to +0, even when rp is negative.
  x = _mm256_andnot_ps(_mm256_cmp_ps(sum, _mm256_setzero_ps(), _CMP_EQ_OQ), x);
  const __m256 bad = _mm256_cmp_ps(sum, _mm256_setzero_ps(), _CMP_NGE_UQ);  // negative or NaN
  return _mm256_blendv_ps(x, bits8(0x7FC00000u), bad);
}

float pair_distance(std::int64_t code, const float* q, const float* x, std::int64_t d) {
  switch (code) {
    case 8: {
      float acc = 0.0f;
      for (std::int64_t j = 0; j < d; ++j) {
        const float a = flush(q[j]);
        const float b = flush(x[j]);
        const float den = flush(std::fabs(a) + std::fabs(b));
        // Both values are zero, so the term is dropped instead of dividing 0 by 0. Rows (1, 0) and
        // (3, 0) give 2/4 = 0.5.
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
      // The means must be complete before the centred products are formed, hence a second pass
      // over the rows.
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
      // A constant row has no variance to divide by; the pair gets distance 1, even when both rows
      // are the same constant.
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
      // Reached when x is the negative of q: rows (1) and (-1) give sn = 2 and infinity, two zero
      // rows give 0.
      if (sd == 0.0f) return sn == 0.0f ? 0.0f : std::numeric_limits<float>::infinity();
      return flush(sn / sd);
    }
    case 15: {
      // Returning 0 for the logarithm of zero makes a zero entry contribute 0 instead of 0 times
      // infinity.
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
      // Rounding can leave a tiny negative sum for nearly equal rows. Written as a negated
      // comparison, the test also sends a NaN sum to 0.
      if (!(h > 0.0f)) return 0.0f;
      return flush(portable_sqrtf(h));
    }
    default:
      DERUZO_ABORT("pair_distance: distance code without a per-pair form");
  }
}

}  // namespace deruzo::core
