#pragma once
// Sample orders of training epochs.
#include <cstdint>

namespace deruzo::sequence::schedule {

// Writes order[k] = k for k < count (nothing when count < 1); when `shuffle` is set and
// count >= 2, shuffles it by Fisher-Yates from the back (k = count .. 2: one SplitMix64
// step, j = output mod k, swap order[k-1] and order[j]). Returns the state after the last
// step (advanced by count - 1 steps, or unchanged when nothing was drawn). order: count
// int32. No checks, no allocation.
std::uint64_t fill_epoch_order(std::int32_t* order, std::int64_t count, bool shuffle, std::uint64_t state);

}  // namespace deruzo::sequence::schedule
