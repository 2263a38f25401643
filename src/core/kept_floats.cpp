#include "core/kept_floats.hpp"

#include <cstddef>

#include "runtime/kept_bytes.hpp"

namespace deruzo::core {

namespace {

// Pool workers and caller threads live long: without a common cap every thread that ever
// ran a large call would hold its blocks for good. The count is the process's, kept in the
// runtime library, so that one cap holds across every module.
bool reserve(std::size_t more) { return runtime::kept_reserve(more); }

constexpr std::int64_t kAlign = 16;

std::int64_t rounded(std::int64_t count) { return ((count < 1 ? 1 : count) + kAlign - 1) / kAlign * kAlign; }

}  // namespace

struct KeptFloats::Held {
  FloatBuffer block;
  std::size_t bytes = 0;
  bool busy = false;
  ~Held() { runtime::kept_release(bytes); }
};

KeptFloats::KeptFloats(KeptSlot slot, std::int64_t count) {
  thread_local Held held[static_cast<int>(KeptSlot::Count)];
  const std::int64_t n = count < 1 ? 1 : count;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  Held& h = held[static_cast<int>(slot)];
  if (h.busy || bytes > kKeptBlockBytes) {
    own_ = alloc_floats(n);
    ptr_ = own_.get();
    return;
  }
  if (h.bytes < bytes) {
    // Grown with room to spare, so that a need that creeps up call by call (a cache one
    // position longer each step) reallocates rarely; the old block goes back first.
    std::size_t want = bytes + bytes / 8 + (std::size_t{1} << 20);
    if (want > kKeptBlockBytes) want = kKeptBlockBytes;
    const std::size_t old = h.bytes;
    h.block.reset();
    h.bytes = 0;
    runtime::kept_release(old);
    if (!reserve(want)) {
      own_ = alloc_floats(n);
      ptr_ = own_.get();
      return;
    }
    h.block = alloc_floats(static_cast<std::int64_t>(want / sizeof(float)));
    h.bytes = want;
  }
  h.busy = true;
  held_ = &h;
  ptr_ = h.block.get();
}

KeptFloats::~KeptFloats() {
  if (held_ != nullptr) held_->busy = false;
}

std::int64_t KeptLists::room(std::span<const std::int64_t> counts) {
  std::int64_t total = 0;
  for (const std::int64_t c : counts) total += rounded(c);
  return total;
}

KeptLists::KeptLists(KeptSlot slot, std::span<const std::int64_t> counts) : block_(slot, room(counts)) {
  lists_.reserve(counts.size());
  float* next = block_.data();
  for (const std::int64_t c : counts) {
    lists_.emplace_back(next, static_cast<std::size_t>(c > 0 ? c : 0));
    next += rounded(c);
  }
}

}  // namespace deruzo::core
