#pragma once
// Owned float scratch, uninitialised, 64-byte aligned; large blocks on huge pages.
#include <cstdint>
#include <memory>

namespace deruzo::core {

struct AlignedDelete {
  void operator()(float* p) const;
};
using FloatBuffer = std::unique_ptr<float[], AlignedDelete>;

// `count` floats (at least one slot). Blocks of 2 MiB and more are 2 MiB aligned and
// advised onto huge pages (runtime::alloc_aligned): when many tasks first touch a large
// block at once, 4 KiB page faults cost more than the work. Allocation failure aborts
// (runtime convention).
FloatBuffer alloc_floats(std::int64_t count);
// The same, every float zero.
FloatBuffer alloc_zeroed_floats(std::int64_t count);

}  // namespace deruzo::core
