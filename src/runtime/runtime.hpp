#pragma once
// Our small compute runtime: aligned allocation, the physical core count, a
// process-wide store of named globals, and a CPU device context that runs a range
// of host tasks on a persistent worker pool and lets the caller wait for it.
// It is one shared library per process, so every module sees the same store and pool.
#include <cstddef>
#include <cstdint>
#include <string_view>

#define DERUZO_RUNTIME_API __attribute__((visibility("default")))

namespace deruzo::runtime {

// Prints "ABORT: <file>:<line>: <message>" to standard output, flushes, and traps.
[[noreturn]] DERUZO_RUNTIME_API void abort_at(const char* file, int line, std::string_view message);

// `bytes` bytes aligned to `align` (a power of two); never null: failure aborts with
// "alloc failed: returned a null pointer". Zero bytes gives a valid unique block. Blocks of
// 2 MiB and more are 2 MiB aligned and advised onto huge pages, each a mapping of its own
// that free_aligned gives back to the system, where a heap would keep it.
DERUZO_RUNTIME_API void* alloc_aligned(std::size_t bytes, std::size_t align);
DERUZO_RUNTIME_API void free_aligned(void* p);

// Physical cores (distinct core/package pairs of the online CPUs we may run on),
// not logical CPUs; at least 1. Read once.
DERUZO_RUNTIME_API std::int64_t physical_core_count();

// Get-or-create the global named `name`. `create(arg)` runs once per process under the
// store's lock; `release(object)` runs at process exit, in reverse order of creation.
DERUZO_RUNTIME_API void* named_global(const char* name, void* (*create)(void* arg), void* arg,
                                      void (*release)(void* object));

// True once the CPU device (the worker pool) has been created in this process.
DERUZO_RUNTIME_API bool cpu_device_current();
// Get-or-create the process-wide "Runtime" global, which owns the CPU device.
DERUZO_RUNTIME_API void ensure_runtime();

// The kernel's thread ids of the pool's first min(most, workers) workers, which run tasks
// 1, 2, ... of each range that the calling thread does not take itself, into out (0 for a
// worker not started yet; the pool is made if there is none); how many were written. None
// in a child made by fork().
DERUZO_RUNTIME_API std::int64_t cpu_worker_thread_ids(std::int64_t* out, std::int64_t most);

using HostFn = void (*)(void* ctx, std::int64_t index);

// A device context of kind "cpu". enqueue_range hands `n` host tasks to the pool; the
// thread that synchronises runs pending tasks of the range itself while it waits, so a
// range enqueued from inside a task, or from many threads at once, always completes.
class DERUZO_RUNTIME_API CpuContext {
 public:
  CpuContext();
  ~CpuContext();
  CpuContext(const CpuContext&) = delete;
  CpuContext& operator=(const CpuContext&) = delete;
  const char* device_interface() const { return "cpu"; }
  // Returns false when a range is already pending on this context.
  bool enqueue_range(HostFn fn, void* ctx, std::int64_t n);
  // Blocks until every task of the pending range has returned; true on success.
  bool synchronize();

 private:
  void* pending_ = nullptr;  // the range in flight (a record owned by the pool)
};

}  // namespace deruzo::runtime

namespace deruzo {
// Typed get-or-create of a named global: a default-constructed T owned by the store.
template <class T>
T& named_global(const char* name) {
  void* p = runtime::named_global(
      name, [](void*) -> void* { return new T(); }, nullptr,
      [](void* object) { delete static_cast<T*>(object); });
  return *static_cast<T*>(p);
}
}  // namespace deruzo

#define DERUZO_ABORT(message) ::deruzo::runtime::abort_at(__FILE__, __LINE__, (message))
