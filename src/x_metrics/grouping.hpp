#pragma once
// Task units of program ops 0 to 3: grouping rows by an int32 class code (a stable
// counting sort, direct or chunked), grouped column sums by the pairwise accumulator
// (direct or as block sums, merges and a fold), class-pair codes and regression error
// terms. Each unit handles items [lo, hi) of one task; `p` points at the record's p0.
// Bucket starts and permutation entries read back from the arena are checked where they
// form an address: an entry outside the caller's arena skips that element and sets the
// run flag.
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::grouping {

using common::Arena;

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
