#include "core/large_floats.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/parallel.hpp"

namespace deruzo::core {
namespace {

constexpr std::int64_t kLarge = std::int64_t{16} << 20;  // floats: below this, the plain list
constexpr std::int64_t kPiece = std::int64_t{1} << 21;   // floats of one task's page run (8 MiB)

}  // namespace

std::vector<float> large_zeros(std::int64_t count) {
  std::vector<float> v;
  if (count >= kLarge) {
    v.reserve(static_cast<std::size_t>(count));
    const std::uintptr_t page = 4096;
    const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(v.data()) + page - 1) & ~(page - 1);
    const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(v.data() + count) & ~(page - 1);
    if (hi > lo) {
      // Advice only: where it is refused, the list is filled as any other.
      madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
      const std::uintptr_t piece = kPiece * sizeof(float);
      const std::int64_t pieces = static_cast<std::int64_t>((hi - lo + piece - 1) / piece);
      parallel_ranges(pieces, [&](std::int64_t b, std::int64_t e) {
        const std::uintptr_t from = lo + static_cast<std::uintptr_t>(b) * piece;
        const std::uintptr_t to = std::min<std::uintptr_t>(hi, lo + static_cast<std::uintptr_t>(e) * piece);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
      });
    }
  }
  v.resize(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  return v;
}

std::vector<float> large_copy(const float* src, std::int64_t count) {
  if (count < kLarge) return std::vector<float>(src, src + std::max<std::int64_t>(count, 0));
  std::vector<float> v = large_zeros(count);
  parallel_copy(src, count, v.data());
  return v;
}

void parallel_copy(const float* src, std::int64_t count, float* dst) {
  constexpr std::int64_t kCopyPiece = std::int64_t{1} << 16;
  parallel_ranges((count + kCopyPiece - 1) / kCopyPiece, [&](std::int64_t b, std::int64_t e) {
    const std::int64_t lo = b * kCopyPiece, hi = std::min(count, e * kCopyPiece);
    std::memcpy(dst + lo, src + lo, static_cast<std::size_t>(hi - lo) * sizeof(float));
  });
}

}  // namespace deruzo::core
