/*
 * Turns each 64-bit label into an unsigned key that sorts in label order, sorts the keys together
 * with their positions, then walks the runs of equal keys to emit one unique value and a shared
 * index per run.
 */
#include "core/label_encode.hpp"

#include <vector>

#include "core/radix_sort.hpp"

namespace deruzo::core::label_encode {

std::int64_t host_unique_inverse(const std::uint64_t* labels, std::int64_t n, std::int64_t kind,
                                 std::uint64_t* unique, std::int32_t* inverse) {
  const auto un = static_cast<std::size_t>(n);
  std::vector<std::uint64_t> keys(un);
  std::vector<std::int32_t> idx(un);
  constexpr std::uint64_t top = 0x8000000000000000ull;
  for (std::size_t p = 0; p < un; ++p) {
    std::uint64_t b = labels[p];
    if (kind == 0) {
      // Leaves during key building, before either output is written.
      if ((b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0) return -2;
      if (b == top) b = 0;  // -0.0 and +0.0 are one value
      // Complementing negatives reverses their order and puts them below positives: -1.0 becomes
      // 0x400FFFFFFFFFFFFF, 1.0 becomes 0xBFF0000000000000.
      b = (b & top) ? ~b : (b ^ top);
    } else {
      b ^= top;
    }
    keys[p] = b;
    idx[p] = static_cast<std::int32_t>(p);
  }
  stable_radix_sort(keys, idx);
  std::int64_t n_unique = 0;
  for (std::size_t s = 0; s < un; ++s) {
    if (s == 0 || keys[s] != keys[s - 1]) {
      unique[n_unique] = labels[idx[s]];  // stable sort: the first occurrence leads its run
      ++n_unique;
    }
    inverse[idx[s]] = static_cast<std::int32_t>(n_unique - 1);
  }
  return n_unique;
}

}  // namespace deruzo::core::label_encode
