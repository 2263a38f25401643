/*
 * Looks up op codes, plans how items split into chunks, and validates and runs programs through
 * one table indexed by code.
 */
#include "x_prep/host/program.hpp"

#include <array>
#include <string>

#include "common/refusal.hpp"
#include "x_prep/host/op_table.hpp"

namespace deruzo::x_prep::host::program {

namespace {

constexpr int kCodes = 271;

// The table indexed by code: validation and the run look a code up once per record.
constexpr auto kByCode = core::rows_by_code<kCodes>(kOps);

}  // namespace

const OpRow* find_op(int64_t code) { return code >= 0 && code < kCodes ? kByCode[code] : nullptr; }

const OpRow* find_op(std::string_view name) { return core::find_by_name<OpRow>(kOps, name); }

StagePlan stage_plan(int64_t items) {
  if (items < 2) return {1, items < 1 ? 0 : items};
  const int64_t tasks = core::host_task_count(items, 1024);
  // Rounds up so the chunks cover every item: 5 items over 4 tasks give chunks of 2, and the
  // fourth, starting at 6, is empty.
  return {tasks, items / tasks + (items % tasks != 0 ? 1 : 0)};
}

std::optional<std::string> validate_program(const int32_t* prog, int64_t n_ops) {
  for (int64_t k = 0; k < n_ops; ++k) {
    const int32_t* rec = prog + 16 * k;
    const int32_t code = rec[0];
    // Must precede the table lookup, since it keeps negative and too large codes from indexing
    // outside kByCode.
    if (!valid_code(code)) return "x_prep: unknown op " + std::to_string(code);
    const OpRow* op = kByCode[code];
    if (!op) return "x_prep: op " + std::to_string(code) + " is not built yet";
    if (op->checks)
      if (auto refusal = op->checks(rec)) return refusal;
  }
  return std::nullopt;
}

void run_program_host_ptr(float* arena, int64_t /*arena_len*/, const int32_t* prog, int64_t n_ops) {
  // Checks the whole program before any record writes; the loop below relies on it to dereference
  // rows without a null test.
  if (auto refusal = validate_program(prog, n_ops)) throw Refusal(*refusal);
  for (int64_t k = 0; k < n_ops; ++k) {
    const int32_t* rec = prog + 16 * k;
    kByCode[rec[0]]->unit(int64_t{rec[1]}, arena, rec + 2);
  }
}

}  // namespace deruzo::x_prep::host::program
