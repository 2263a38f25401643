#include "core/nonfinite_scan.hpp"

#include <bit>
#include <vector>

#include "core/parallel.hpp"

namespace deruzo::core {

std::int64_t first_nonfinite(std::span<const float> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  const auto scan = [&](std::int64_t b, std::int64_t e) -> std::int64_t {
    for (std::int64_t i = b; i < e; ++i)
      if ((std::bit_cast<std::uint32_t>(values[static_cast<std::size_t>(i)]) & 0x7f800000u) == 0x7f800000u) return i;
    return -1;
  };
  const std::int64_t tasks = host_work_task_count(n, 1);
  if (tasks <= 1) return scan(0, n);
  std::vector<std::int64_t> first(static_cast<std::size_t>(tasks), -1);
  host_parallelize(
      [&](std::int64_t t) {
        const auto [b, e] = task_range(t, n, tasks);
        first[static_cast<std::size_t>(t)] = scan(b, e);
      },
      tasks);
  for (const std::int64_t i : first)
    if (i >= 0) return i;
  return -1;
}

}  // namespace deruzo::core
