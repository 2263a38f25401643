#pragma once
// A chunked loop over independent items: body(0) .. body(count - 1), each item writing only
// its own results, so the outcome never depends on the chunking.
#include <cstdint>
#include <functional>

namespace deruzo::cluster::host {

// tasks = floor(count * max(work_per_item, 1) / 32768), at most count. Fewer than two tasks,
// or a worker count (DERUZO_CPU_THREADS, else the physical cores) of 1, run every item in
// order on the calling thread; otherwise chunks of ceil(count / min(workers, tasks, 1024))
// items run as parallel tasks.
void host_cells(const std::function<void(std::int64_t)>& body, std::int64_t count, std::int64_t work_per_item);

}  // namespace deruzo::cluster::host
