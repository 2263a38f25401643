#pragma once
// Internal to the k-means units: centroids laid out as an eight-lane panel, the rows' dot
// chains against it (run by kmeans_dots.hpp in the host's widest lanes), the distance
// candidates and the nearest-centroid choice that assignment, transform and k-means++ share.
// Not a public interface.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/host/kmeans_assign.hpp"
#include "cluster/host/kmeans_dots.hpp"
#include "cluster/host/kmeans_internal.hpp"
#include "common/flush.hpp"
#include "core/isa.hpp"

namespace deruzo::cluster::host {

inline constexpr float kFloatMax = 3.4028235e38f;
inline constexpr float kTinySquare = 1e-6f;  // bits 0x358637BD

// Flushed, transposed centroids with a column stride of `stride` >= rows (padding +0):
// T[j·stride + r] = flush(C[r·cols + j]).
inline std::vector<float> ftz_transpose_strided(std::span<const float> c, std::int64_t rows, std::int64_t cols,
                                                std::int64_t stride, std::size_t size) {
  std::vector<float> t(size, 0.0f);
  if (rows < 1 || cols < 1) return t;
  require(static_cast<std::int64_t>(c.size()) >= rows * cols && static_cast<std::int64_t>(size) >= cols * stride,
          "ftz_transpose: list too short");
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t j = 0; j < cols; ++j) t[sz(j * stride + r)] = flush(c[sz(r * cols + j)]);
  }
  return t;
}

// Whether a flushed fma chain over these values can skip its flushes. When every value is
// zero or of magnitude at least 2^-40 (infinities and NaNs included), each product is a
// multiple of 2^-126, and so is every running sum: a sum below 2^-102 in magnitude has at
// most 24 significant bits and is exact, a larger one rounds on a grid no finer than 2^-126.
// A non-zero multiple of 2^-126 is normal, so no step of the chain is ever subnormal and
// the flushes change nothing.
inline bool chain_safe(const float* v, std::int64_t count) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 limit = _mm256_set1_ps(0x1p-40f);
  __m256 bad = zero;
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 a = _mm256_and_ps(_mm256_loadu_ps(v + i), abs_mask);
    bad = _mm256_or_ps(bad, _mm256_and_ps(_mm256_cmp_ps(a, zero, _CMP_GT_OQ), _mm256_cmp_ps(a, limit, _CMP_LT_OQ)));
  }
  bool any = _mm256_movemask_ps(bad) != 0;
  for (; i < count; ++i) {
    const float a = std::fabs(v[i]);
    any = any || (a > 0.0f && a < 0x1p-40f);
  }
  return !any;
}

// Centroids laid out for eight-lane distance evaluation: kp = k rounded up to 8.
struct Panel {
  std::int64_t k = 0;
  std::int64_t kp = 0;
  std::int64_t d = 0;
  std::vector<float> ct;    // d × kp, flushed
  std::vector<float> norm;  // kp stored norms (padding +0)
  bool safe = false;        // chain_safe over ct
  bool norms_signless = false;  // no stored norm of the first k has its sign bit set

  WidePanel wide(float tiny_square, float cap, std::uint32_t none) const {
    return {ct.data(), norm.data(), k, kp, tiny_square, cap, none, safe, norms_signless};
  }
};

inline Panel make_panel(std::span<const float> c, std::int64_t k, std::int64_t d,
                        std::span<const float> c_norm) {
  Panel p;
  p.k = std::max<std::int64_t>(k, 0);
  p.kp = (p.k + 7) / 8 * 8;
  p.d = std::max<std::int64_t>(d, 0);
  p.ct = ftz_transpose_strided(c, p.k, p.d, p.kp, std::max<std::size_t>(sz(p.d * p.kp), 8));
  p.norm.assign(sz(std::max<std::int64_t>(p.kp, 8)), 0.0f);
  require(static_cast<std::int64_t>(c_norm.size()) >= p.k, "panel: norms shorter than k");
  std::copy(c_norm.begin(), c_norm.begin() + p.k, p.norm.begin());
  p.safe = chain_safe(p.ct.data(), static_cast<std::int64_t>(p.ct.size()));
  std::uint32_t signs = 0;
  for (std::int64_t j = 0; j < p.k; ++j) signs |= std::bit_cast<std::uint32_t>(p.norm[sz(j)]);
  p.norms_signless = (signs & 0x80000000u) == 0;
  return p;
}

// Flushed copy of row i of x.
inline void flushed_row(std::span<const float> x, std::int64_t i, std::int64_t d, float* out) {
  const float* row = x.data() + sz(i * d);
  std::int64_t t = 0;
  for (; t + 8 <= d; t += 8) _mm256_storeu_ps(out + t, flush8(_mm256_loadu_ps(row + t)));
  for (; t < d; ++t) out[t] = flush(row[t]);
}

// For every row i of [r0, r1) in order, row_fn(i, dots) with dots the kp chains of the row
// against the panel columns, four rows at a time in the host's widest lanes (every width
// gives the same bits). xf is scratch for four flushed rows; `panel_safe`: chain_safe over
// the panel.
template <class RowFn>
inline void panel_rows_dots(std::span<const float> x, std::int64_t d, std::int64_t r0, std::int64_t r1,
                            const float* ct, std::int64_t kp, bool panel_safe, float* xf, RowFn&& row_fn) {
  std::vector<float> dots(sz(4 * std::max<std::int64_t>(kp, 1)));
  const bool wide = core::wide_kernels();
  for (std::int64_t i = r0; i < r1; i += 4) {
    const int rows = static_cast<int>(std::min<std::int64_t>(4, r1 - i));
    for (int r = 0; r < rows; ++r) flushed_row(x, i + r, d, xf + r * d);
    const bool fast = panel_safe && chain_safe(xf, rows * d);
    if (wide) {
      wide_panel_dots(xf, rows, d, ct, kp, !fast, dots.data());
    } else {
      narrow_panel_dots(xf, rows, d, ct, kp, !fast, dots.data());
    }
    for (int r = 0; r < rows; ++r) row_fn(i + r, dots.data() + r * kp);
  }
}

// For every row i of [r0, r1) in order: body(i, col0, acc, nb) for each group of panel
// columns (acc[b] the chains against columns col0 + 8b …), then done(i). xf is scratch for
// four flushed rows (4·d floats). `panel_safe`: chain_safe over the panel.
template <class Body, class Done>
inline void panel_rows(std::span<const float> x, std::int64_t d, std::int64_t r0, std::int64_t r1, const float* ct,
                       std::int64_t kp, bool panel_safe, float* xf, Body&& body, Done&& done) {
  __m256 acc[8];
  panel_rows_dots(x, d, r0, r1, ct, kp, panel_safe, xf, [&](std::int64_t row, const float* dots) {
    for (std::int64_t col0 = 0; col0 < kp; col0 += 64) {
      const int nb = static_cast<int>(std::min<std::int64_t>(8, (kp - col0) / 8));
      for (int b = 0; b < nb; ++b) acc[b] = _mm256_loadu_ps(dots + col0 + 8 * b);
      body(row, col0, acc, nb);
    }
    done(row);
  });
}

// Candidate distances of a row (stored norm xn) to panel columns col0 … col0 + 8·nb − 1 from
// their dot chains, into cand: g = flush(fma(dot, −2, flush(flush(c_norm) + flush(xn)))),
// +0 when g <= 0 or when the stored norms are equal and g·g < 1e-6.
inline void candidates_from_dots(const __m256* acc, int nb, std::int64_t col0, float xn, const Panel& p,
                                 float* cand) {
  const __m256 xn8 = _mm256_set1_ps(xn);
  const __m256 xf8 = flush8(xn8);
  const __m256 minus2 = _mm256_set1_ps(-2.0f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 tiny = _mm256_set1_ps(kTinySquare);
  for (int b = 0; b < nb; ++b) {
    const __m256 cn = _mm256_loadu_ps(p.norm.data() + col0 + 8 * b);
    const __m256 s = flush8(_mm256_add_ps(flush8(cn), xf8));
    const __m256 g = flush8(_mm256_fmadd_ps(acc[b], minus2, s));
    const __m256 le = _mm256_cmp_ps(g, zero, _CMP_LE_OQ);
    const __m256 eq =
        _mm256_and_ps(_mm256_cmp_ps(xn8, cn, _CMP_EQ_OQ), _mm256_cmp_ps(_mm256_mul_ps(g, g), tiny, _CMP_LT_OQ));
    _mm256_storeu_ps(cand + col0 + 8 * b, _mm256_andnot_ps(_mm256_or_ps(le, eq), g));
  }
}

// The serial choice over cand[0..k) — take j when cand[j] < best, or equal with j below
// the label so far, from (3.4028235e38, no label) — in vector form: best is the smallest
// non-NaN candidate capped at the largest finite float, and the label the first index
// holding it. Candidates are never -0, so equality on values is equality on bits.
// cand has kp >= k entries (a multiple of 8); the padding is overwritten.
inline std::uint32_t nearest(float* cand, std::int64_t k, std::int64_t kp, float& best) {
  for (std::int64_t j = k; j < kp; ++j) cand[j] = NAN;
  __m256 m8 = _mm256_set1_ps(kFloatMax);
  for (std::int64_t j = 0; j < kp; j += 8) m8 = _mm256_min_ps(_mm256_loadu_ps(cand + j), m8);  // NaN keeps m8
  __m128 m4 = _mm_min_ps(_mm256_castps256_ps128(m8), _mm256_extractf128_ps(m8, 1));
  m4 = _mm_min_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_min_ss(m4, _mm_shuffle_ps(m4, m4, 1));
  best = _mm_cvtss_f32(m4);
  const __m256 b8 = _mm256_set1_ps(best);
  for (std::int64_t j = 0; j < kp; j += 8) {
    const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(cand + j), b8, _CMP_EQ_OQ));
    if (hits != 0) return static_cast<std::uint32_t>(j + __builtin_ctz(static_cast<unsigned>(hits)));
  }
  return kNoLabel;
}

}  // namespace deruzo::cluster::host
