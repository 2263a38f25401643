#pragma once
// The one-worker scope of a thread. While a call lives under it, every loop of the system
// runs as with one worker on the calling thread, in task order, whatever the worker count:
// a call whose caller buffers share memory gives the bits of a one-worker run. The depth
// lives in the runtime library, so it holds across every module of the process.
#include <cstdint>

#include "runtime/runtime.hpp"

namespace deruzo::runtime {

// Enter and leave the scope on the calling thread (scopes nest).
DERUZO_RUNTIME_API void one_worker_enter();
DERUZO_RUNTIME_API void one_worker_leave();
// True while the calling thread is inside a scope.
DERUZO_RUNTIME_API bool one_worker_active();

// What a loop sized by the physical core count sizes itself by: the physical core count,
// or 1 inside a one-worker scope.
DERUZO_RUNTIME_API std::int64_t worker_core_count();

}  // namespace deruzo::runtime
