#include "bindings/host_helpers/finite.hpp"

#include <bit>

namespace deruzo::bindings::host_helpers {

bool all_finite_f32(const float* src, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    if ((std::bit_cast<std::uint32_t>(src[i]) & 0x7f800000u) == 0x7f800000u) return false;
  }
  return true;
}

bool all_finite_f64(const double* src, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    if ((std::bit_cast<std::uint64_t>(src[i]) & 0x7ff0000000000000ull) == 0x7ff0000000000000ull) return false;
  }
  return true;
}

}  // namespace deruzo::bindings::host_helpers
