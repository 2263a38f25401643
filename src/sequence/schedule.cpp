/*
 * Fills an index array in place and hands back the advanced generator state, which can be passed
 * in again to draw a different order.
 */
#include "sequence/schedule.hpp"

#include <utility>

#include "core/splitmix64.hpp"

namespace deruzo::sequence::schedule {

std::uint64_t fill_epoch_order(std::int32_t* order, std::int64_t count, bool shuffle, std::uint64_t state) {
  // Narrowed to int32, so count must stay within 2^31.
  for (std::int64_t k = 0; k < count; ++k) order[k] = static_cast<std::int32_t>(k);
  if (!shuffle || count < 2) return state;
  for (std::int64_t k = count; k >= 2; --k) {
    const std::uint64_t z = core::splitmix64_next(state);
    const std::uint64_t j = z % static_cast<std::uint64_t>(k);
    std::swap(order[k - 1], order[j]);
  }
  return state;
}

}  // namespace deruzo::sequence::schedule
