// Aligned blocks. A large block is a mapping of its own, so that freeing it hands its pages
// straight back to the system: taken from the heap, a freed huge-page block stays resident
// there (the heap keeps freed memory, and the huge-page advice outlives the block), and
// threads that take and free large blocks in turn pile it up arena by arena. Some freed
// mappings are kept for the next block of their length, within a bound, so that a call
// repeated under a low kept cap does not fault and unmap its blocks every time.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/kept_bytes.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::runtime {
namespace {

constexpr std::size_t kHuge = std::size_t{1} << 21;

// Under AddressSanitizer large blocks stay on its heap, which guards their edges.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnMappings = false;
#else
constexpr bool kOwnMappings = true;
#endif

// The most freed mappings kept for reuse, and their most bytes: the kept cap again, up to
// 256 MiB. The cap itself is often full of the threads' kept blocks, and what a call takes
// over it (tens of task blocks of a few MiB) is what a repeated call takes again.
constexpr std::size_t kSpares = 64;

std::size_t spare_cap() {
  static const std::size_t cap = std::min(kept_cap_bytes(), std::size_t{256} << 20);
  return cap;
}

struct Mapping {
  std::uintptr_t start;
  std::size_t bytes;
};

// The live mappings by start address, with their lengths (free_aligned gets only the
// address), and the freed ones kept, oldest first. Never destroyed: blocks may be freed by
// other libraries' exit code.
struct Mappings {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::size_t> length;
  std::vector<Mapping> spare;
  std::size_t spare_bytes = 0;
};

Mappings& mappings() {
  static Mappings* const table = new Mappings();
  return *table;
}

// `bytes` (a multiple of kHuge) on an `align` boundary (a power of two, at least kHuge): a
// kept mapping of that length, or a new one mapped with `align` to spare and the parts
// before and after the boundary given back.
void* map_block(std::size_t bytes, std::size_t align) {
  Mappings& table = mappings();
  {
    const std::lock_guard<std::mutex> hold(table.lock);
    for (std::size_t i = table.spare.size(); i-- > 0;) {
      const Mapping m = table.spare[i];
      if (m.bytes != bytes || m.start % align != 0) continue;
      table.spare.erase(table.spare.begin() + static_cast<std::ptrdiff_t>(i));
      table.spare_bytes -= bytes;
      table.length.emplace(m.start, bytes);
      return reinterpret_cast<void*>(m.start);
    }
  }
  if (bytes > SIZE_MAX - align) DERUZO_ABORT("alloc failed: returned a null pointer");
  void* raw = mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) DERUZO_ABORT("alloc failed: returned a null pointer");
  const auto lo = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (lo + align - 1) & ~(std::uintptr_t{align} - 1);
  if (start > lo) munmap(raw, start - lo);
  munmap(reinterpret_cast<void*>(start + bytes), align - (start - lo));
  void* p = reinterpret_cast<void*>(start);
  madvise(p, bytes, MADV_HUGEPAGE);  // advice only: refused, the pages stay small
  const std::lock_guard<std::mutex> hold(table.lock);
  table.length.emplace(start, bytes);
  return p;
}

// True when `at` was a live mapping: it is kept, the oldest kept ones unmapped to make room,
// or unmapped when it is larger than all the room there is.
bool unmap_block(std::uintptr_t at) {
  Mappings& table = mappings();
  std::vector<Mapping> gone;
  {
    const std::lock_guard<std::mutex> hold(table.lock);
    const auto it = table.length.find(at);
    if (it == table.length.end()) return false;
    const Mapping m{at, it->second};
    table.length.erase(it);
    if (m.bytes > spare_cap()) {
      gone.push_back(m);
    } else {
      std::size_t drop = 0;
      while (table.spare.size() - drop == kSpares || table.spare_bytes + m.bytes > spare_cap()) {
        table.spare_bytes -= table.spare[drop].bytes;
        gone.push_back(table.spare[drop++]);
      }
      table.spare.erase(table.spare.begin(), table.spare.begin() + static_cast<std::ptrdiff_t>(drop));
      table.spare.push_back(m);
      table.spare_bytes += m.bytes;
    }
  }
  for (const Mapping& m : gone) munmap(reinterpret_cast<void*>(m.start), m.bytes);
  return true;
}

}  // namespace

void* alloc_aligned(std::size_t bytes, std::size_t align) {
  // Blocks of 2 MiB and more start on a huge-page boundary, advised onto huge pages: their
  // first touch (often by many tasks at once) then faults once per 2 MiB, not per 4 KiB.
  const bool large = bytes >= kHuge;
  if (large) {
    if (bytes > SIZE_MAX - kHuge) DERUZO_ABORT("alloc failed: returned a null pointer");
    bytes = (bytes + kHuge - 1) / kHuge * kHuge;
    if (align < kHuge) align = kHuge;
    if (kOwnMappings) return map_block(bytes, align);
  }
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, align, bytes == 0 ? 1 : bytes) != 0 || p == nullptr) {
    DERUZO_ABORT("alloc failed: returned a null pointer");
  }
  if (large) madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void free_aligned(void* p) {
  // Only a mapping's start, or a heap block that happens to lie on the boundary, is looked up.
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  if (kOwnMappings && p != nullptr && at % kHuge == 0 && unmap_block(at)) return;
  std::free(p);
}

}  // namespace deruzo::runtime
