/*
 * Builds an array holding one fold number per sample and answers index questions about it. The two
 * K-fold builders fill the whole array at once, while assign_fold_i64 fills it one fold at a time
 * and relies on unassigned entries holding -1. The selection and counting functions then only read
 * such an array. leave_range_i64 and fold_pair_f32 work without fold ids, on a plain index range
 * and on float accumulators.
 */
#include "bindings/deruzo_base/hotpath_helpers/fold_ids.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "bindings/deruzo_base/hotpath_helpers/index_mask.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::bindings::hotpath_helpers {

void fold_ids_plain(std::int64_t n, std::int64_t n_splits, std::int32_t* fold, std::int64_t* fold_sizes) {
  const std::int64_t q = n / n_splits, e = n % n_splits;
  std::int64_t i = 0;
  for (std::int64_t f = 0; f < n_splits; ++f) {
    // The e left-over samples go one each to the first folds: n = 10 with 3 splits gives lengths
    // 4, 3, 3.
    const std::int64_t len = q + (f < e ? 1 : 0);
    for (std::int64_t t = 0; t < len; ++t) fold[i++] = static_cast<std::int32_t>(f);
    fold_sizes[f] = len;
  }
}

void check_fold_codes(const std::int32_t* codes, std::int64_t n, std::int64_t n_classes) {
  for (std::int64_t i = 0; i < n; ++i)
    if (!in_range(codes[i], n_classes)) throw Refusal("fold_ids: class code out of range");
}

void fold_ids_stratified(const std::int32_t* codes, std::int64_t n, std::int64_t n_classes, std::int64_t n_splits,
                         std::int64_t* class_counts, std::int32_t* fold, std::int64_t* fold_sizes) {
  std::vector<std::int64_t> count(static_cast<std::size_t>(n_classes), 0);
  std::vector<std::int32_t> first_seen;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t c = codes[i];
    // Checked before c indexes count, and in a pass that finishes before the caller's buffers are
    // touched.
    if (!in_range(c, n_classes)) throw Refusal("fold_ids: class code out of range");
    if (count[c]++ == 0) first_seen.push_back(c);
  }
  // Class c holds the positions [start, start + count) of the line laid out in order of
  // first appearance; fold f receives those x with x mod n_splits == f. The table of
  // those numbers is walked per class by a cursor instead of being stored.
  std::vector<std::int64_t> start(static_cast<std::size_t>(n_classes), 0);
  std::int64_t cum = 0;
  for (const std::int32_t c : first_seen) {
    start[c] = cum;
    cum += count[c];
  }
  auto alloc = [&](std::int32_t c, std::int64_t f) -> std::int64_t {
    // s is the fold of the class's first position and o the offset of its first position in fold
    // f; later ones follow every n_splits. With start 5, count 4 and 3 splits, the positions 5..8
    // fall in folds 2, 0, 1, 2: s = 2, fold 0 has o = 1 and gets 1, fold 2 has o = 0 and gets 2.
    const std::int64_t s = start[c] % n_splits;
    const std::int64_t o = f >= s ? f - s : f - s + n_splits;
    return o >= count[c] ? 0 : (count[c] - 1 - o) / n_splits + 1;
  };
  // cursor[c] is the fold class c is filling and left[c] the places still open in it. A class's
  // allocations over the folds add up to count[c], so the search for the next open fold ends
  // before the cursor passes the last one.
  std::vector<std::int64_t> cursor(static_cast<std::size_t>(n_classes), 0);
  std::vector<std::int64_t> left(static_cast<std::size_t>(n_classes), 0);
  for (const std::int32_t c : first_seen) left[c] = alloc(c, 0);
  for (std::int64_t f = 0; f < n_splits; ++f) fold_sizes[f] = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t c = codes[i];
    while (left[c] == 0) left[c] = alloc(c, ++cursor[c]);
    --left[c];
    ++fold_sizes[cursor[c]];
    fold[i] = static_cast<std::int32_t>(cursor[c]);
  }
  for (std::int64_t c = 0; c < n_classes; ++c) class_counts[c] = count[c];
}

int assign_fold_i64(const std::int64_t* indices, std::int64_t m, std::int64_t n, std::int32_t fold_id,
                    std::int32_t* fold) {
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t j = indices[i];
    if (!in_range(j, n)) return 1;
    // This also catches an index repeated within one call, provided fold_id is not -1. Entries
    // written before a failure stay written.
    if (fold[j] != -1) return 2;
    fold[j] = fold_id;
  }
  return 0;
}

std::int64_t select_fold_i64(const std::int32_t* fold, std::int64_t n, std::int32_t fold_id,
                             std::int64_t* selected, std::int64_t* rest) {
  return split_positions(n, [fold, fold_id](std::int64_t i) { return fold[i] == fold_id; }, selected, rest);
}

std::int64_t count_fold_hits_i64(const std::int64_t* indices, std::int64_t m, const std::int32_t* fold,
                                 std::int64_t n, std::int32_t fold_id) {
  std::int64_t hits = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    const std::int64_t j = indices[i];
    // Indices outside the range are skipped, not refused; the bounds test has to come before the
    // lookup.
    if (j >= 0 && j < n && fold[j] == fold_id) ++hits;
  }
  return hits;
}

std::int64_t leave_range_i64(std::int64_t n, std::int64_t lo, std::int64_t hi, std::int64_t* inside,
                             std::int64_t* outside) {
  for (std::int64_t i = lo; i < hi; ++i) inside[i - lo] = i;
  std::int64_t o = 0;
  for (std::int64_t i = 0; i < lo; ++i) outside[o++] = i;
  for (std::int64_t i = hi; i < n; ++i) outside[o++] = i;
  return hi - lo;
}

void fold_pair_f32(float* acc, const float* other, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    const float s = flush(flush(acc[i]) + flush(other[i]));
    // One fixed bit pattern keeps the stored result independent of which NaN payload the addition
    // passed on.
    acc[i] = std::isnan(s) ? std::bit_cast<float>(0x7FC00000u) : s;
  }
}

}  // namespace deruzo::bindings::hotpath_helpers
