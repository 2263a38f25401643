/*
 * Sorts one matrix column by turning each float into an unsigned key whose integer order is the
 * wanted float order, radix-sorting the keys and decoding them back to bits. Keys are invertible
 * except for NaN, which all share the top key, so NaN patterns are tracked while reading. Only a
 * column with differing patterns pays for a second read and 64-bit keys.
 */
#include "x_prep/host/sort.hpp"

#include <bit>
#include <vector>

#include "core/radix_sort.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::host::sort {

namespace {

constexpr std::uint32_t kQuietNaN = 0x7FC00000u;

inline std::uint32_t read_bits(const float* a, int64_t k, bool canonical) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(flush(a[k]));
  if (canonical) {
    if ((b & 0x7FFFFFFFu) > 0x7F800000u) return kQuietNaN;
    if (b == 0x80000000u) return 0u;
  }
  return b;
}

inline bool is_nan_bits(std::uint32_t b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }

inline std::uint32_t order_key(std::uint32_t b) {
  if (is_nan_bits(b)) return 0xFFFFFFFFu;
  // 1.0 (0x3F800000) gives 0xBF800000 and -1.0 (0xBF800000) gives 0x407FFFFF; complementing
  // reverses negatives, so larger magnitudes sort first. -0 lands just below +0.
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

}  // namespace

void sort_cols_host_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<SortColsSlots>(p);
  const int64_t n = rec.rows;
  if (n <= 0) return;
  const int64_t in = int64_t{rec.x} + i, stride = rec.stride, out = int64_t{rec.out} + i * n;
  const bool canonical = rec.canonical != 0;
  std::vector<std::uint32_t> keys(static_cast<std::size_t>(n));
  int64_t nans = 0;
  std::uint32_t first_nan = 0;
  bool mixed = false;
  for (int64_t r = 0; r < n; ++r) {
    const std::uint32_t b = read_bits(a, in + r * stride, canonical);
    if (is_nan_bits(b)) {
      if (nans == 0)
        first_nan = b;
      else if (b != first_nan)
        mixed = true;
      ++nans;
    }
    keys[static_cast<std::size_t>(r)] = order_key(b);
  }
  // Never taken when canonical, since read_bits then yields a single NaN pattern.
  if (mixed) {
    // NaNs of several patterns: (key, bits) as one key keeps each pattern, ordered by bits.
    std::vector<std::uint64_t> wide(static_cast<std::size_t>(n));
    for (int64_t r = 0; r < n; ++r) {
      const std::uint32_t b = read_bits(a, in + r * stride, canonical);
      wide[static_cast<std::size_t>(r)] = (std::uint64_t{order_key(b)} << 32) | b;
    }
    core::stable_radix_sort(wide);
    for (int64_t r = 0; r < n; ++r) seti(a, out + r, static_cast<int32_t>(static_cast<std::uint32_t>(wide[r])));
    return;
  }
  core::stable_radix_sort(keys);
  const int64_t finite = n - nans;
  for (int64_t r = 0; r < finite; ++r) {
    const std::uint32_t k = keys[static_cast<std::size_t>(r)];
    // A set top bit marks a value whose sign was clear, so this inverts order_key exactly.
    seti(a, out + r, static_cast<int32_t>((k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k));
  }
  // NaN keys sort last, so they fill exactly the final `nans` slots.
  for (int64_t r = finite; r < n; ++r) seti(a, out + r, static_cast<int32_t>(first_nan));
}

}  // namespace deruzo::x_prep::host::sort
