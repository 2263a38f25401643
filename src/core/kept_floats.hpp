#pragma once
// Float storage that a thread keeps from one call to the next, so a call that needs the
// same room again takes no page faults and frees nothing. Each thread holds one block per
// slot; a handle takes the block of its slot while it lives. Two calls never share a block:
// a slot already taken on this thread (a nested use), or a request over the caps, gets a
// block of the handle's own, freed with it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/float_buffer.hpp"

namespace deruzo::core {

// The uses that can be live on one thread at once: a call's own working lists, the weight
// range a task is multiplying, a task's scratch, and the packed operands of a product; then
// the GEMM engine's own, which any of those may be live around: its packed A and packed B,
// a tile task's partials, and a right operand packed for the calling thread.
enum class KeptSlot : int {
  Call = 0,
  Range,
  Task,
  Operands,
  EngineA,
  EngineB,
  EnginePartials,
  EnginePanels,
  Count
};

// The caps: a block is kept up to kKeptBlockBytes, and all blocks of all slots, threads and
// modules of the process together up to runtime::kept_cap_bytes() (1 GiB, which
// DERUZO_KEPT_MIB can lower).
inline constexpr std::size_t kKeptBlockBytes = std::size_t{256} << 20;

class KeptFloats {
 public:
  // Room for `count` floats (count <= 0: one); the contents are unspecified.
  KeptFloats(KeptSlot slot, std::int64_t count);
  ~KeptFloats();
  KeptFloats(const KeptFloats&) = delete;
  KeptFloats& operator=(const KeptFloats&) = delete;

  float* data() const { return ptr_; }
  // True when the block is one the thread keeps (false: a block of the handle's own).
  bool kept() const { return held_ != nullptr; }

  struct Held;

 private:
  Held* held_ = nullptr;
  FloatBuffer own_;
  float* ptr_ = nullptr;
};

// Consecutive lists of the given lengths in one kept block, each starting on a 64-byte line.
class KeptLists {
 public:
  KeptLists(KeptSlot slot, std::span<const std::int64_t> counts);
  // List i (counts[i] values; a count <= 0 gives an empty list).
  std::span<float> operator[](std::size_t i) const { return lists_[i]; }

 private:
  static std::int64_t room(std::span<const std::int64_t> counts);
  KeptFloats block_;
  std::vector<std::span<float>> lists_;
};

// Named lists in one kept block, laid out in member order. Named is a struct of
// std::span<float> members only. Its members and their counts come from one table, so that
// a list is one line and the two orders cannot part: with LISTS(X) calling X(name, count)
// once per list,
//   struct Lists { LISTS(DERUZO_KEPT_LIST) };
//   const std::int64_t counts[] = {LISTS(DERUZO_KEPT_COUNT)};
//   const core::KeptNamed<Lists> kept(slot, counts);
#define DERUZO_KEPT_LIST(name, ...) std::span<float> name;
#define DERUZO_KEPT_COUNT(name, count) (count),

template <class Named>
class KeptNamed {
  static_assert(std::is_aggregate_v<Named> && sizeof(Named) % sizeof(std::span<float>) == 0);

 public:
  static constexpr std::size_t kLists = sizeof(Named) / sizeof(std::span<float>);
  KeptNamed(KeptSlot slot, const std::int64_t (&counts)[kLists])
      : block_(slot, counts), lists_(named(std::make_index_sequence<kLists>{})) {}
  const Named& lists() const { return lists_; }

 private:
  template <std::size_t... I>
  Named named(std::index_sequence<I...>) const {
    return Named{block_[I]...};
  }
  KeptLists block_;
  Named lists_;
};

// Room for `count` values of a trivial type (indices, records) in a kept block, under the
// same caps as the floats (count <= 0: none); the contents are unspecified.
template <class T>
class KeptValues {
  static_assert(std::is_trivial_v<T> && alignof(T) <= 64, "kept blocks hold trivial values on 64-byte lines");

 public:
  KeptValues(KeptSlot slot, std::int64_t count)
      : block_(slot, (std::max<std::int64_t>(count, 0) * std::int64_t{sizeof(T)} + 3) / 4),
        count_(static_cast<std::size_t>(std::max<std::int64_t>(count, 0))) {
    // The block's floats end and the values begin (trivial: no code runs).
    std::uninitialized_default_construct_n(data(), count_);
  }
  T* data() const { return reinterpret_cast<T*>(block_.data()); }
  std::size_t size() const { return count_; }
  bool kept() const { return block_.kept(); }
  T& operator[](std::size_t i) const { return data()[i]; }

 private:
  KeptFloats block_;
  std::size_t count_;
};

}  // namespace deruzo::core
