#include "core/parallel.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "core/mxcsr.hpp"
#include "core/parse_int.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

thread_local std::int64_t task_cap = 0;

struct Shared {
  const TaskFn* task;
  unsigned mxcsr;
};

// Runs one task under the captured control word, keeping the thread's own mode around
// it; status flags raised by the task are dropped with the restore.
void run_task(void* ctx, std::int64_t i) {
  const Shared& s = *static_cast<const Shared*>(ctx);
  const FloatModeScope mode(s.mxcsr);
  (*s.task)(i);
}

}  // namespace

void host_parallelize(const TaskFn& task, std::int64_t n) {
  Shared shared{&task, read_csr()};
  if (n < 1) return;
  if (n == 1) {
    run_task(&shared, 0);
    return;
  }
  if (runtime::one_worker_active()) {
    // The call's buffers share memory: its tasks run here, one after another.
    for (std::int64_t i = 0; i < n; ++i) run_task(&shared, i);
    return;
  }
  runtime::count_pool_tasks(n);
  runtime::CpuContext ctx;
  if (std::string_view(ctx.device_interface()) != "cpu") {
    DERUZO_ABORT("CPU ranges run only on CPU device contexts");
  }
  if (!ctx.enqueue_range(&run_task, &shared, n)) DERUZO_ABORT("enqueueing the host range failed");
  if (!ctx.synchronize()) DERUZO_ABORT("waiting for the host range failed");
}

TaskCap::TaskCap(std::int64_t most) : before_(task_cap) { task_cap = most > 0 ? most : 0; }
TaskCap::~TaskCap() { task_cap = before_; }
std::int64_t TaskCap::most() { return task_cap; }

std::int64_t parse_thread_request(const char* text) {
  std::int64_t v = 0;
  if (text == nullptr || parse_int64(text, v) != IntParse::ok) return 0;
  return v > 0 ? v : 0;  // a negative request (or -0) reads as no request
}

std::int64_t host_predict_threads_requested() {
  if (runtime::one_worker_active()) return 1;
  return parse_thread_request(std::getenv("DERUZO_CPU_THREADS"));
}

std::int64_t host_task_count(std::int64_t items, std::int64_t cap) {
  // One item or one task allowed: one task, without reading the environment (short copies
  // inside tasks ask this many times a call).
  if (items <= 1 || cap <= 1) return 1;
  std::int64_t n = host_predict_threads_requested();
  if (n == 0) n = runtime::worker_core_count();
  if (n < 1) n = 1;
  if (n > items) n = items;
  if (n > cap) n = cap;
  if (task_cap > 0 && n > task_cap) n = task_cap;
  return n < 1 ? 1 : n;
}

std::int64_t host_work_task_count(std::int64_t items, std::int64_t cost) {
  constexpr std::int64_t kUnit = 32768;
  const std::int64_t quotient = host_sat_mul(items, cost) / kUnit;
  if (items < 2 || quotient < 2) return 1;
  const std::int64_t w = std::min(host_task_count(items), quotient);
  const std::int64_t chunk = (items + w - 1) / w;
  return (items + chunk - 1) / chunk;
}

std::int64_t host_span_task_count(std::int64_t items, std::int64_t weight) {
  if (items < 2 || weight < kSpanSplitWeight) return 1;
  return std::min({host_task_count(items), weight / 65536, std::int64_t{1024}});
}

}  // namespace deruzo::core
