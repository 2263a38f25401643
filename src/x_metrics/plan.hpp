#pragma once
// The metric program planner: program records (16 int32 words: op, count, p0..p13) become
// task records in the same layout, with the working space the tasks need handed out above
// the caller's arena length.
#include <cstdint>
#include <utility>
#include <vector>

#include "core/record_slots.hpp"

namespace deruzo::x_metrics::plan {

inline constexpr int kWords = 16;      // words of one record
inline constexpr std::int64_t kBound = std::int64_t{1} << 31;  // every scratch top stays below

// True for the program ops a program may hold: 0..10, 36, 41, 45, 46, 52..63, 67, 70, 81.
bool is_program_op(std::int64_t op);

struct Plan {
  std::vector<std::int32_t> code;          // task records, kWords each, in execution order
  std::int64_t n_tasks = 0;
  std::int64_t top = 0;                    // arena length the run needs (L when no scratch)
  std::vector<std::int64_t> group_offsets; // the starts slot of each expanded op 0, program order
  std::vector<std::int64_t> group_rows;    // its rows slot

  // Appends a task record: op, count (its low 32 bits), then the task's named slots (0 past
  // them), so the planner writes the names its unit reads.
  template <class Slots>
  Plan& emit(std::int64_t op, std::int64_t count, const Slots& slots) {
    core::put_slots(open(op, count), slots);
    return *this;
  }
  // Appends a record's 16 words unchanged (its direct form).
  Plan& copy(const std::int32_t* record);
  // Plans the merge sort of o problems of m elements (sort key kind 0, 1 or 2) over 6·m·o
  // scratch words; returns the offset of the buffer that holds the result.
  std::int64_t sort(std::int64_t kind, std::int64_t m, std::int64_t o, std::int64_t a, std::int64_t b,
                    std::int64_t c);

 private:
  // Appends a zeroed record holding op and count; returns its slots.
  std::int32_t* open(std::int64_t op, std::int64_t count);
};

// Plans n_records records at `program` over an arena of arena_len words. Refuses (exact
// texts) an op outside the program ops ("x_metrics: unknown op N") and the size faults of
// curve_out, auc_xy and cont_stats; every other failed condition copies the record.
Plan plan_program(const std::int32_t* program, std::int64_t n_records, std::int64_t arena_len);

// The optional thinning and compaction tasks after a curve-point record.
void _plan_keep(Plan& plan, const std::int32_t* record, std::int64_t n, std::int64_t h);
// A two-level reduction of n partial pairs at src into one float64 result at dst.
void _plan_ff(Plan& plan, std::int64_t src, std::int64_t n, std::int64_t dst, std::int64_t kind, std::int64_t extra);

}  // namespace deruzo::x_metrics::plan
