#pragma once
// Loops over independent items on the span runner: body(begin, end) over [0, items) in
// ranges of core::parallel_split, as many as core::host_span_task_count gives for the
// loop's weight; one range on the calling thread below its threshold.
#include <cstdint>

#include "core/parallel.hpp"

namespace deruzo::core {

// host_span_task_count with its first test inline, so that a small call pays two compares
// and no call (the same count either way).
inline std::int64_t span_tasks(std::int64_t items, std::int64_t weight) {
  return items < 2 || weight < kSpanSplitWeight ? 1 : host_span_task_count(items, weight);
}

template <class Body>
void span_split(std::int64_t items, std::int64_t weight, Body&& body) {
  if (items < 1) return;
  const std::int64_t tasks = span_tasks(items, weight);
  if (tasks == 1) return body(std::int64_t{0}, items);
  parallel_split(items, tasks, body);
}

}  // namespace deruzo::core
