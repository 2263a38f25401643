/*
 * Deals items to folds and writes each fold's row of item indices, test members first and the rest
 * after. task_folds does this in one call; the deal, block member, fold scan and fold row tasks
 * reach the same rows in chunks and must run in that order, since each reads what the one before
 * left in the arena. They share the fold ids, the member counts and the fold sizes. Widening and
 * stratified assignment are independent of that chain.
 */
#include "x_metrics/folds.hpp"

#include <algorithm>

#include "x_metrics/labels.hpp"

namespace deruzo::x_metrics::folds {

using namespace common;

namespace {

// Position i of the order column at `order` names an item in [0, n); else the run flag.
bool dealt_item(const Arena& a, std::int64_t order, std::int64_t n, std::int64_t i, std::int64_t& j) {
  j = a.i32(order + i);
  if (j >= 0 && j < n) return true;
  a.flag();
  return false;
}

// The fold follows from position i but is stored at item j. A bad order entry is skipped, leaving
// that position's item without a new fold id.
void deal(const Arena& a, const FoldsSlots& rec, std::int64_t lo, std::int64_t hi) {
  const std::int64_t n = rec.rows, k = rec.k;
  for (std::int64_t i = lo; i < hi; ++i) {
    std::int64_t j;
    if (dealt_item(a, rec.order, n, i, j)) a.set_i32(rec.fold_ids + j, static_cast<std::int32_t>(deal_fold(n, k, i)));
  }
}

// Index v (below 2^31) as a 64-bit value at slot `at`, if `pos` is a place of the row.
void put_index(const Arena& a, std::int64_t row, std::int64_t n, std::int64_t pos, std::int64_t v) {
  if (pos < 0 || pos >= n) {  // only when the rows overlap the fold ids they are built from
    a.flag();
    return;
  }
  // Low word first, then a zero high word, which is the int64 value because v is nonnegative.
  a.set_i32(row + 2 * pos, static_cast<std::int32_t>(v));
  a.set_i32(row + 2 * pos + 1, 0);
}

}  // namespace

// The first r folds hold q + 1 items and the others q. With n = 10 and k = 3, q = 3 and r = 1:
// positions 0 to 3 go to fold 0, 4 to 6 to fold 1 and 7 to 9 to fold 2.
std::int64_t deal_fold(std::int64_t n, std::int64_t k, std::int64_t i) {
  const std::int64_t q = k == 0 ? 0 : labels::floor_div(n, k).q, r = n - q * k;
  if (i < r * (q + 1)) return labels::floor_div(i, q + 1).q;
  // When n is below k, q is 0 and valid positions have already returned above; the floor of 1
  // keeps the divisor nonzero.
  return r + labels::floor_div(i - r * (q + 1), std::max<std::int64_t>(q, 1)).q;
}

void task_folds(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  if (!(lo == 0 && hi > 0)) return;
  const auto rec = core::slots_of<FoldsSlots>(p);
  const std::int64_t n = rec.rows, k = rec.k;
  // With a negative order slot the fold ids already in the arena are used. Dealing has to finish
  // before the counting below reads them.
  if (rec.order >= 0 && n > 0) deal(a, rec, 0, n);
  if (k < 1) return;
  for (std::int64_t g = 0; g < k; ++g) {
    // Sizes are still written for an empty input, so later readers find zeros.
    if (n <= 0) {
      a.set_i32(rec.sizes + g, 0);
      continue;
    }
    std::int64_t c = 0;
    for (std::int64_t i = 0; i < n; ++i) c += a.i32(rec.fold_ids + i) == g ? 1 : 0;
    a.set_i32(rec.sizes + g, static_cast<std::int32_t>(c));
    const std::int64_t row = rec.index_rows + 2 * n * g;
    // Members fill from 0 and the others from c, both in ascending item order. Fold ids 0 1 0 2
    // give fold 0 the row 0 2 1 3 with size 2.
    std::int64_t t = 0, v = c;
    for (std::int64_t i = 0; i < n; ++i) put_index(a, row, n, a.i32(rec.fold_ids + i) == g ? t++ : v++, i);
  }
}

void task_deal(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  deal(a, core::slots_of<FoldsSlots>(p), lo, hi);
}

void task_block_members(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<FoldBlocksSlots>(p);
  const std::int64_t n = rec.rows, u = rec.blocks, B = rec.block_rows;
  for (std::int64_t c = lo; c < hi; ++c) {
    // Items number the (fold, block) pairs fold by fold: with 4 blocks per fold, item 6 is block 2
    // of fold 1.
    const std::int64_t g = c / u, b = c % u;
    // The last block is cut at n; a block starting at or past n has an empty loop and counts zero.
    const std::int64_t s = B * b, e = std::min(s + B, n);
    std::int64_t cnt = 0;
    for (std::int64_t i = s; i < e; ++i) cnt += a.i32(rec.fold_ids + i) == g ? 1 : 0;
    a.set_i32(rec.member_counts + c, static_cast<std::int32_t>(cnt));
  }
}

// Replaces each count by the sum of those before it in its fold: 3 1 2 becomes 0 3 4, with size 6.
// The count is saved before its slot is overwritten. A second pass would sum offsets instead of
// counts, so this runs once per fold.
void task_fold_scan(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<FoldScanSlots>(p);
  const std::int64_t u = s.blocks;
  for (std::int64_t g = lo; g < hi; ++g) {
    std::int32_t run = 0;
    for (std::int64_t b = 0; b < u; ++b) {
      const std::int32_t x = a.i32(s.member_counts + g * u + b);
      a.set_i32(s.member_counts + g * u + b, run);
      run += x;
    }
    a.set_i32(s.sizes + g, run);
  }
}

void task_fold_rows(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<FoldBlocksSlots>(p);
  const std::int64_t n = rec.rows, u = rec.blocks, B = rec.block_rows;
  for (std::int64_t c = lo; c < hi; ++c) {
    const std::int64_t g = c / u, b = c % u;
    const std::int64_t s = B * b, e = std::min(s + B, n);
    std::int64_t t = a.i32(rec.member_counts + c);
    // Of the s items before this block, t are members, so s - t others precede it, placed after
    // all members. With size 6, s = 8 and t = 3 the first non-member goes to place 11. Blocks
    // therefore write separate places without sharing a counter.
    std::int64_t v = std::int64_t{a.i32(rec.sizes + g)} + s - t;
    const std::int64_t row = rec.index_rows + 2 * n * g;
    for (std::int64_t i = s; i < e; ++i) put_index(a, row, n, a.i32(rec.fold_ids + i) == g ? t++ : v++, i);
  }
}

// The high word is zero rather than a copy of the sign, so the input values must be nonnegative.
void task_widen(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<WidenSlots>(p);
  for (std::int64_t i = lo; i < hi; ++i) {
    a.w[rec.out + 2 * i] = a.w[rec.in + i];
    a.w[rec.out + 2 * i + 1] = 0;
  }
}

void task_stratified(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<StratifiedSlots>(p);
  const std::int64_t K = rec.k;
  for (std::int64_t i = lo; i < hi; ++i) {
    const std::int64_t s = a.i32(rec.order + i);
    if (s < 0 || s >= a.items) {
      a.flag();
      continue;
    }
    const std::int64_t g = a.i32(rec.codes + s);
    std::int64_t v;
    // Ranks are indexed by position i, while codes and the output are indexed by item s.
    if (rec.ranks >= 0) {
      v = a.i32(rec.ranks + i);
    } else {
      // The class code is arena data and could point anywhere, so the address is checked before it
      // is read.
      if (!a.inside(rec.class_starts + g)) continue;
      v = i - a.i32(rec.class_starts + g);
    }
    std::int64_t fold = 0;
    if (K >= 2) {
      // Each class owns K + 1 edges, of which only the K - 1 inner ones are read and checked.
      const std::int64_t E = rec.edges + g * (K + 1);
      if (!a.inside(E + 1, K - 1)) continue;
      // Stays in force when no inner edge exceeds the rank. With K = 3 and edges 0 2 4 7, rank 3
      // falls in fold 1 and rank 4 or more in fold 2.
      fold = K - 1;
      for (std::int64_t j = 0; j <= K - 2; ++j) {
        if (v < a.i32(E + j + 1)) {
          fold = j;
          break;
        }
      }
    }
    a.set_i32(rec.out + s, static_cast<std::int32_t>(fold));
  }
}

}  // namespace deruzo::x_metrics::folds
