/*
 * Turns a draw's seed, stream and index into Philox words and shapes those into uniform, sign,
 * normal or gamma values. No state is kept between draws, and the chunk functions write at
 * absolute positions of out, so chunks can run in any order. Gamma draws build their proposals
 * with normal_from_words.
 */
#include "x_decomp/draws.hpp"

#include <algorithm>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/philox.hpp"

namespace deruzo::x_decomp::host {
namespace {

namespace nm = checks::numerics;
constexpr std::uint32_t kKey1 = 0x5EED;
// Fills the counter word that plain draws leave at 0, so gamma attempts never reuse their
// counters.
constexpr std::uint32_t kGammaTag = 0x6A33;
constexpr float kTwoPow24Inv = 0x1p-24f;

core::PhiloxWords words(std::uint32_t seed, std::uint32_t c0, std::uint32_t c1, std::uint32_t c2, std::uint32_t c3) {
  return core::philox4x32_10({c0, c1, c2, c3}, seed, kKey1);
}

}  // namespace

float normal_from_words(std::uint32_t w0, std::uint32_t w1) {
  // Adding 1 moves the range to (0, 1], which keeps the logarithm finite: w0 = 0 gives 2^-24.
  const float u1 = static_cast<float>((w0 >> 8) + 1) * kTwoPow24Inv;
  const float u2 = static_cast<float>(w1 >> 8) * kTwoPow24Inv;
  const float theta = flush(u2 * 6.2831855f);
  const float t = flush(flush(nm::portable_logf(u1)) * -2.0f);
  const float r = t > 0.0f ? flush(nm::portable_sqrtf(t)) : 0.0f;
  const float g = flush(nm::_cephes_sincosf_core(theta, 1.0f, true));
  return flush(r * g);
}

void chunk(float* out, std::int64_t n, std::uint32_t seed, std::uint32_t stream, std::int64_t mode, std::int64_t k) {
  // With n = 40000, chunk 1 covers 32768 to 39999 and chunk 2 is empty.
  const std::int64_t end = std::min(n, kDrawChunk * (k + 1));
  for (std::int64_t i = kDrawChunk * k; i < end; ++i) {
    const auto w = words(seed, static_cast<std::uint32_t>(i), stream, static_cast<std::uint32_t>(i >> 32), 0);
    if (mode == 0) {
      out[i] = static_cast<float>(w[0] >> 8) * kTwoPow24Inv;
    } else if (mode == 2) {
      out[i] = (w[0] & 1u) ? 1.0f : -1.0f;
    } else {
      out[i] = normal_from_words(w[0], w[1]);
    }
  }
}

void gamma_chunk(float* out, std::int64_t n, std::uint32_t seed, std::uint32_t stream, float shape, std::int64_t k) {
  gamma_range(out, kDrawChunk * k, std::min(n, kDrawChunk * (k + 1)), seed, stream, shape);
}

void gamma_range(float* out, std::int64_t begin, std::int64_t end, std::uint32_t seed, std::uint32_t stream,
                 float shape) {
  const float s = flush(shape);
  const float d = flush(s + -0.33333334f);
  const float e = flush(d * 9.0f);
  const float q = e > 0.0f ? flush(nm::portable_sqrtf(e)) : 0.0f;
  // Shape 1 gives d = 0.667 and c = 0.408; for shapes up to about 1/3, c stays 0 instead of
  // dividing by zero.
  const float c = q == 0.0f ? 0.0f : flush(1.0f / q);
  for (std::int64_t i = begin; i < end; ++i) {
    // After 64 rejected attempts the last candidate computed is kept, or d itself if no attempt
    // had a positive b.
    float candidate = d;
    for (std::uint32_t a = 0; a < 64; ++a) {
      const auto w = words(seed, static_cast<std::uint32_t>(i), stream, a, kGammaTag);
      const float x = normal_from_words(w[0], w[1]);
      const float b = flush(flush(x * c) + 1.0f);
      if (!(b > 0.0f)) continue;
      const float v = flush(b * flush(b * b));
      candidate = flush(v * d);
      const float u = static_cast<float>((w[2] >> 8) + 1) * kTwoPow24Inv;
      const float x2 = flush(x * x);
      const float x4 = flush(x2 * x2);
      // This cheap bound accepts without a logarithm: x = 1 passes for u below 0.9669. Otherwise
      // the logarithmic test below decides.
      if (flush(1.0f - flush(x4 * 0.0331f)) > u) break;
      const float h = flush(x2 * 0.5f);
      const float l = v > 0.0f ? flush(nm::portable_logf(v)) : 0.0f;
      const float rhs = flush(h + flush(flush(flush(1.0f - v) + l) * d));
      if (rhs > flush(nm::portable_logf(u))) break;
    }
    out[i] = candidate;
  }
}

}  // namespace deruzo::x_decomp::host
