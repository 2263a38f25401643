/*
 * Adds the magnitudes of a float32 buffer on binary64 bit patterns, first within blocks and then
 * pairwise over the block sums, so the order depends only on the count.
 */
#include "core/abs_sum_blocked_host.hpp"

#include <bit>
#include <vector>

#include "checks/soft_f64.hpp"

namespace deruzo::core {

double host_abs_sum_blocked(const float* data, std::int64_t count) {
  namespace sf = checks::soft_f64;
  if (count < 1) return 0.0;
  constexpr std::int64_t kBlock = 256;
  std::vector<std::uint64_t> level(static_cast<std::size_t>((count + kBlock - 1) / kBlock));
  for (std::size_t b = 0; b < level.size(); ++b) {
    const std::int64_t lo = static_cast<std::int64_t>(b) * kBlock;
    const std::int64_t hi = lo + kBlock < count ? lo + kBlock : count;
    std::uint64_t s = 0;
    for (std::int64_t i = lo; i < hi; ++i) {
      // Clearing the top bit of the widened pattern gives the magnitude.
      const std::uint64_t m = sf::sf64_from_f32(data[i]) & 0x7FFFFFFFFFFFFFFFull;
      s = sf::sf64_add(s, m);
    }
    level[b] = s;
  }
  while (level.size() > 1) {
    // Rounded up to keep an unpaired last sum: five entries become 3, then 2, then 1.
    std::vector<std::uint64_t> next((level.size() + 1) / 2);
    for (std::size_t k = 0; k < next.size(); ++k)
      next[k] = 2 * k + 1 < level.size() ? sf::sf64_add(level[2 * k], level[2 * k + 1]) : level[2 * k];
    level.swap(next);
  }
  return std::bit_cast<double>(level[0]);
}

}  // namespace deruzo::core
