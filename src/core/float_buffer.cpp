/*
 * Allocates 64-byte aligned float blocks from the runtime and ties them to a deleter that returns
 * them to the same allocator.
 */
#include "core/float_buffer.hpp"

#include <algorithm>
#include <cstddef>

#include "runtime/runtime.hpp"

namespace deruzo::core {

void AlignedDelete::operator()(float* p) const { runtime::free_aligned(p); }

FloatBuffer alloc_floats(std::int64_t count) {
  // The runtime puts large blocks on huge pages.
  const std::size_t bytes = static_cast<std::size_t>(count < 1 ? 1 : count) * sizeof(float);
  return FloatBuffer(static_cast<float*>(runtime::alloc_aligned(bytes, 64)));
}

FloatBuffer alloc_zeroed_floats(std::int64_t count) {
  FloatBuffer b = alloc_floats(count);
  // Uses the same clamp as the allocation, so the single slot behind a count below 1 is zeroed
  // too.
  std::fill(b.get(), b.get() + (count < 1 ? 1 : count), 0.0f);
  return b;
}

}  // namespace deruzo::core
