#pragma once
// Labels of five element types brought into the float32 arena exactly or as NaN, so a
// value float32 cannot hold is never silently rounded into another class.
#include <bit>
#include <cstdint>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::labels {

inline constexpr std::uint32_t kLabelNaN = 0x7FC00000u;

// ±M as float32 bits when M (a magnitude) needs at most 24 significant bits, else NaN.
inline std::uint32_t exact_magnitude_bits(std::uint64_t M, bool negative) {
  if (M == 0) return 0;
  const int top = 63 - std::countl_zero(M);
  if (top >= 24 && (M & ((std::uint64_t{1} << (top - 23)) - 1)) != 0) return kLabelNaN;
  // Exact, so the conversion does not depend on the rounding mode.
  return std::bit_cast<std::uint32_t>(static_cast<float>(M)) | (negative ? 0x80000000u : 0u);
}

inline std::uint32_t label_f32_bits(std::uint32_t b) {
  const std::uint32_t e = b & 0x7F800000u, f = b & 0x007FFFFFu;
  if ((e == 0x7F800000u || e == 0) && f != 0) return kLabelNaN;  // NaN or subnormal
  return b;
}

inline std::uint32_t label_f64_bits(std::uint64_t d) {
  const std::uint32_t sign = static_cast<std::uint32_t>(d >> 32) & 0x80000000u;
  const int e = static_cast<int>((d >> 52) & 0x7FF);
  const std::uint64_t f = d & 0x000FFFFFFFFFFFFFull;
  if (e == 0) return f == 0 ? sign : kLabelNaN;
  if (e == 0x7FF) return f == 0 ? (sign | 0x7F800000u) : kLabelNaN;
  const int unbiased = e - 1023;
  if (unbiased < -126 || unbiased > 127 || (f & ((std::uint64_t{1} << 29) - 1)) != 0) return kLabelNaN;
  return sign | (static_cast<std::uint32_t>(unbiased + 127) << 23) | static_cast<std::uint32_t>(f >> 29);
}

// Op 119, item = label i: element i of type p1 (0 float32, 1 int32, 2 uint32, 3 int64 and
// 4 float64, the 64-bit ones as low/high slot pairs) at p0, stored at p2 + i; any other
// type code stores NaN.
inline void lab_load_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t in = p[0];
  std::uint32_t out = kLabelNaN;
  switch (p[1]) {
    case 0:
      out = label_f32_bits(getu(a, in + i));
      break;
    case 1: {
      const int32_t v = geti(a, in + i);
      out = exact_magnitude_bits(v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v), v < 0);
      break;
    }
    case 2:
      out = exact_magnitude_bits(getu(a, in + i), false);
      break;
    case 3: {
      const std::uint64_t u = getu(a, in + 2 * i) | (std::uint64_t{getu(a, in + 2 * i + 1)} << 32);
      const bool neg = (u >> 63) != 0;
      out = exact_magnitude_bits(neg ? 0 - u : u, neg);
      break;
    }
    case 4:
      out = label_f64_bits(getu(a, in + 2 * i) | (std::uint64_t{getu(a, in + 2 * i + 1)} << 32));
      break;
    default:
      break;
  }
  seti(a, int64_t{p[2]} + i, static_cast<int32_t>(out));
}

}  // namespace deruzo::x_prep::labels
