#pragma once
// Phased work in one parallel call: a spinning barrier between phases that cannot deadlock
// however few of its tasks the worker pool actually runs at once.
#include <cstdint>
#include <functional>
#include <span>

#include "core/spin_wait.hpp"

namespace deruzo::core {

// Body of one part of one phase; it cannot fail (an internal error aborts) and must not
// wait for another part.
using PhaseFn = std::function<void(std::int64_t phase, std::int64_t part)>;

// Runs body(f, p) once for every phase f in [0, phases) and part p in [0, parts); every part
// of phase f returns before any part of phase f + 1 starts (the writes of one phase are
// visible to the next). One host_parallelize call of `tasks` tasks (at most `parts`), so
// every part runs under the caller's MXCSR. The parts are dealt to the tasks in contiguous
// ranges (task_range), and task t runs its own parts of each phase in order when it gets
// there in time, so a part's data tends to stay in one core's cache across phases. A task
// that has finished its parts takes over parts of tasks that have not started, and, after a
// few microseconds, any part still unclaimed (so a task that the system has paused holds up
// at most the part it is running). Each phase therefore completes with a single running
// task, and no task leaves until the last phase is done. Between phases the tasks wait
// (SpinWait) instead of returning to the pool. One task runs every part inline, in order.
void host_phases(std::int64_t tasks, std::int64_t parts, std::int64_t phases, const PhaseFn& body);

// One part per task.
inline void host_phases(std::int64_t parts, std::int64_t phases, const PhaseFn& body) {
  host_phases(parts, parts, phases, body);
}

// As above with the parts dealt by the caller: task t owns parts [owners[t], owners[t + 1])
// (owners: tasks + 1 bounds, non-decreasing, from 0 to the part count), for owners that
// hold equal shares of the work rather than of the parts. With one phase, a task done with
// its own run takes parts from the fronts of the others' runs at once and leaves once none
// is left (such parts hold no data in any core's cache); with more, the rule above holds.
// Any one task finishes the call.
void host_phases(std::span<const std::int64_t> owners, std::int64_t phases, const PhaseFn& body);

}  // namespace deruzo::core
