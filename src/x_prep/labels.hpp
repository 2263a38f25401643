#pragma once
// Labels of five element types brought into the float32 arena exactly or as NaN, so a
// value float32 cannot hold is never silently rounded into another class.
#include <bit>
#include <cstdint>

#include "core/record_slots.hpp"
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

// The slots of an op 119 record, p0 first.
struct LabLoadSlots {
  std::int32_t labels;      // the labels as given
  std::int32_t type;        // 0 float32, 1 int32, 2 uint32, 3 int64, 4 float64 (64-bit: slot pairs)
  std::int32_t labels_out;  // float32 label per item
};

// Op 119, item = label i (slots: LabLoadSlots): element i of its type (the 64-bit ones as
// low/high slot pairs), stored at labels_out + i; any other type code stores NaN.
inline void lab_load_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<LabLoadSlots>(p);
  const int64_t in = s.labels;
  std::uint32_t out = kLabelNaN;
  switch (s.type) {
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
  seti(a, int64_t{s.labels_out} + i, static_cast<int32_t>(out));
}

}  // namespace deruzo::x_prep::labels
