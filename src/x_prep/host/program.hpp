#pragma once
// The preprocessing interpreter: a program of 64-byte op records (int32 words: op, n,
// p0..p13) run strictly in order over one float32 arena; each op runs its unit for items
// [0, n) on the calling thread or in contiguous chunks on the runtime's threads.
#include <concepts>
#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <utility>

#include "core/op_table.hpp"
#include "core/parallel.hpp"
#include "core/record_slots.hpp"

namespace deruzo::x_prep::host::program {

using std::int32_t;
using std::int64_t;

// The wiring of an op code is one of the forms below (or a struct of its own with a
// stage(n, arena, p)); a wiring may add
//   static std::optional<std::string> check(const int32_t* record)
// to refuse a record in validation. op_table.hpp gives each built code its wiring.

// A unit called as unit(i, arena, p) for every item.
template <void (*Unit)(int64_t, float*, const int32_t*)>
struct ItemOp {
  static constexpr bool whole = false;
  static void run(int64_t i, float* arena, const int32_t* p) { Unit(i, arena, p); }
};

// The same with a range form run_range(begin, end, arena, p) that gives, for items
// begin..end-1 in order, exactly what the unit gives item by item (it only saves the
// per-item decomposition).
template <void (*Unit)(int64_t, float*, const int32_t*), void (*Range)(int64_t, int64_t, float*, const int32_t*)>
struct RangeItemOp : ItemOp<Unit> {
  static void run_range(int64_t begin, int64_t end, float* arena, const int32_t* p) { Range(begin, end, arena, p); }
};

// A unit that ignores the item and does its whole work per call: run once for any
// n >= 1, since repeats would race on the same cells and some units are not idempotent.
template <void (*Unit)(float*, const int32_t*)>
struct WholeOp {
  static constexpr bool whole = true;
  static void run(int64_t, float* arena, const int32_t* p) { Unit(arena, p); }
};

// A handler that takes its sizes from the record and spreads its own work: run once on the
// calling thread whatever n holds.
template <void (*Stage)(float*, const int32_t*)>
struct HandlerOp {
  static constexpr bool whole = true;
  static constexpr bool handler = true;
  static void run(int64_t, float* arena, const int32_t* p) { Stage(arena, p); }
};
template <class Op>
concept IsHandler = Op::handler;

// An op without body: the counting rules still run (empty tasks for items >= 2).
struct NoOp {
  static constexpr bool whole = false;
  static void run(int64_t, float*, const int32_t*) {}
};

// An op wiring with a record check: a message refuses the record in validation.
template <class Op>
concept HasCheck = requires(const int32_t* record) {
  { Op::check(record) } -> std::same_as<std::optional<std::string>>;
};

// How one op of `items` work items is spread: `tasks` contiguous chunks of `chunk`
// items (tasks = 1: inline on the calling thread, in item order).
struct StagePlan {
  int64_t tasks;
  int64_t chunk;
};
// DERUZO_CPU_THREADS (or the physical core count when unset) clamped to [1, min(items, 1024)].
StagePlan stage_plan(int64_t items);

template <class Op>
concept HasRange = requires(int64_t b, float* a, const int32_t* p) { Op::run_range(b, b, a, p); };

// Items [begin, end) in order on the calling thread.
template <class Op>
void run_items(int64_t begin, int64_t end, float* arena, const int32_t* p) {
  if constexpr (HasRange<Op>)
    Op::run_range(begin, end, arena, p);
  else
    for (int64_t i = begin; i < end; ++i) Op::run(i, arena, p);
}

// Runs the items of one op under the caller's floating-point mode and returns when all
// have finished. Op supplies run(i, arena, p) and `whole` (and may supply run_range).
template <class Op>
void run_stage(int64_t n, float* arena, const int32_t* p) {
  if constexpr (IsHandler<Op>) {
    Op::run(0, arena, p);
    return;
  }
  int64_t items = n;
  if constexpr (Op::whole) items = n >= 1 ? 1 : 0;
  if (items < 1) return;
  if (items == 1) {
    Op::run(0, arena, p);
    return;
  }
  const StagePlan plan = stage_plan(items);
  if (plan.tasks < 2) {
    run_items<Op>(0, items, arena, p);
    return;
  }
  core::host_parallelize(
      [&](int64_t c) {
        const int64_t begin = c * plan.chunk;
        const int64_t end = plan.chunk < items - begin ? begin + plan.chunk : items;
        if (begin < end) run_items<Op>(begin, end, arena, p);
      },
      plan.tasks);
}

// An op with two forms: a per-cell Unit over n items, or a Host kernel over the items that
// Rule(n, p) gives when it is not negative (one row or column each). The choice is made
// once per record and holds for the inline and the parallel path alike. HostOp runs the
// host items: ItemOp<Host>, or a RangeItemOp of Host whose ranges give Host's bits.
template <void (*Unit)(int64_t, float*, const int32_t*), void (*Host)(int64_t, float*, const int32_t*),
          int64_t (*Rule)(int64_t, const int32_t*), class HostOp = ItemOp<Host>>
struct GroupedOp {
  static constexpr bool whole = false;
  static void run(int64_t i, float* arena, const int32_t* p) { Unit(i, arena, p); }
  static void stage(int64_t n, float* arena, const int32_t* p) {
    const int64_t groups = Rule(n, p);
    if (groups >= 0)
      run_stage<HostOp>(groups, arena, p);
    else
      run_stage<ItemOp<Unit>>(n, arena, p);
  }
};

// An op whose n items are columns taken Width at a time by Group(b, w, arena, p) (columns
// [b, b + w)), so one pass over a row-major matrix serves a whole group; Unit is the
// one-column form. The split is the same for the inline and the parallel path.
template <void (*Unit)(int64_t, float*, const int32_t*), void (*Group)(int64_t, int64_t, float*, const int32_t*),
          int64_t Width>
struct ColumnGroupOp {
  static constexpr bool whole = false;
  static void run(int64_t i, float* arena, const int32_t* p) { Unit(i, arena, p); }
  static void stage(int64_t n, float* arena, const int32_t* p) {
    if (n < 1) return;
    const int64_t groups = (n + Width - 1) / Width;
    const auto span = [&](int64_t g0, int64_t g1) {
      for (int64_t g = g0; g < g1; ++g) Group(g * Width, n - g * Width < Width ? n - g * Width : Width, arena, p);
    };
    const StagePlan plan = stage_plan(groups);
    if (plan.tasks < 2) {
      span(0, groups);
      return;
    }
    core::host_parallelize(
        [&](int64_t c) {
          const int64_t begin = c * plan.chunk;
          const int64_t end = plan.chunk < groups - begin ? begin + plan.chunk : groups;
          if (begin < end) span(begin, end);
        },
        plan.tasks);
  }
};

template <class Op>
concept HasStage = requires(int64_t n, float* a, const int32_t* p) { Op::stage(n, a, p); };

// Codes 0..176, 200..213 and 230..270.
constexpr bool valid_code(int64_t code) {
  return (code >= 0 && code <= 176) || (code >= 200 && code <= 213) || (code >= 230 && code <= 270);
}

// Runs one record: n items over the arena, p = the record's slots p0..p13.
using Handler = void (*)(int64_t n, float* arena, const int32_t* p);
// Refuses a whole record (words op, n, p0..p13) in validation, or returns nothing.
using Check = std::optional<std::string> (*)(const int32_t* record);

// One row of the op table (op_table.hpp): a built code, its name, its unit and its checks.
struct OpRow {
  int32_t code;
  std::string_view name;
  Handler unit;
  Check checks;
};

template <std::size_t N>
constexpr bool every_code_valid(const OpRow (&rows)[N]) {
  for (const OpRow& r : rows)
    if (!valid_code(r.code)) return false;
  return true;
}

// The row of a code or of a name, or null.
const OpRow* find_op(int64_t code);
const OpRow* find_op(std::string_view name);

// Validates every record (the first failure is refused: an unknown code with
// "x_prep: unknown op <code>", a valid code whose unit is not built with "x_prep: op
// <code> is not built yet", or a record check's text), then runs the records in order.
// Nothing is written when it refuses. arena_len is not used.
void run_program_host_ptr(float* arena, int64_t arena_len, const int32_t* prog, int64_t n_ops);

// The refusal run_program_host_ptr would raise, or nothing.
std::optional<std::string> validate_program(const int32_t* prog, int64_t n_ops);

}  // namespace deruzo::x_prep::host::program
