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

// Counts for the tests, process-wide: a range of `n` tasks handed to the worker pool.
DERUZO_RUNTIME_API void count_pool_tasks(std::int64_t n);

// While one lives on a thread, the ranges that thread hands to the pool count as block tasks
// as well: the first touch of a large block and the pieces of a parallel byte copy (a copy
// of a caller's array, a result stored back), which any call may take around its loops, so
// that the tests can tell a loop's own tasks from them.
class DERUZO_RUNTIME_API BlockTasks {
 public:
  BlockTasks();
  ~BlockTasks();
  BlockTasks(const BlockTasks&) = delete;
  BlockTasks& operator=(const BlockTasks&) = delete;
};

}  // namespace deruzo::runtime

// Read by the tests through the shared library (ctypes): tasks of ranges that ran on the
// worker pool, those of them that were block tasks, and outermost one-worker scopes
// entered, since the process started.
extern "C" DERUZO_RUNTIME_API std::int64_t deruzo_runtime_pool_tasks();
extern "C" DERUZO_RUNTIME_API std::int64_t deruzo_runtime_block_tasks();
extern "C" DERUZO_RUNTIME_API std::int64_t deruzo_runtime_scopes_entered();
