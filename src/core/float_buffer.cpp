#include "core/float_buffer.hpp"

#include <sys/mman.h>

#include <cstddef>

#include "runtime/runtime.hpp"

namespace deruzo::core {

void AlignedDelete::operator()(float* p) const { runtime::free_aligned(p); }

FloatBuffer alloc_floats(std::int64_t count) {
  const std::size_t bytes = static_cast<std::size_t>(count < 1 ? 1 : count) * sizeof(float);
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  if (bytes >= 8 * kHuge) {
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = runtime::alloc_aligned(rounded, kHuge);
    madvise(p, rounded, MADV_HUGEPAGE);
    return FloatBuffer(static_cast<float*>(p));
  }
  return FloatBuffer(static_cast<float*>(runtime::alloc_aligned(bytes, 64)));
}

}  // namespace deruzo::core
