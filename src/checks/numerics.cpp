#include "checks/numerics.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace deruzo::checks::numerics {

float portable_sqrtf(float v) {
  const float two_m126 = std::bit_cast<float>(0x00800000u);
  const float two_m96 = std::bit_cast<float>(0x0F800000u);
  if (std::fabs(v) < two_m126) return 0.0f;
  if (std::isnan(v)) return v;
  if (v < 0.0f) return std::bit_cast<float>(0x7FC00000u);
  if (std::isinf(v)) return v;
  const bool scaled = v < two_m96;
  const float c = scaled ? v * std::bit_cast<float>(0x5F800000u) : v;
  float y = std::bit_cast<float>((std::bit_cast<std::uint32_t>(c) >> 1) + 0x1FBD1DF5u);
  y = (c / y + y) * 0.5f;
  y = (y + c / y) * 0.5f;
  y = (y + c / y) * 0.5f;
  float best = y;
  float err = std::fabs(std::fma(-y, y, c));
  const std::uint32_t yb = std::bit_cast<std::uint32_t>(y);
  for (std::int32_t delta : {-1, 1, -2, 2}) {
    const float cand = std::bit_cast<float>(yb + static_cast<std::uint32_t>(delta));
    const float e = std::fabs(std::fma(-cand, cand, c));
    if (e < err) best = cand;
    err = std::fmin(err, e);
  }
  return scaled ? best * std::bit_cast<float>(0x2F800000u) : best;
}

}  // namespace deruzo::checks::numerics
