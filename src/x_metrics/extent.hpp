#pragma once
// The caller-arena regions each program record addresses through its words, and the check
// that keeps every record inside the arena before anything is planned or run. A program op
// whose row in the op table (op_table.hpp) has its checks is built.
#include <cstdint>
#include <vector>

namespace deruzo::x_metrics::extent {

// Words [at, at + len) of the caller's arena.
struct Region {
  std::int64_t at, len;
};

// The regions of one record of a program op, from its slots p0..p13 and count h (>= 1).
using Rows = void (*)(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);

// The rows of program ops 0..10.
void group_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void group_sums_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void pair_codes_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void error_terms_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void argsort_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void percentile_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void colmax_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void row_terms_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void centroid_dist_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);
void permutation_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out);

// True when the program op has a row here (its task units are built).
bool built(std::int64_t op);

// The regions record r (16 words) reads or writes in the mode its words select; nothing
// for count <= 0, absent (negative) arrays or empty sizes. Only for built ops.
void regions(const std::int32_t* r, std::vector<Region>& out);

// Refuses the first record (program order, numbered from 0) with a region outside
// [0, arena_len): "x_metrics: record R (op OP) reaches outside the arena".
void check_program(const std::int32_t* program, std::int64_t n_records, std::int64_t arena_len);

}  // namespace deruzo::x_metrics::extent
