#include "x_prep/host/dense_qda.hpp"

#include <vector>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::host::dense {

namespace {

float ad(float x, float y) { return flush(flush(x) + flush(y)); }
float sb(float x, float y) { return flush(flush(x) - flush(y)); }
float ml(float x, float y) { return flush(flush(x) * flush(y)); }

}  // namespace

void qda_cov_host_row(int64_t r, int64_t n, float* a, const int32_t* p) {
  const int64_t N = p[1], D = p[2];
  const int64_t K = D > 0 ? n / (D * D) : 0;
  if (K <= 0) return;
  std::vector<float> sum(static_cast<size_t>(K * D), 0.0f);
  const int64_t X = p[0], mu = p[4];
  for (int64_t j = 0; j < N; ++j) {
    const int64_t w = fcode(a[int64_t{p[3]} + j]);
    if (w < 0 || w >= K) continue;
    const float* x = a + X + j * D;
    const float* m = a + mu + w * D;
    const float e = sb(x[r], m[r]);
    float* s = sum.data() + w * D;
    for (int64_t c = 0; c < D; ++c) s[c] = ad(s[c], ml(e, sb(x[c], m[c])));
  }
  for (int64_t g = 0; g < K; ++g)
    for (int64_t c = 0; c < D; ++c)
      a[int64_t{p[6]} + (g * D + r) * D + c] = flush(flush(sum[g * D + c]) / flush(a[int64_t{p[5]} + g]));
}

void qda_dec_host_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t D = p[2];
  const auto [row, k] = split(i, p[6]);
  const float* x = a + int64_t{p[0]} + row * D;
  const float* m = a + int64_t{p[3]} + k * D;
  const float* W = a + int64_t{p[4]} + k * D * D;
  float norm2 = 0.0f;
  if (D <= 64) {
    float z[64] = {};
    for (int64_t d = 0; d < D; ++d) {
      const float e = sb(x[d], m[d]);
      for (int64_t j = 0; j < D; ++j) z[j] = ad(z[j], ml(e, W[d * D + j]));
    }
    for (int64_t j = 0; j < D; ++j) norm2 = ad(norm2, ml(z[j], z[j]));
  } else {
    for (int64_t j = 0; j < D; ++j) {
      float z = 0.0f;
      for (int64_t d = 0; d < D; ++d) z = ad(z, ml(sb(x[d], m[d]), W[d * D + j]));
      norm2 = ad(norm2, ml(z, z));
    }
  }
  a[int64_t{p[7]} + i] = sb(a[int64_t{p[5]} + k], ml(0.5f, norm2));
}

}  // namespace deruzo::x_prep::host::dense
