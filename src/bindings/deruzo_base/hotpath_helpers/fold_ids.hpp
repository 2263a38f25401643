#pragma once
// K-fold ids and fold-level index bookkeeping. Buffers are caller memory of the sizes
// named; the entry functions check counts and addresses before calling.
#include <cstdint>

#include "core/footprint.hpp"

namespace deruzo::bindings::hotpath_helpers {

// Plain K-fold: fold (n int32) gets consecutive blocks, the first n mod n_splits one
// longer; fold_sizes (n_splits int64) their lengths. n >= 1, n_splits >= 2.
void fold_ids_plain(std::int64_t n, std::int64_t n_splits, std::int32_t* fold, std::int64_t* fold_sizes);

// Stratified K-fold over codes (n int32 in [0, n_classes)): classes laid out in order of
// first appearance are dealt round-robin to the folds; within a class the samples keep
// their order. Writes fold (n int32), fold_sizes (n_splits int64) and class_counts
// (n_classes int64). A code out of range is refused with "fold_ids: class code out of
// range" before anything is written.
// Its check: the first code outside [0, n_classes) refuses.
void check_fold_codes(const std::int32_t* codes, std::int64_t n, std::int64_t n_classes);
void fold_ids_stratified(const std::int32_t* codes, std::int64_t n, std::int64_t n_classes, std::int64_t n_splits,
                         std::int64_t* class_counts, std::int32_t* fold, std::int64_t* fold_sizes);

// Writes fold_id at fold[indices[i]] in order; stops with 1 at an index outside [0, n)
// and with 2 at one already assigned (fold != -1); 0 when all m were written.
int assign_fold_i64(const std::int64_t* indices, std::int64_t m, std::int64_t n, std::int32_t fold_id,
                    std::int32_t* fold);

// Splits 0..n-1 by fold[i] == fold_id into selected and rest (ascending); returns the
// number selected. selected and rest have room for n indices between them.
std::int64_t select_fold_i64(const std::int32_t* fold, std::int64_t n, std::int32_t fold_id,
                             std::int64_t* selected, std::int64_t* rest);

// Counts i < m with indices[i] in [0, n) and fold[indices[i]] == fold_id.
std::int64_t count_fold_hits_i64(const std::int64_t* indices, std::int64_t m, const std::int32_t* fold,
                                 std::int64_t n, std::int32_t fold_id);

// inside (hi - lo int64) gets lo..hi-1, outside (n - (hi - lo) int64) the rest of 0..n-1
// ascending. 0 <= lo <= hi <= n. Returns hi - lo.
std::int64_t leave_range_i64(std::int64_t n, std::int64_t lo, std::int64_t hi, std::int64_t* inside,
                             std::int64_t* outside);

// acc[i] = flush(flush(acc[i]) + flush(other[i])) in float32, a NaN stored as 0x7FC00000.
void fold_pair_f32(float* acc, const float* other, std::int64_t n);
// Its footprint: acc[i] from acc[i] and other[i] alone.
struct FoldPairFootprint {
  core::WriteExtent acc;
  core::ReadExtent other;
};
inline FoldPairFootprint fold_pair_footprint(std::int64_t n) { return {.acc = core::updates(n), .other = core::lane_reads(n)}; }

}  // namespace deruzo::bindings::hotpath_helpers
