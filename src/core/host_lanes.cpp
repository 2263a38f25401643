/*
 * Applies scale and silu to float spans eight lanes at a time, finishing the last n % 8 elements
 * with the scalar formula, and copies large arrays in parallel chunks. The vector and scalar silu
 * share their thresholds and their order of steps, so that an element's bits do not depend on
 * where it falls; a change to one has to be made in the other. The remaining functions read the
 * clock and print stage times that chain from one tick to the next.
 */
#include "core/host_lanes.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/text.hpp"
#include "core/parallel.hpp"

namespace deruzo::core::host_lanes {
namespace {

constexpr float kTiny = 1.17549435e-38f;  // 2^-126
constexpr float kNoExpAbove = 87.33655f;
constexpr float kInfBelow = -88.72283f;

// Each lane runs through the whole formula and the special cases are blended over it. NaN lanes
// are restored last, which replaces whatever the exp and division steps made of them; the scalar
// form returns early instead.
__m256 silu8(__m256 raw) {
  const __m256 x = flush8(raw);
  const __m256 is_nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 e = checks::numerics::exp_core8(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f)));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 use_one = _mm256_or_ps(_mm256_cmp_ps(e, _mm256_set1_ps(kTiny), _CMP_LT_OQ),
                                      _mm256_cmp_ps(x, _mm256_set1_ps(kNoExpAbove), _CMP_GT_OQ));
  // Where e^-x falls below the smallest normal float, or x is above the threshold, the divisor is
  // exactly 1 and y is x itself.
  __m256 d = _mm256_blendv_ps(_mm256_add_ps(e, one), one, use_one);
  // Under this bound e^-x exceeds the float range; a finite x divided by infinity gives -0.
  d = _mm256_blendv_ps(d, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                       _mm256_cmp_ps(x, _mm256_set1_ps(kInfBelow), _CMP_LT_OQ));
  const __m256 y = flush8(_mm256_div_ps(x, flush8(d)));
  return _mm256_blendv_ps(y, x, is_nan);
}

}  // namespace

float silu(float raw) {
  const float x = flush(raw);
  if (std::isnan(x)) return x;
  const float e = checks::numerics::exp_core(-x);
  float d = (e < kTiny || x > kNoExpAbove) ? 1.0f : e + 1.0f;
  if (x < kInfBelow) d = std::numeric_limits<float>::infinity();
  return flush(x / flush(d));
}

void span_scale(std::span<const float> src, std::int64_t src_off, std::int64_t n, float scale, std::span<float> dst,
                std::int64_t dst_off) {
  const float* s = src.data() + src_off;
  float* d = dst.data() + dst_off;
  std::int64_t i = 0;
  const __m256 vs = _mm256_set1_ps(scale);
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(d + i, flush8(_mm256_mul_ps(vs, flush8(_mm256_loadu_ps(s + i)))));
  }
  for (; i < n; ++i) d[i] = flush(scale * flush(s[i]));
}

void span_silu(std::span<const float> src, std::int64_t src_off, std::int64_t n, std::span<float> dst,
               std::int64_t dst_off) {
  const float* s = src.data() + src_off;
  float* d = dst.data() + dst_off;
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, silu8(_mm256_loadu_ps(s + i)));
  for (; i < n; ++i) d[i] = silu(s[i]);
}

void host_f32_copy(float* dst, const float* src, std::int64_t n) {
  // A negative n would become a huge size_t in the memcpy below.
  if (n <= 0) return;
  // Allows at most one task per full 2^20 values: 2^21 values give no more than two tasks, 5 *
  // 2^20 no more than five.
  std::int64_t t = n < (std::int64_t{1} << 21) ? 1 : std::min(host_task_count(n), n / (std::int64_t{1} << 20));
  if (t <= 1) {
    std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
    return;
  }
  parallel_split(n, std::min<std::int64_t>(t, 1024), [&](std::int64_t b, std::int64_t e) {
    std::memcpy(dst + b, src + b, static_cast<std::size_t>(e - b) * sizeof(float));
  });
}

bool host_block_timing_on() {
  const char* v = std::getenv("DERUZO_HOST_BLOCK_TIMING");
  return v != nullptr && v[0] != '\0';
}

std::int64_t host_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t host_tick(bool on, std::int64_t prev, const char* label) {
  return host_tick(on, prev, "timing hblk.", label);
}

std::int64_t host_tick(bool on, std::int64_t prev, const char* prefix, const char* label) {
  // prev comes back unchanged, so callers can chain ticks whether or not timing is on.
  if (!on) return prev;
  // The clock is read before the text is built and written, so in a chain of ticks the cost of
  // printing counts towards the next stage, not this one.
  const std::int64_t now = host_now();
  const std::string line = std::string(prefix) + label + " " +
                           fmt_f64(static_cast<double>(now - prev) / 1000000.0) + " ms\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return now;
}

}  // namespace deruzo::core::host_lanes
