/*
 * Looks for a NaN by bit pattern, in one pass for small inputs and otherwise in parallel blocks
 * that set one flag each, read after the parallel call.
 */
#include "ensemble/host_layout.hpp"

#include <bit>
#include <vector>

#include "core/parallel.hpp"

namespace deruzo::ensemble {

namespace {
bool block_has_nan(const float* data, std::int64_t lo, std::int64_t hi) {
  bool found = false;
  // Without the sign bit infinity is 0x7F800000, and any larger pattern is a NaN.
  for (std::int64_t i = lo; i < hi; ++i) found |= (std::bit_cast<std::uint32_t>(data[i]) & 0x7FFFFFFFu) > 0x7F800000u;
  return found;
}
}  // namespace

bool has_nan_f32_threaded(const float* data, std::int64_t count) {
  constexpr std::int64_t kBlock = std::int64_t{1} << 22;
  if (count <= 0) return false;
  if (count <= kBlock) return block_has_nan(data, 0, count);
  const std::int64_t blocks = (count + kBlock - 1) / kBlock;
  // Bytes, unlike the packed bits of vector<bool>, can be written by different tasks at once.
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(blocks), 0);
  core::host_parallelize(
      [&](std::int64_t b) {
        const std::int64_t hi = (b + 1) * kBlock < count ? (b + 1) * kBlock : count;
        flags[b] = block_has_nan(data, b * kBlock, hi) ? 1 : 0;
      },
      blocks);
  for (std::uint8_t f : flags)
    if (f) return true;
  return false;
}

}  // namespace deruzo::ensemble
