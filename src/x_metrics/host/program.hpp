#pragma once
// The metric program runner: checks a program, plans it, and runs its task records one
// after another, each spread over worker ranges.
#include <cstdint>
#include <utility>

namespace deruzo::x_metrics::host::program {

// Work weight of one item of a task op (sizes the parallel split); 1 when not listed.
std::int64_t weight_of(std::int64_t op);

// Effective item count of a task record: its count, except task op 20 (merge pass), whose
// items are (problem, run pair, 4096-output chunk) triples.
std::int64_t effective_items(const std::int32_t* record);

// The split of M effective items of task op `op` over W workers: (ranges, chunk).
// ranges = min(W, ceil(M * weight / 16384)) (at least 1), chunk = ceil(M / ranges).
std::pair<std::int64_t, std::int64_t> split_of(std::int64_t op, std::int64_t M, std::int64_t W);

// Worker count of a task of M effective items: 1 when M == 1 (the configuration is not
// read), min(threads, M) when threads > 0, else core::host_task_count(M).
std::int64_t workers_for(std::int64_t M, std::int64_t threads);

// Runs a program of n_records records (16 int32 words each) over the caller's arena of
// arena_len float32 words. Refuses, before anything runs (the arena untouched): an op that
// is no program op ("x_metrics: unknown op N") or one whose task units are not built
// ("x_metrics: op N is not built yet"), the first in program order; a record reaching
// outside the arena ("x_metrics: record R (op N) reaches outside the arena"); the
// planner's refusals. After the run, an index read from the arena that pointed outside it
// raises "x_metrics: an index read from the arena is out of range" (the tasks after the
// one that met it are skipped; partial results may remain).
// flags bit 0: run the records as they are, unplanned, on the caller's arena with one
// worker. threads > 0: every task uses min(threads, M) workers.
void run_program_host_ptr(float* arena, std::int64_t arena_len, const std::int32_t* program, std::int64_t n_records,
                          std::int64_t flags, std::int64_t threads);

// The refusals run_program_host_ptr makes before anything runs (unknown and unbuilt ops,
// then records reaching outside the arena), reading the records in program order.
void check_program_host(const std::int32_t* program, std::int64_t n_records, std::int64_t arena_len);

}  // namespace deruzo::x_metrics::host::program
