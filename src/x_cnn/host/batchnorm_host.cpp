/*
 * Normalises each channel with its own mean and variance, then applies gamma and beta; the
 * backward pass turns dy into dbeta, dgamma and dx. Every channel sum takes the same route:
 * block_sums reduces one block, run_items spreads the blocks over workers, and channel_fold adds
 * the partial sums in block order. The workspace carries state between the two passes, so backward
 * must follow a forward call on the same workspace and x, with mean, invstd and gamma unchanged in
 * between.
 */
#include "x_cnn/host/batchnorm_host.hpp"

#include <algorithm>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "x_cnn/host/ops_host.hpp"

namespace deruzo::x_cnn::host::batchnorm_host {
namespace {

// Must stay 256 · 4, the groups and group size written out in block_sums; a larger value would
// leave positions out of the sums, a smaller one would count some twice.
constexpr std::int64_t kBlock = 1024;

// Members initialise in declaration order, so N, C and HW must stay ahead of M, T and B, which are
// computed from them.
struct Shape {
  std::int64_t N, C, HW, M, T, B;
  float Mf;
  explicit Shape(const std::int32_t* s)
      : N(s[0]), C(s[1]), HW(s[2]), M(N * HW), T(N * C * HW), B(std::max<std::int64_t>(1, (M + kBlock - 1) / kBlock)),
        Mf(static_cast<float>(M)) {}
  // Maps position p of channel c, counted through all samples, to its element index: with C = 3
  // and HW = 4, c = 1 and p = 6 is sample 1, offset 2, so (1·3 + 1)·4 + 2 = 18.
  std::int64_t at(std::int64_t c, std::int64_t p) const { return ((p / HW) * C + c) * HW + p % HW; }
};

// Block j of channel c: `width` sums side by side, value(p, out) adding position p's values.
template <int width, class Value>
void block_sums(const Shape& s, std::int64_t c, std::int64_t j, Value&& value, float* out) {
  float a[256][width];
  const std::int64_t base = j * kBlock;
  for (int g = 0; g < 256; ++g) {
    float acc[width] = {};
    for (int q = 0; q < 4; ++q) {
      const std::int64_t p = base + 4 * g + q;
      // A short last block leaves its remaining groups at zero, so the tree keeps its shape: with
      // M = 1030, block 1 holds 6 positions, four in group 0 and two in group 1.
      if (p >= s.M) break;
      float v[width];
      value(s.at(c, p), v);
      for (int w = 0; w < width; ++w) acc[w] = flush(acc[w] + v[w]);
    }
    for (int w = 0; w < width; ++w) a[g][w] = acc[w];
  }
  // Each step folds the upper half onto the lower (k takes k + 128, then k + 64, down to k + 1),
  // leaving the total in a[0].
  for (int step = 128; step >= 1; step /= 2)
    for (int k = 0; k < step; ++k)
      for (int w = 0; w < width; ++w) a[k][w] = flush(a[k][w] + a[k + step][w]);
  for (int w = 0; w < width; ++w) out[w] = a[0][w];
}

float channel_fold(const float* partials, std::int64_t first, std::int64_t B) {
  float s = 0.0f;
  for (std::int64_t j = 0; j < B; ++j) s = flush(s + partials[first + j]);
  return s;
}

float invstd_of(float variance, float eps) {
  const float r = flush(checks::numerics::portable_sqrtf(flush(variance + eps)));
  return flush(1.0f / r);
}

}  // namespace

void batchnorm_forward_into(const float* x, float* running, float* ws, float* y, const std::int32_t* shape,
                            bool training) {
  const Shape s(shape);
  const std::int64_t C = s.C, B = s.B;
  const float eps = ws[0], momentum = ws[1];
  float* mean = ws + 2;
  float* var = ws + 2 + C;
  float* invstd = ws + 2 + 2 * C;
  const float* gamma = ws + 2 + 5 * C;
  const float* beta = ws + 2 + 6 * C;
  if (training) {
    // Slot c·B + j holds block j of channel c, so each item writes a slot of its own and a
    // channel's partials lie side by side for channel_fold.
    std::vector<float> partials(static_cast<std::size_t>(std::max<std::int64_t>(1, B * C)), 0.0f);
    float* part = partials.data();
    ops_host::run_items(B * C, [&](std::int64_t b) {
      block_sums<1>(s, b / B, b % B, [&](std::int64_t i, float* v) { v[0] = flush(x[i]); }, part + b);
    });
    ops_host::run_items(C, [&](std::int64_t c) { mean[c] = flush(channel_fold(part, c * B, B) / s.Mf); });
    // Needs every mean finished first; the squared deviations then overwrite the partials of the
    // first pass.
    ops_host::run_items(B * C, [&](std::int64_t b) {
      const float mu = mean[b / B];
      block_sums<1>(s, b / B, b % B, [&](std::int64_t i, float* v) {
        const float d = flush(flush(x[i]) - mu);
        v[0] = flush(d * d);
      }, part + b);
    });
    ops_host::run_items(C, [&](std::int64_t c) {
      var[c] = flush(channel_fold(part, c * B, B) / s.Mf);
      invstd[c] = invstd_of(var[c], eps);
    });
  } else {
    ops_host::run_items(C, [&](std::int64_t c) {
      mean[c] = flush(running[c]);
      var[c] = flush(running[C + c]);
      invstd[c] = invstd_of(var[c], eps);
    });
  }
  ops_host::run_items(s.T, [&](std::int64_t i) {
    const std::int64_t c = (i / s.HW) % C;
    const float xh = flush(flush(flush(x[i]) - mean[c]) * invstd[c]);
    y[i] = flush(flush(xh * gamma[c]) + beta[c]);
  });
  if (!training) return;
  const float m1 = static_cast<float>(s.M - 1);
  ops_host::run_items(C, [&](std::int64_t c) {
    // Rescales the biased variance by M / (M − 1): a variance of 3 over 4 positions becomes 12 / 3
    // = 4. Only the running statistics take it; invstd keeps the biased one.
    const float u = flush(flush(s.Mf * var[c]) / m1);
    const float q = flush(1.0f - momentum);
    // Momentum weights the new batch: at 0.25, a running mean of 4 and a batch mean of 8 give 2 +
    // 3 = 5.
    running[c] = flush(flush(momentum * mean[c]) + flush(q * flush(running[c])));
    running[C + c] = flush(flush(q * flush(running[C + c])) + flush(momentum * u));
  });
}

void batchnorm_backward_into(const float* x, const float* dy, float* ws, float* dx, const std::int32_t* shape,
                             bool training) {
  const Shape s(shape);
  const std::int64_t C = s.C, B = s.B;
  const float* mean = ws + 2;
  const float* invstd = ws + 2 + 2 * C;
  float* dbeta = ws + 2 + 3 * C;
  float* dgamma = ws + 2 + 4 * C;
  const float* gamma = ws + 2 + 5 * C;
  std::vector<float> partials(static_cast<std::size_t>(std::max<std::int64_t>(1, 2 * B * C)), 0.0f);
  float* part = partials.data();
  ops_host::run_items(B * C, [&](std::int64_t b) {
    const std::int64_t c = b / B;
    // The two sums come out side by side but are stored C·B slots apart, the dy sums in the first
    // half of the partials and the dy·x̂ sums in the second.
    float out[2];
    block_sums<2>(s, c, b % B, [&](std::int64_t i, float* v) {
      const float g = flush(dy[i]);
      const float xh = flush(invstd[c] * flush(flush(x[i]) - mean[c]));
      v[0] = g;
      v[1] = flush(g * xh);
    }, out);
    part[b] = out[0];
    part[C * B + b] = out[1];
  });
  ops_host::run_items(C, [&](std::int64_t c) {
    dbeta[c] = channel_fold(part, c * B, B);
    dgamma[c] = channel_fold(part, C * B + c * B, B);
  });
  if (training) {
    ops_host::run_items(s.T, [&](std::int64_t i) {
      const std::int64_t c = (i / s.HW) % C;
      // In training the mean and variance depend on x too, so the averages of dy and of dy·x̂ are
      // taken out of the gradient; in evaluation they are constants and these terms drop out.
      const float a = flush(dbeta[c] / s.Mf);
      const float e = flush(dgamma[c] / s.Mf);
      const float xh = flush(invstd[c] * flush(flush(x[i]) - mean[c]));
      const float r = flush(flush(flush(dy[i]) - a) - flush(xh * e));
      dx[i] = flush(flush(invstd[c] * r) * gamma[c]);
    });
  } else {
    ops_host::run_items(s.T, [&](std::int64_t i) {
      const std::int64_t c = (i / s.HW) % C;
      dx[i] = flush(flush(flush(dy[i]) * invstd[c]) * gamma[c]);
    });
  }
}

}  // namespace deruzo::x_cnn::host::batchnorm_host
