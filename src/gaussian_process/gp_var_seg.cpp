/*
 * Sums the squares of matrix columns in eight row segments, then adds the eight partial sums in a
 * fixed tree. Whole groups of eight columns go through AVX registers and the rest through the
 * scalar routine. Both use the same order of operations, so equal results on the two paths rest on
 * flush8 treating each lane as flush treats a float.
 */
#include "gaussian_process/gp_var_seg.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "common/flush.hpp"

namespace deruzo::gaussian_process {
namespace {

float fold8(const float* g) {
  const float a = flush(flush(flush(g[0]) + flush(g[1])) + flush(flush(g[2]) + flush(g[3])));
  const float b = flush(flush(flush(g[4]) + flush(g[5])) + flush(flush(g[6]) + flush(g[7])));
  return flush(flush(a) + flush(b));
}

}  // namespace

float gp_var_seg_sumsq_host(std::span<const float> v, std::int64_t rows, std::int64_t stride, std::int64_t start) {
  float g[8] = {};
  // Rounded up: 20 rows give segments of 3, with rows 18 and 19 in the seventh and the eighth left
  // at zero.
  const std::int64_t c = (rows + 7) / 8;
  for (std::int64_t e = 0; e < 8; ++e) {
    for (std::int64_t k = c * e; k < std::min(c * (e + 1), rows); ++k) {
      const float x = flush(v[static_cast<std::size_t>(start + k * stride)]);
      g[e] = flush(std::fma(x, x, g[e]));
    }
  }
  return fold8(g);
}

std::vector<float> gp_var_seg_sumsq_cols(std::span<const float> v, std::int64_t rows, std::int64_t cols) {
  std::vector<float> out(static_cast<std::size_t>(cols > 0 ? cols : 0));
  const std::int64_t c = (rows + 7) / 8;
  // With 19 columns, 0 to 15 are vectorised and 16 to 18 go to the scalar loop.
  const std::int64_t vec = 8 * (cols / 8);
  std::vector<float> g(static_cast<std::size_t>(8 * 8));
  for (std::int64_t j0 = 0; j0 < vec; j0 += 8) {
    __m256 part[8];
    for (std::int64_t e = 0; e < 8; ++e) {
      __m256 acc = _mm256_setzero_ps();
      for (std::int64_t k = c * e; k < std::min(c * (e + 1), rows); ++k) {
        const __m256 x = flush8(_mm256_loadu_ps(v.data() + k * cols + j0));
        acc = flush8(_mm256_fmadd_ps(x, x, acc));
      }
      part[e] = acc;
    }
    for (std::int64_t e = 0; e < 8; ++e) _mm256_storeu_ps(g.data() + e * 8, part[e]);
    for (std::int64_t l = 0; l < 8; ++l) {
      float col[8];
      // g is laid out by segment, so the eight partial sums of one column lie 8 floats apart.
      for (std::int64_t e = 0; e < 8; ++e) col[e] = g[e * 8 + l];
      out[j0 + l] = fold8(col);
    }
  }
  for (std::int64_t j = vec; j < cols; ++j) out[j] = gp_var_seg_sumsq_host(v, rows, cols, j);
  return out;
}

}  // namespace deruzo::gaussian_process
