#include "cluster/host/host_cells.hpp"

#include <algorithm>

#include "core/parallel.hpp"

namespace deruzo::cluster::host {

void host_cells(const std::function<void(std::int64_t)>& body, std::int64_t count, std::int64_t work_per_item) {
  if (count < 1) return;
  const std::int64_t work = std::max<std::int64_t>(work_per_item, 1);
  const std::int64_t tasks = count > (std::int64_t{1} << 62) / work ? count : std::min(count, count * work / 32768);
  const std::int64_t n = tasks < 2 ? 1 : core::host_task_count(tasks);
  if (n == 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i);
    return;
  }
  core::host_parallelize(
      [&](std::int64_t t) {
        const auto [b, e] = core::task_range(t, count, n);
        for (std::int64_t i = b; i < e; ++i) body(i);
      },
      n);
}

}  // namespace deruzo::cluster::host
