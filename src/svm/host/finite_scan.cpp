/*
 * Finds the lowest index of a NaN or infinity in a float array and throws a Refusal naming it.
 * Large inputs are split into fixed chunks scanned in parallel, and the per-chunk results are then
 * read in order.
 */
#include "svm/host/finite_scan.hpp"

#include <cstring>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "svm/impl/svm_parameter.hpp"

namespace deruzo::svm::host {
namespace {

constexpr std::int64_t kChunk = 262144;

// First non-finite index of data[begin, end), or -1. Blocks of 16 are tested with one OR:
// (bits & 0x7fffffff) + 0x00800000 carries into the sign bit only for an all-ones exponent.
std::int64_t scan_chunk(const float* data, std::int64_t begin, std::int64_t end) {
  std::int64_t i = begin;
  for (; i + 16 <= end; i += 16) {
    std::uint32_t b[16];
    // Copying reads the bit patterns without breaking aliasing rules.
    std::memcpy(b, data + i, sizeof(b));
    std::uint32_t acc = 0;
    // Infinity, 0x7f800000, becomes 0x80000000, while the largest finite pattern, 0x7f7fffff,
    // stops at 0x7fffffff.
    for (int m = 0; m < 16; ++m) acc |= (b[m] & 0x7fffffffu) + 0x00800000u;
    // Leaves i at the start of the block, so the scalar loop below finds the exact element; that
    // loop also covers a tail shorter than 16.
    if (acc & 0x80000000u) break;
  }
  for (; i < end; ++i) {
    if (nonfinite(data[i])) return i;
  }
  return -1;
}

}  // namespace

void check_finite_ptr(const float* data, std::int64_t count, const std::string& name) {
  if (count <= 0) return;
  // Rounds up: 262145 values make two chunks, the second holding one value.
  const std::int64_t chunks = (count + kChunk - 1) / kChunk;
  std::int64_t first = -1;
  if (chunks == 1) {
    first = scan_chunk(data, 0, count);
  } else {
    std::vector<std::int64_t> found(static_cast<std::size_t>(chunks), -1);
    core::host_parallelize(
        [&](std::int64_t c) {
          const std::int64_t b = c * kChunk;
          const std::int64_t e = b + kChunk < count ? b + kChunk : count;
          // One result slot per chunk, so tasks share no written element.
          found[static_cast<std::size_t>(c)] = scan_chunk(data, b, e);
        },
        chunks);
    // Chunks are in ascending order, so the first hit is the lowest index overall.
    for (const std::int64_t f : found) {
      if (f >= 0) {
        first = f;
        break;
      }
    }
  }
  if (first >= 0) throw Refusal(impl::non_finite_message(name, first));
}

}  // namespace deruzo::svm::host
