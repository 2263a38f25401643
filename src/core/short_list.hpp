#pragma once
// A call's short list of indices on the stack, a long one on the heap: a call that takes a few
// microseconds should not pay an allocation for the usual task and piece counts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::core {

// n values (uninitialised when on the stack), on the stack when n <= kOnStack; `v` views them.
template <std::size_t kOnStack>
struct ShortList {
  std::array<std::int64_t, kOnStack> on_stack;
  std::vector<std::int64_t> on_heap;
  std::span<std::int64_t> v;
  explicit ShortList(std::int64_t n)
      : on_heap(static_cast<std::size_t>(n) > kOnStack ? static_cast<std::size_t>(n) : 0),
        v(static_cast<std::size_t>(n) > kOnStack ? on_heap.data() : on_stack.data(), static_cast<std::size_t>(n)) {}
  ShortList(const ShortList&) = delete;
  ShortList& operator=(const ShortList&) = delete;
};

}  // namespace deruzo::core
