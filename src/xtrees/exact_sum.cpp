/*
 * Sums floats exactly in fixed point and can also divide each by the total. exact_sum_host sorts
 * values into flags, feeds the finite ones to exact_add_f32, and rounds once through round_limbs.
 */
#include "xtrees/exact_sum.hpp"

#include <bit>

#include "common/flush.hpp"
#include "xtrees/exact_oob_sum.hpp"

namespace deruzo::xtrees::exact_sum {

void exact_add_f32(std::int64_t* limbs, float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t e = (b >> 23) & 0xff;
  const std::uint32_t m = b & 0x7fffff;
  if (e == 0xff) return;
  const std::uint64_t s = e != 0 ? (m | 0x800000u) : m;
  if (s == 0) return;
  // For 1.0f, e = 127 gives p = 126, so the mantissa starts at bit 30 of limb 3 and can spill into
  // limb 4.
  const std::uint32_t p = e != 0 ? e - 1 : 0;
  const std::uint64_t t = s << (p % 32);
  const auto lo = static_cast<std::int64_t>(t & 0xffffffffu), hi = static_cast<std::int64_t>(t >> 32);
  const bool neg = (b >> 31) != 0;
  limbs[p / 32] += neg ? -lo : lo;
  limbs[p / 32 + 1] += neg ? -hi : hi;
}

void exact_sum_host(const float* values, std::int64_t n, double* out, std::int32_t* flags, bool normalise) {
  std::int32_t seen[8] = {};
  std::int64_t limbs[kF32Limbs] = {};
  for (std::int64_t i = 0; i < n; ++i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(values[i]);
    if (nonfinite(values[i])) {
      seen[(b & 0x7fffffu) != 0 ? 0 : ((b >> 31) != 0 ? 2 : 1)] = 1;
      continue;
    }
    if ((b & 0x7fffffffu) != 0) seen[(b >> 31) != 0 ? 3 : 4] = 1;
    exact_add_f32(limbs, values[i]);
  }
  for (int f = 0; f < 7; ++f) flags[f] = seen[f];
  out[0] = exact_oob_sum::round_limbs(limbs, kF32Limbs, 149, nullptr);
  // seen[4] guarantees a positive divisor. Values 1 and 3 give out = 4, 0.25, 0.75; when the test
  // fails, the entries after out[0] stay unwritten.
  if (normalise && !seen[0] && !seen[1] && !seen[2] && !seen[3] && seen[4] && n >= 1) {
    for (std::int64_t i = 0; i < n; ++i) out[1 + i] = static_cast<double>(values[i]) / out[0];
  }
}

}  // namespace deruzo::xtrees::exact_sum
