/*
 * Checks a metric program, has it planned into task records and runs those in order, handing each
 * op's function from the op table a range of items. Ranges of one task may run in parallel, but
 * the next task starts only after the current one is done and its flag has been looked at. If the
 * plan needs no words beyond the caller's arena, tasks work on it directly; otherwise they work on
 * a larger copy whose leading words are copied back at the end.
 */
#include "x_metrics/host/program.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "x_metrics/common.hpp"
#include "x_metrics/extent.hpp"
#include "x_metrics/op_table.hpp"
#include "x_metrics/plan.hpp"
#include "x_metrics/sort.hpp"

namespace deruzo::x_metrics::host::program {
namespace {

using common::Arena;
using x_metrics::OpRow;
using x_metrics::find_op;

// Items [index * chunk, min((index + 1) * chunk, items)) of one task.
void _range(const Arena& a, const std::int32_t* params, std::int64_t op, std::int64_t items, std::int64_t chunk,
            std::int64_t index) {
  const std::int64_t lo = index * chunk;
  // The chunk size is rounded up, so the last ranges can be empty: 5 items in 4 ranges give chunks
  // of 2, and index 3 would start at 6.
  if (lo >= items) return;
  const std::int64_t hi = std::min(lo + chunk, items);
  const OpRow* row = find_op(op);
  if (row != nullptr && row->unit != nullptr) row->unit(a, params, lo, hi);
}

// Runs the task records in order; stops after a task that set the run flag.
void _run(std::uint32_t* words, std::int64_t caller_len, std::int64_t total, const std::int32_t* tasks,
          std::int64_t n_tasks, std::int64_t threads) {
  // One flag serves all ranges and tasks of the run; the units reach it through the Arena.
  std::atomic<std::int32_t> bad{0};
  for (std::int64_t t = 0; t < n_tasks; ++t) {
    // Word 0 of a record is the op, word 1 its item count, and the op's slots start at word 2.
    const std::int32_t* r = tasks + t * plan::kWords;
    const std::int64_t M = effective_items(r);
    if (M < 1) continue;
    // The caller's length and the total are passed separately, so units can tell the caller's
    // words from scratch. M goes along because a unit sees only its own range, yet some need the
    // whole item count.
    const Arena a{words, caller_len, total, M, &bad};
    const auto [ranges, chunk] = split_of(r[0], M, workers_for(M, threads));
    if (ranges <= 1) {
      _range(a, r + 2, r[0], M, M, 0);
    } else {
      // chunk is a structured binding, which C++17 lambdas can't capture directly; the
      // init-capture makes an ordinary copy.
      core::host_parallelize([&, chunk = chunk](std::int64_t i) { _range(a, r + 2, r[0], M, chunk, i); }, ranges);
    }
    if (bad.load(std::memory_order_relaxed) != 0) {
      throw Refusal("x_metrics: an index read from the arena is out of range");
    }
  }
}

}  // namespace

std::int64_t weight_of(std::int64_t op) {
  const OpRow* row = find_op(op);
  return row != nullptr ? row->weight : 1;
}

std::int64_t effective_items(const std::int32_t* r) {
  // A merge pass record's count is not its number of work items, so that is worked out from the
  // count, the rows and the run length.
  if (r[0] == 20) {
    const auto s = core::slots_of<sort::MergePassSlots>(r + 2);
    return sort::merge_items(r[1], s.rows, s.run);
  }
  return r[1];
}

std::pair<std::int64_t, std::int64_t> split_of(std::int64_t op, std::int64_t M, std::int64_t W) {
  // The saturating product keeps a huge item count from wrapping into a small or negative amount
  // of work.
  const std::int64_t work = core::host_sat_mul(M, weight_of(op));
  const std::int64_t want = work / 16384 + (work % 16384 != 0 ? 1 : 0);
  // For 40000 items of weight 1 and 8 workers, want is 3, so there are 3 ranges of up to 13334
  // items. Small tasks stay in one range.
  const std::int64_t n = std::max<std::int64_t>(1, std::min(W, want));
  return {n, M / n + (M % n != 0 ? 1 : 0)};
}

std::int64_t workers_for(std::int64_t M, std::int64_t threads) {
  // Also covers zero items, so the result is at least 1.
  if (M <= 1) return 1;
  if (threads > 0) return std::min(threads, M);
  return core::host_task_count(M);
}

void check_program_host(const std::int32_t* program, std::int64_t n_records, std::int64_t arena_len) {
  // All ops are vetted before any extent, so an unknown op late in the program is reported ahead
  // of an earlier record that reaches outside the arena.
  for (std::int64_t i = 0; i < n_records; ++i) {
    const std::int64_t op = program[i * plan::kWords];
    if (!plan::is_program_op(op)) throw Refusal("x_metrics: unknown op " + std::to_string(op));
    if (!extent::built(op)) throw Refusal("x_metrics: op " + std::to_string(op) + " is not built yet");
  }
  extent::check_program(program, n_records, arena_len);
}

void run_program_host_ptr(float* arena, std::int64_t arena_len, const std::int32_t* program, std::int64_t n_records,
                          std::int64_t flags, std::int64_t threads) {
  check_program_host(program, n_records, arena_len);
  auto* words = reinterpret_cast<std::uint32_t*>(arena);
  // The program's records serve as the task records here, with no scratch: the total equals the
  // caller's length.
  if ((flags & 1) != 0) {
    _run(words, arena_len, arena_len, program, n_records, 1);
    return;
  }
  const plan::Plan pl = plan::plan_program(program, n_records, arena_len);
  // The plan asked for no scratch, so the copy in and out can be saved.
  if (pl.top == arena_len) {
    _run(words, arena_len, arena_len, pl.code.data(), pl.n_tasks, threads);
    return;
  }
  // A large working arena (the caller's words and the plan's scratch) is faulted onto huge
  // pages, filled and copied back over the cores: on one thread that took longer than the
  // tasks. Its zeros come from calloc's fresh pages rather than a serial fill.
  const std::size_t bytes = static_cast<std::size_t>(pl.top) * 4;
  const bool large = bytes >= core::kLargeBytes;
  const auto copy_words = [large](const std::uint32_t* from, std::int64_t len, std::uint32_t* to) {
    if (len <= 0) return;
    if (large) core::parallel_copy_bytes(from, static_cast<std::size_t>(len) * 4, to);
    else std::memcpy(to, from, static_cast<std::size_t>(len) * 4);
  };
  // Memory from calloc must go back through free; unique_ptr's default delete[] would not match
  // it.
  struct Free {
    void operator()(std::uint32_t* q) const { std::free(q); }
  };
  const std::unique_ptr<std::uint32_t[], Free> work(static_cast<std::uint32_t*>(std::calloc(bytes, 1)));
  if (work == nullptr) throw std::bad_alloc();
  if (large) core::prepare_pages(work.get(), bytes);
  copy_words(words, arena_len, work.get());
  // Copying back in a destructor covers both the normal return and a Refusal thrown by _run, so
  // partial results reach the caller as they do in the in-place runs. It is declared after work
  // and thus destroyed first, while the buffer still exists.
  struct CopyBack {
    std::uint32_t* to;
    const std::uint32_t* from;
    std::int64_t len;
    decltype(copy_words)& copy;
    ~CopyBack() { copy(from, len, to); }
  } back{words, work.get(), arena_len, copy_words};
  _run(work.get(), arena_len, pl.top, pl.code.data(), pl.n_tasks, threads);
}

}  // namespace deruzo::x_metrics::host::program
