/*
 * Pages a buffer in, or copies one, by cutting the byte range into fixed-size pieces and handing
 * runs of piece numbers to parallel tasks. Each task works out its own byte range from its piece
 * numbers, so tasks share no counter and their ranges never overlap. The last range is clipped to
 * the end of the buffer.
 */
#include "core/large_floats.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/parallel.hpp"
#include "runtime/one_worker.hpp"

namespace deruzo::core {
namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kFaultPiece = std::uintptr_t{8} << 20;  // bytes of one task's page run
constexpr std::size_t kCopyPiece = std::size_t{256} << 10;        // bytes of one task's copy run

}  // namespace

void prepare_pages(void* p, std::size_t bytes) {
  // The start rounds up and the end rounds down, so pages shared with neighbouring memory are left
  // out and madvise gets the page-aligned address it requires. With p = 0x1010 and 0x3000 bytes,
  // lo is 0x2000 and hi is 0x4000: two pages.
  const std::uintptr_t lo = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t hi = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (hi <= lo) return;
  madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  const std::int64_t pieces = static_cast<std::int64_t>((hi - lo + kFaultPiece - 1) / kFaultPiece);
  const runtime::BlockTasks block;
  parallel_ranges(pieces, [&](std::int64_t b, std::int64_t e) {
    const std::uintptr_t from = lo + static_cast<std::uintptr_t>(b) * kFaultPiece;
    const std::uintptr_t to = std::min<std::uintptr_t>(hi, lo + static_cast<std::uintptr_t>(e) * kFaultPiece);
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
}

void parallel_copy_bytes(const void* src, std::size_t bytes, void* dst) {
  const auto* s = static_cast<const unsigned char*>(src);
  auto* d = static_cast<unsigned char*>(dst);
  // Rounded up: 600 KiB gives 3 pieces, the last copying 88 KiB, and 0 bytes give none.
  const std::int64_t pieces = static_cast<std::int64_t>((bytes + kCopyPiece - 1) / kCopyPiece);
  const auto copy = [&](std::int64_t b, std::int64_t e) {
    const std::size_t lo = static_cast<std::size_t>(b) * kCopyPiece;
    const std::size_t hi = std::min(bytes, static_cast<std::size_t>(e) * kCopyPiece);
    std::memcpy(d + lo, s + lo, hi - lo);
  };
  if (pieces < 2) {
    if (pieces == 1) copy(0, 1);
    return;
  }
  const runtime::BlockTasks block;
  parallel_ranges(pieces, copy);
}

}  // namespace deruzo::core
