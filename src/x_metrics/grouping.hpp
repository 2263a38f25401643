#pragma once
// Task units of program ops 0 to 3: grouping rows by an int32 class code (a stable
// counting sort, direct or chunked), grouped column sums by the pairwise accumulator
// (direct or as block sums, merges and a fold), class-pair codes and regression error
// terms. Each unit handles items [lo, hi) of one task; `p` points at the record's p0.
// Bucket starts and permutation entries read back from the arena are checked where they
// form an address: an entry outside the caller's arena skips that element and sets the
// run flag.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::grouping {

using common::Arena;

// The slots of a program op 0 record, p0 first: the int32 class codes of `rows` rows at
// codes, grouped over classes [0, k) into k + 1 bucket starts at starts and the rows'
// permutation at perm.
struct GroupSlots {
  std::int32_t codes;
  std::int32_t rows;
  std::int32_t k;
  std::int32_t starts;
  std::int32_t perm;
};

// The slots of a program op 1 record (task 15 extends them: GroupBlockSumsSlots), p0
// first: the grouping of op 0 (starts, perm), the values at values (row stride
// value_stride, -1 for none) times the weights at weights (-1 for none), summed per group
// and column into out, `columns` columns per group.
struct GroupSumsSlots {
  std::int32_t starts;
  std::int32_t perm;
  std::int32_t values;
  std::int32_t value_stride;
  std::int32_t weights;
  std::int32_t out;
  std::int32_t columns;
};

// The slots of a program op 2 record, p0 first: the class codes at codes_a and codes_b
// over classes [0, k), their pair codes at out under mode 0 (a * k + b), 1 (a where both
// agree) or 2 (zeros).
struct PairCodesSlots {
  std::int32_t codes_a;
  std::int32_t codes_b;
  std::int32_t out;
  std::int32_t k;
  std::int32_t mode;
};

// The slots of a program op 3 record, p0 first: the error terms of kind `kind` of the
// targets and the predictions (`width` of them repeated when broadcast is 1) at out; the
// parameter word at param for kinds 4 and 5.
struct ErrorTermsSlots {
  std::int32_t targets;
  std::int32_t predictions;
  std::int32_t out;
  std::int32_t width;
  std::int32_t kind;
  std::int32_t param;
  std::int32_t broadcast;
};

// The slots of the chunked sort's tasks 11 (chunk counts, which stops at chunk_rows) and 14
// (chunk scatter), p0 first: the class codes of `rows` rows at codes over classes [0, k),
// split into `chunks` chunks of chunk_rows rows; the per-class, per-chunk counts at
// chunk_counts (class-major, `chunks` per class), the bucket starts at starts and the
// permutation at perm.
struct ChunkSlots {
  std::int32_t codes;
  std::int32_t rows;
  std::int32_t k;
  std::int32_t chunk_counts;
  std::int32_t chunks;
  std::int32_t chunk_rows;
  std::int32_t starts;
  std::int32_t perm;
};

// The slots of task 12, p0 first: the per-chunk counts of task 11 (turned into per-chunk
// offsets in place) and each class's total at class_totals.
struct ChunkPrefixSlots {
  std::int32_t chunk_counts;
  std::int32_t chunks;
  std::int32_t class_totals;
};

// The slots of task 13, p0 first: the k class totals of task 12 summed into k + 1 bucket
// starts at starts.
struct BucketStartsSlots {
  std::int32_t class_totals;
  std::int32_t k;
  std::int32_t starts;
};

// The slots of task 15, p0 first: those of program op 1 with the block sums (scratch) in
// place of its out, then the group count.
struct GroupBlockSumsSlots {
  std::int32_t starts;
  std::int32_t perm;
  std::int32_t values;
  std::int32_t value_stride;
  std::int32_t weights;
  std::int32_t block_sums;
  std::int32_t columns;
  std::int32_t groups;
};

// The slots of task 16, p0 first: one pairwise merge level `level` of the block sums of
// task 15 over the grouping at starts.
struct BlockMergeSlots {
  std::int32_t starts;
  std::int32_t block_sums;
  std::int32_t columns;
  std::int32_t groups;
  std::int32_t level;
};

// The slots of task 17, p0 first: the merged block sums folded into program op 1's out;
// the op's values and weights follow (unread).
struct GroupFoldSlots {
  std::int32_t starts;
  std::int32_t block_sums;
  std::int32_t columns;
  std::int32_t out;
  std::int32_t values;
  std::int32_t weights;
};

void task_group(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);          // 0
void task_group_sums(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 1
void task_pair_codes(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 2
void task_error_terms(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 3
void task_chunk_counts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 11
void task_chunk_prefix(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);   // 12
void task_bucket_starts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 13
void task_chunk_scatter(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 14
void task_block_sums(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 15
void task_block_merge(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);    // 16
void task_group_fold(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);     // 17

// The regression error term of program op 3 for one target y and prediction yh (kind 0..5,
// `param` the flushed α or Tweedie power).
float error_term(float y, float yh, std::int64_t kind, float param);

}  // namespace deruzo::x_metrics::grouping
