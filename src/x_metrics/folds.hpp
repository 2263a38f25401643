#pragma once
// Cross-validation folds of a metric program: the dealing of n items to k folds with each
// fold's test-then-train index rows (op 36 direct; tasks 37 deal, 38 block members, 39 fold
// positions, 40 rows when expanded), stratified fold assignment from per-class boundaries
// (45) and the int32 -> int64 widening (41). Indices read back from the arena are guarded:
// an order entry outside [0, n) (op 36) or [0, count) (op 45), or a class code whose reads
// leave the caller's arena, is skipped and sets the run flag. Units as in grouping.hpp.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::folds {

// The slots of a program op 36 record (its deal task 37 takes the first four), p0 first:
// `rows` items over k folds; with order >= 0 the items in the order at order are dealt
// first, their fold ids written at fold_ids; then each fold's test-then-train index rows
// (2 * rows int32 words per fold, int64 values) at index_rows and its size at sizes.
struct FoldsSlots {
  std::int32_t rows;
  std::int32_t k;
  std::int32_t fold_ids;
  std::int32_t order;
  std::int32_t index_rows;
  std::int32_t sizes;
};

// The slots of a program op 41 record, p0 first: h int32 words at in widened to int64 at out.
struct WidenSlots {
  std::int32_t in;
  std::int32_t out;
};

// The slots of a program op 45 record, p0 first: for the item at each position of the
// order at order, its class code (codes), its rank within the class (ranks, or its
// position less the class start at class_starts when ranks is -1) against the class's
// k + 1 fold edges at edges; its fold at out.
struct StratifiedSlots {
  std::int32_t codes;
  std::int32_t order;
  std::int32_t class_starts;
  std::int32_t ranks;
  std::int32_t edges;
  std::int32_t k;
  std::int32_t out;
};

// The slots of tasks 38 (block members, which stops at block_rows) and 40 (fold rows), p0
// first: op 36's `rows` items and k folds with their fold ids at fold_ids, in blocks of
// block_rows items, `blocks` per fold; each (fold, block)'s member count (task 38; task 39
// turns them into offsets) at member_counts; task 40 writes op 36's index rows from them
// and the fold sizes at sizes.
struct FoldBlocksSlots {
  std::int32_t rows;
  std::int32_t k;
  std::int32_t fold_ids;
  std::int32_t member_counts;
  std::int32_t blocks;
  std::int32_t block_rows;
  std::int32_t index_rows;
  std::int32_t sizes;
};

// The slots of task 39, p0 first: the member counts of task 38 turned in place into offsets
// per fold (`blocks` per fold), each fold's size at sizes.
struct FoldScanSlots {
  std::int32_t member_counts;
  std::int32_t blocks;
  std::int32_t sizes;
};

// The fold of position i when n items are dealt to k folds (the first n mod k take one more).
std::int64_t deal_fold(std::int64_t n, std::int64_t k, std::int64_t i);

void task_folds(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);        // 36
void task_deal(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);         // 37
void task_block_members(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);// 38
void task_fold_scan(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 39
void task_fold_rows(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 40
void task_widen(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);        // 41
void task_stratified(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 45

}  // namespace deruzo::x_metrics::folds
