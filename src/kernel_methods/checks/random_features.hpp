#pragma once
// Seeded counter-based draws of the kernel methods. A stream key is the FNV-1a hash of the
// seed's 8 bytes and a stream tag's 8 bytes (little-endian); every draw is one
// Philox4x32-10 block on a counter made of the drawn item's indices, so a value depends on
// its item alone, never on the split of the work.
#include <cstdint>
#include <vector>

#include "core/philox.hpp"

namespace deruzo::kernel_methods::checks {

inline constexpr std::int64_t KM_MAX_BASIS_POOL = 2147483647;
inline constexpr std::uint64_t kBasisTag = 17;
inline constexpr std::uint64_t kWeightTag = 18;
inline constexpr std::uint64_t kOffsetTag = 19;

// FNV-1a of seed (8 bytes LE) then tag (8 bytes LE).
std::uint64_t km_stream_key(std::uint64_t seed, std::uint64_t tag);

// Philox4x32-10 on the counter (c0, c1, c2, c3) under a stream key (low word k0).
inline core::PhiloxWords km_block(std::uint64_t key, std::uint32_t c0, std::uint32_t c1, std::uint32_t c2,
                                  std::uint32_t c3) {
  return core::philox4x32_10({c0, c1, c2, c3}, static_cast<std::uint32_t>(key),
                             static_cast<std::uint32_t>(key >> 32));
}

// n_components distinct rows of [0, n_samples): the rows ordered by the 64-bit value
// x0 + 2^32 x1 of the block (0, 0, row, 0) under the tag-17 key, ties in row order, first
// n_components taken. Refuses (deruzo::Refusal), in this order: n_samples < 1,
// n_components < 1, n_components > n_samples, n_samples > KM_MAX_BASIS_POOL. The values are
// drawn by row tasks and sorted by a stable radix sort whose passes split the rows over
// tasks: the result does not depend on the worker count.
std::vector<std::int32_t> km_basis_indices(std::int64_t n_samples, std::int64_t n_components, std::uint64_t seed);

}  // namespace deruzo::kernel_methods::checks
