#include "core/parallel.hpp"

#include <immintrin.h>

#include <cstdlib>
#include <limits>

#include "runtime/runtime.hpp"

namespace deruzo::core {
namespace {

struct Shared {
  const TaskFn* task;
  unsigned mxcsr;
};

// Runs one task under the captured control word, keeping the thread's own mode around
// it; status flags raised by the task are dropped with the restore.
void run_task(void* ctx, std::int64_t i) {
  const Shared& s = *static_cast<const Shared*>(ctx);
  const unsigned own = _mm_getcsr();
  _mm_setcsr(s.mxcsr);
  (*s.task)(i);
  _mm_setcsr(own);
}

bool is_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 28 && c <= 30); }

}  // namespace

void host_parallelize(const TaskFn& task, std::int64_t n) {
  Shared shared{&task, _mm_getcsr()};
  if (n < 1) return;
  if (n == 1) {
    run_task(&shared, 0);
    return;
  }
  runtime::CpuContext ctx;
  if (std::string_view(ctx.device_interface()) != "cpu") {
    DERUZO_ABORT("CPU ranges run only on CPU device contexts");
  }
  if (!ctx.enqueue_range(&run_task, &shared, n)) DERUZO_ABORT("enqueueing the host range failed");
  if (!ctx.synchronize()) DERUZO_ABORT("waiting for the host range failed");
}

std::int64_t parse_thread_request(const char* text) {
  if (text == nullptr) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p && is_space(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Accumulate as a negative number so that the most negative value still fits.
  std::int64_t acc = 0;
  int digits = 0;
  bool last_was_digit = false;
  for (; *p && !is_space(*p); ++p) {
    if (*p >= '0' && *p <= '9') {
      const int d = *p - '0';
      if (acc < (std::numeric_limits<std::int64_t>::min() + d) / 10) return 0;
      acc = acc * 10 - d;
      ++digits;
      last_was_digit = true;
    } else if (*p == '_') {
      if (!last_was_digit) return 0;
      last_was_digit = false;
    } else {
      return 0;
    }
  }
  if (digits == 0 || !last_was_digit) return 0;
  while (*p && is_space(*p)) ++p;
  if (*p) return 0;
  if (negative) return 0;  // a negative request (or -0) reads as no request
  if (acc == std::numeric_limits<std::int64_t>::min()) return 0;  // 2^63 does not fit
  return -acc;
}

std::int64_t host_predict_threads_requested() {
  return parse_thread_request(std::getenv("DERUZO_CPU_THREADS"));
}

std::int64_t host_task_count(std::int64_t items, std::int64_t cap) {
  std::int64_t n = host_predict_threads_requested();
  if (n == 0) n = runtime::physical_core_count();
  if (n < 1) n = 1;
  if (n > items) n = items;
  if (n > cap) n = cap;
  return n < 1 ? 1 : n;
}

}  // namespace deruzo::core
