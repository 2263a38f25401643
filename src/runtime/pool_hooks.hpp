#pragma once
// A setting of the worker pool for the tests of its claims.
#include <cstdint>

#include "runtime/runtime.hpp"

namespace deruzo::runtime {

// Sets how long after its submission a range leaves each worker's own task to that worker
// before other threads may take it, in nanoseconds, for the ranges submitted from then on:
// 0 lets any thread take any task at once; a negative delay never lets one be taken, so each
// owned task waits for its own worker (only for ranges whose tasks start no range of their
// own, which would wait forever for a worker that waits on it). Returns the delay before.
DERUZO_RUNTIME_API std::int64_t set_steal_delay_ns(std::int64_t ns);

}  // namespace deruzo::runtime
