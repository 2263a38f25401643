#pragma once
// Phased work in one parallel call: a spinning barrier between phases that cannot deadlock
// however few of its tasks the worker pool actually runs at once.
#include <cstdint>
#include <functional>

namespace deruzo::core {

// Body of one part of one phase; it cannot fail (an internal error aborts) and must not
// wait for another part.
using PhaseFn = std::function<void(std::int64_t phase, std::int64_t part)>;

// Runs body(f, p) once for every phase f in [0, phases) and part p in [0, parts); every part
// of phase f returns before any part of phase f + 1 starts (the writes of one phase are
// visible to the next). One host_parallelize call of `parts` tasks, so every part runs
// under the caller's MXCSR. Task t runs part t of each phase when it gets there in time, so
// a part's data tends to stay in one core's cache across phases; a task that has finished
// its part takes over parts whose task has not started, and, after a few microseconds, any
// part still unclaimed. Each phase therefore completes with a single running task, and no
// task leaves until the last phase is done. Between phases the tasks spin (yielding the
// core after a while) instead of returning to the pool. parts == 1 runs inline, in order.
void host_phases(std::int64_t parts, std::int64_t phases, const PhaseFn& body);

}  // namespace deruzo::core
