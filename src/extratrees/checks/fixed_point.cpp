/*
 * Computes a base-2 logarithm, rounded up, in integer arithmetic alone.
 */
#include "extratrees/checks/fixed_point.hpp"

#include <bit>
#include <string>

#include "common/refusal.hpp"

namespace deruzo::extratrees::checks::fixed_point {

std::int64_t ceil_log2(std::int64_t value) {
  if (value <= 0) throw Refusal("ceil_log2 needs a positive value; got " + std::to_string(value));
  if (value == 1) return 0;
  // For 1024, 1023 has 54 leading zeros, which gives 10.
  return 64 - std::countl_zero(static_cast<std::uint64_t>(value - 1));
}

}  // namespace deruzo::extratrees::checks::fixed_point
