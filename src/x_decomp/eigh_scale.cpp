/*
 * Brings a list of float32 values to magnitudes near 1 with two power-of-two factors and later
 * takes those factors back out. host_es_scale finds the greatest magnitude, derives a shift from
 * its exponent bits and multiplies the list in place. The EsScale it returns must be kept and
 * handed to an unscale function, which reads just the two inverse lanes.
 */
#include "x_decomp/eigh_scale.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::x_decomp {

namespace {

// Builds 2^h by adding h straight into the exponent bits, so h must stay in -126 .. 127;
// host_es_scale passes at most 64 in magnitude.
float pow2(std::int32_t h) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(0x3F800000 + h * (1 << 23)));
}

}  // namespace

EsScale host_es_scale(std::span<float> a, std::int64_t count) {
  if (count > static_cast<std::int64_t>(a.size())) DERUZO_ABORT("host_es_scale: list shorter than count");
  // The greatest magnitude, by ranges on the workers for a large list: a maximum is the same
  // whatever the split (a NaN never compares greater, so it is skipped in every range).
  const auto greatest = [&](std::int64_t b, std::int64_t e) {
    float mx = 0.0f;
    for (std::int64_t i = b; i < e; ++i) {
      const float v = std::fabs(a[i]);
      if (v > mx) mx = v;
    }
    return mx;
  };
  const std::int64_t tasks = core::host_span_task_count(count, count);
  float mx = 0.0f;
  if (tasks == 1) {
    mx = greatest(0, count);
  } else {
    std::vector<float> most(static_cast<std::size_t>(tasks), 0.0f);
    core::host_parallelize(
        [&](std::int64_t t) {
          const auto [b, e] = core::task_range(t, count, tasks);
          most[static_cast<std::size_t>(t)] = greatest(b, e);
        },
        tasks);
    for (const float v : most)
      if (v > mx) mx = v;
  }
  const std::int32_t e = static_cast<std::int32_t>((std::bit_cast<std::uint32_t>(mx) >> 23) & 0xFF);
  // Field 0 (zero or subnormal) and field 255 (infinity) are left alone, as is the range already
  // near enough to 1.
  if ((e >= 94 && e <= 158) || e == 0 || e == 255) return {1.0f, 1.0f, 1.0f, 1.0f};
  const std::int32_t k = e - 126;
  // The shift is split in two because 2^-128, needed at e = 254, is no normal float32. For e =
  // 200, k = 74 and h1 = h2 = 37; for e = 93, k = -33, h1 = -17 and h2 = -16.
  const std::int32_t h1 = k >= 0 ? k / 2 : -((-k + 1) / 2);
  const std::int32_t h2 = k - h1;
  const EsScale s{pow2(-h1), pow2(-h2), pow2(h1), pow2(h2)};
  if (!(s[0] == 1.0f && s[1] == 1.0f))
    core::parallel_split(count, tasks, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) a[i] = flush(flush(a[i] * s[0]) * s[1]);
    });
  return s;
}

void host_es_unscale(std::span<float> values, const EsScale& scale) {
  if ((scale[2] == 1.0f && scale[3] == 1.0f) || values.empty()) return;
  for (float& x : values) x = flush(flush(x * scale[2]) * scale[3]);
}

void host_es_unscale_diagonal(std::span<float> a, std::int64_t n, const EsScale& scale) {
  if (n <= 0 || (scale[2] == 1.0f && scale[3] == 1.0f)) return;
  if (static_cast<std::int64_t>(a.size()) < n * n) DERUZO_ABORT("host_es_unscale_diagonal: list shorter than n*n");
  for (std::int64_t i = 0; i < n; ++i) {
    float& x = a[i * (n + 1)];
    x = flush(flush(x * scale[2]) * scale[3]);
  }
}

}  // namespace deruzo::x_decomp
