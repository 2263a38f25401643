#pragma once
// Curve area fold (program op 46): per problem, the float-float raw sums behind average
// precision (mode 1), the thresholded receiver-operating-characteristic area (mode 2) and
// the plain doubled trapezoid sum (other modes), over chunks of c points folded in chunk
// order. The direct form (task 46, one problem per item) and the expanded form (task 47 per
// chunk, task 48 per problem) cut the same chunks, so both give the same bits.
//
// A point count K above n read from the arena sets the run flag and its problem is skipped;
// a chunk size below 1 folds the problem as one chunk.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_linear/ff.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::par {

using common::Arena;
using x_linear::FF;

// The slots of a program op 46 record, p0 first: h problems of up to `rows` curve points,
// problem q's coordinates at x + q * rows and y + q * rows and its point count at
// counts + q; its ten result words at out + 10 * q under mode `mode`, with the threshold
// word pair (th_hi, th_lo) of mode 2, folded over chunks of `chunk` points.
struct CurveFoldSlots {
  std::int32_t rows;
  std::int32_t x;
  std::int32_t y;
  std::int32_t counts;
  std::int32_t out;
  std::int32_t mode;
  std::int32_t th_hi;
  std::int32_t th_lo;
  std::int32_t chunk;
};

// The slots of task 47, p0 first: op 46's problems (rows, x, y, counts), each cut into
// `chunks` chunks of `chunk` points whose (sum hi, sum lo, count) word triples go to
// chunk_sums; mode and the threshold pair as in op 46.
struct AreaChunkSlots {
  std::int32_t rows;
  std::int32_t x;
  std::int32_t y;
  std::int32_t counts;
  std::int32_t chunk_sums;
  std::int32_t chunks;
  std::int32_t chunk;
  std::int32_t mode;
  std::int32_t th_hi;
  std::int32_t th_lo;
};

// The slots of task 48, p0 first: the chunk sums of task 47 folded per problem in chunk
// order into op 46's ten result words at out + 10 * q.
struct AreaFinishSlots {
  std::int32_t rows;
  std::int32_t x;
  std::int32_t y;
  std::int32_t counts;
  std::int32_t chunk_sums;
  std::int32_t chunks;
  std::int32_t out;
  std::int32_t mode;
};

struct ChunkSum {
  FF sum;
  std::int32_t count;
};

// Words shared by the chunk and finish steps of one problem.
struct Curve {
  std::int64_t n, xa, yb, q, K, mode;
  float th_hi, th_lo;
};

// The sum and count of points [i0, i1) of the problem (i1 <= K).
ChunkSum cf_chunk_unit(const Arena& a, const Curve& c, std::int64_t i0, std::int64_t i1);
// Writes the ten-slot result record of the problem at `out` from its folded total and count.
void _cf_finish(const Arena& a, const Curve& c, FF total, std::int64_t m, std::int64_t out);
// Task 46 over problems [lo, hi): every chunk, folded as produced, then the record.
void curve_fold_unit(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);

void task_chunk(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 47
void task_finish(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 48

}  // namespace deruzo::x_metrics::par
