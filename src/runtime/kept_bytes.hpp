#pragma once
// The one count of the storage that threads keep between calls (core::KeptFloats and the
// GEMM engine's blocks under it), for the whole process: every module links its own copy of
// the keeping code, so the count and the cap live here, once.
#include <cstddef>

#include "runtime/runtime.hpp"

namespace deruzo::runtime {

// The most bytes kept at once by all threads of all modules: 1 GiB, or less when
// DERUZO_KEPT_MIB (a base-10 count of MiB, read once) asks for less.
DERUZO_RUNTIME_API std::size_t kept_cap_bytes();
// Adds `bytes` to the count when the sum stays within the cap; false (nothing added) else.
DERUZO_RUNTIME_API bool kept_reserve(std::size_t bytes);
// Takes `bytes` that were reserved back off the count.
DERUZO_RUNTIME_API void kept_release(std::size_t bytes);
// Bytes kept now.
DERUZO_RUNTIME_API std::size_t kept_total_bytes();

}  // namespace deruzo::runtime
