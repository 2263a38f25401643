/*
 * Cuts a loop of independent items into contiguous ranges and runs them inline or as parallel
 * tasks, depending on the estimated work. The per-item form wraps its body in a range loop and
 * goes through the same path. Bodies may run at the same time, so they must not share mutable
 * state.
 */
#include "cluster/host/host_cells.hpp"

#include <algorithm>

#include "core/parallel.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::cluster::host {

namespace {
constexpr std::int64_t kParallelWork = std::int64_t{1} << 23;
}  // namespace

void host_cells(const ChunkFn& chunk, std::int64_t n, std::int64_t work) {
  if (n <= 0) return;
  const std::int64_t w = std::max<std::int64_t>(work, 1);
  // Saturating n * w: the estimate only sizes the chunking.
  const std::int64_t total = n > INT64_MAX / w ? INT64_MAX : n * w;
  const std::int64_t t0 = std::min(total / 32768, n);
  std::int64_t t = 1;
  if (t0 >= 2) {
    // A request of 0 means no explicit count, so the worker core count stands in.
    std::int64_t requested = core::host_predict_threads_requested();
    if (requested == 0) requested = runtime::worker_core_count();
    t = std::min(std::max<std::int64_t>(requested, 1), t0);
  }
  // Below a few milliseconds of work, waking the pool costs more than it saves.
  if (t < 2 || total < kParallelWork) {
    chunk(0, n);
    return;
  }
  const std::int64_t m = std::min<std::int64_t>(t, 1024);
  const std::int64_t c = (n + m - 1) / m;
  // Recounted because rounding c up can leave fewer chunks than m: 10 items with m = 6 give c = 2
  // and 5 chunks, not an empty sixth.
  const std::int64_t chunks = (n + c - 1) / c;
  core::host_parallelize(
      [&](std::int64_t q) {
        const std::int64_t b = q * c;
        chunk(b, std::min(b + c, n));
      },
      chunks);
}

void host_cells(const std::function<void(std::int64_t)>& body, std::int64_t count, std::int64_t work_per_item) {
  host_cells(
      ChunkFn([&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i) body(i);
      }),
      count, work_per_item);
}

}  // namespace deruzo::cluster::host
