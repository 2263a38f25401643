#pragma once
// Settings and looks into the worker pool for the tests of its claims and wakes.
#include <cstdint>

#include "runtime/runtime.hpp"

namespace deruzo::runtime {

// Sets how long after its submission a range leaves each worker's own task to that worker
// before other threads may take it, in nanoseconds, for the ranges submitted from then on:
// 0 lets any thread take any task at once; a negative delay never lets one be taken, so each
// owned task waits for its own worker (only for ranges whose tasks start no range of their
// own, which would wait forever for a worker that waits on it). Returns the delay before.
DERUZO_RUNTIME_API std::int64_t set_steal_delay_ns(std::int64_t ns);

// Calls hook(arg) in each submission that finds some of the workers it calls on asleep and
// some awake, on the submitting thread between that look and its marks of the sleepers that
// the awake are to wake; a null hook calls none.
DERUZO_RUNTIME_API void set_submit_hook(void (*hook)(void*), void* arg);

// True while worker t (the one that runs task t + 1 of each range) counts itself asleep.
DERUZO_RUNTIME_API bool worker_asleep(std::int64_t t);

}  // namespace deruzo::runtime
