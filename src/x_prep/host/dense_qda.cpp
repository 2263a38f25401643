#include "x_prep/host/dense_qda.hpp"

#include <immintrin.h>

#include <vector>

#include "common/flush.hpp"
#include "core/lane_masks.hpp"
#include "core/record_slots.hpp"
#include "naive_bayes/da.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::host::dense {

namespace {

float ad(float x, float y) { return flush(flush(x) + flush(y)); }
float sb(float x, float y) { return flush(flush(x) - flush(y)); }
float ml(float x, float y) { return flush(flush(x) * flush(y)); }

// Lanes [8v, 8v + 8) of a row of D cells that lie below D.
__m256i lanes_below(int64_t D, int64_t v) { return core::first_lanes8(static_cast<int>(D - 8 * v)); }

// z_j over d ascending of flush(z_j + flush(flush(e_d) · flush(W[d][j]))), one lane per j in
// NV eight-lane registers (D <= 8·NV; lanes past D read nothing and stay +0).
template <int NV>
void dec_lanes(const float* x, const float* m, const float* W, int64_t D, float* z) {
  __m256i mask[NV];
  __m256 acc[NV];
  for (int v = 0; v < NV; ++v) {
    mask[v] = lanes_below(D, v);
    acc[v] = _mm256_setzero_ps();
  }
  for (int64_t d = 0; d < D; ++d) {
    const __m256 e = _mm256_set1_ps(sb(x[d], m[d]));
    for (int v = 0; v < NV; ++v) {
      const __m256 w = flush8(_mm256_maskload_ps(W + d * D + 8 * v, mask[v]));
      acc[v] = flush8(_mm256_add_ps(acc[v], flush8(_mm256_mul_ps(e, w))));
    }
  }
  for (int v = 0; v < NV; ++v) _mm256_storeu_ps(z + 8 * v, acc[v]);
}

using DecLanes = void (*)(const float*, const float*, const float*, int64_t, float*);
constexpr DecLanes kDecLanes[8] = {dec_lanes<1>, dec_lanes<2>, dec_lanes<3>, dec_lanes<4>,
                                   dec_lanes<5>, dec_lanes<6>, dec_lanes<7>, dec_lanes<8>};

}  // namespace

void qda_cov_host_row(int64_t r, int64_t n, float* a, const int32_t* p) {
  const auto rec = core::slots_of<naive_bayes::da::QdaCovSlots>(p);
  const int64_t N = rec.rows, D = rec.dim;
  const int64_t K = D > 0 ? n / (D * D) : 0;
  if (K <= 0) return;
  // Each class's sums padded to whole eight-lane registers, one lane per column c: lane c
  // keeps the chain of cell (r, c) in row order; padding lanes add zeros and are dropped.
  const int64_t nv = (D + 7) / 8, Dp = nv * 8;
  std::vector<float> sum(static_cast<size_t>(K * Dp), 0.0f);
  const __m256i full = _mm256_set1_epi32(-1), tail = lanes_below(D, nv - 1);
  const int64_t X = rec.x, mu = rec.means;
  for (int64_t j = 0; j < N; ++j) {
    const int64_t w = fcode(a[int64_t{rec.labels} + j]);
    if (w < 0 || w >= K) continue;
    const float* x = a + X + j * D;
    const float* m = a + mu + w * D;
    const __m256 e = _mm256_set1_ps(sb(x[r], m[r]));
    float* s = sum.data() + w * Dp;
    for (int64_t v = 0; v < nv; ++v) {
      const __m256i lanes = v + 1 < nv ? full : tail;
      const __m256 xv = flush8(_mm256_maskload_ps(x + 8 * v, lanes));
      const __m256 mv = flush8(_mm256_maskload_ps(m + 8 * v, lanes));
      const __m256 t = flush8(_mm256_mul_ps(e, flush8(_mm256_sub_ps(xv, mv))));
      _mm256_storeu_ps(s + 8 * v, flush8(_mm256_add_ps(_mm256_loadu_ps(s + 8 * v), t)));
    }
  }
  for (int64_t g = 0; g < K; ++g)
    for (int64_t c = 0; c < D; ++c)
      a[int64_t{rec.out} + (g * D + r) * D + c] = flush(flush(sum[g * Dp + c]) / flush(a[int64_t{rec.divisors} + g]));
}

void qda_dec_host_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QdaDecSlots>(p);
  const int64_t D = rec.dim;
  const auto [row, k] = split(i, rec.classes);
  const float* x = a + int64_t{rec.x} + row * D;
  const float* m = a + int64_t{rec.means} + k * D;
  const float* W = a + int64_t{rec.whitening} + k * D * D;
  float norm2 = 0.0f;
  if (D <= 64) {
    alignas(32) float z[64];
    if (D > 0) kDecLanes[(D + 7) / 8 - 1](x, m, W, D, z);
    for (int64_t j = 0; j < D; ++j) norm2 = ad(norm2, ml(z[j], z[j]));
  } else {
    for (int64_t j = 0; j < D; ++j) {
      float z = 0.0f;
      for (int64_t d = 0; d < D; ++d) z = ad(z, ml(sb(x[d], m[d]), W[d * D + j]));
      norm2 = ad(norm2, ml(z, z));
    }
  }
  a[int64_t{rec.out} + i] = sb(a[int64_t{rec.consts} + k], ml(0.5f, norm2));
}

}  // namespace deruzo::x_prep::host::dense
