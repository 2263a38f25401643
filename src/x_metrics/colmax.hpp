#pragma once
// Column maxima of program op 6: m starts at row 0 and takes a later row only when it is
// strictly greater (a NaN in row 0 wins, later NaNs never do; the lowest of equal rows is
// kept). Direct form one column per item; expanded form 512-row block records, then a
// fold per column. Both give the same bits. Units as in grouping.hpp.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::colmax {

// The slots of a program op 6 record, p0 first: h columns (the record's count) of the
// rows × h matrix at x with row stride `stride`, their maxima at out.
struct ColmaxSlots {
  std::int32_t x;
  std::int32_t rows;
  std::int32_t stride;
  std::int32_t out;
};

// The slots of task 29, p0 first: the column maxima of 512-row blocks (`block_rows` rows,
// `blocks` per column) of op 6's matrix, each a (maximum, valid) word pair at block_max.
struct BlockMaxSlots {
  std::int32_t x;
  std::int32_t rows;
  std::int32_t stride;
  std::int32_t block_max;
  std::int32_t blocks;
  std::int32_t block_rows;
};

// The slots of task 30, p0 first: the block maxima of task 29 folded into out, column i
// starting from row 0 at x + i; stride is op 6's (unread).
struct FoldMaxSlots {
  std::int32_t x;
  std::int32_t stride;
  std::int32_t block_max;
  std::int32_t blocks;
  std::int32_t out;
};

void task_colmax(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);        // 6
void task_block_max(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 29
void task_fold_max(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);      // 30

}  // namespace deruzo::x_metrics::colmax
