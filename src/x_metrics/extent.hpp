#pragma once
// The caller-arena regions each program record addresses through its words, and the check
// that keeps every record inside the arena before anything is planned or run. A program op
// with a row in the table is built; later families add a row with their task units.
#include <cstdint>
#include <vector>

namespace deruzo::x_metrics::extent {

// Words [at, at + len) of the caller's arena.
struct Region {
  std::int64_t at, len;
};

// True when the program op has a row here (its task units are built).
bool built(std::int64_t op);

// The regions record r (16 words) reads or writes in the mode its words select; nothing
// for count <= 0, absent (negative) arrays or empty sizes. Only for built ops.
void regions(const std::int32_t* r, std::vector<Region>& out);

// Refuses the first record (program order, numbered from 0) with a region outside
// [0, arena_len): "x_metrics: record R (op OP) reaches outside the arena".
void check_program(const std::int32_t* program, std::int64_t n_records, std::int64_t arena_len);

}  // namespace deruzo::x_metrics::extent
