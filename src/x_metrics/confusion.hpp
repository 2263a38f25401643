#pragma once
// Confusion-count metrics of a metric program (op 59, kind word p0) in software binary64:
// per-label 2x2 matrices (0), Matthews correlation (1), accuracy and zero-one loss (2),
// the normalised matrix (3), Cohen's kappa in four stages (4), likelihood ratios (5), a
// column total (6), masked 256-element block sums (7) and their pair fold (8). Kinds 1, 2,
// 5, 6 and stages 1 and 3 of kind 4 run in item 0 only; the others per item below their
// bound. Units as in grouping.hpp.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::confusion {

// The slots of a program op 59 record, one struct per kind (p0), p0 first; counts read in
// mode `mode` are cumulative int32 words in mode 0 (count i is word i + 1 less word i),
// else float32 weights; binary64 values as word pairs.
// Kind 0, item i of `labels`: the 2x2 matrix (tn, fp, fn, tp) of label i at out + 8 i, from
// the true-positive, true and predicted counts and the total (a value in mode 0, else the
// word at total).
struct PerLabelSlots {
  std::int32_t kind;
  std::int32_t true_pos;
  std::int32_t true_counts;
  std::int32_t pred_counts;
  std::int32_t labels;
  std::int32_t mode;
  std::int32_t total;
  std::int32_t out;
};
// Kind 1 (item 0): the Matthews correlation of n classes at out (a status word, then the
// value).
struct MatthewsSlots {
  std::int32_t kind;
  std::int32_t correct;
  std::int32_t true_counts;
  std::int32_t pred_counts;
  std::int32_t n;
  std::int32_t mode;
  std::int32_t out;
};
// Kind 2 (item 0): accuracy and zero-one loss from the n correct counts and the total (a
// value in mode 0, else the two binary64 sums at total), eleven words at out.
struct AccuracySlots {
  std::int32_t kind;
  std::int32_t correct;
  std::int32_t n;
  std::int32_t mode;
  std::int32_t total;
  std::int32_t out;
};
// Kind 3: the k x k cells normalised (normalise 0: their total at total; 1: by the total at
// total; 2: by row; 3: by column; 4: none) at out.
struct NormalisedSlots {
  std::int32_t kind;
  std::int32_t cells;
  std::int32_t k;
  std::int32_t mode;
  std::int32_t normalise;
  std::int32_t out;
  std::int32_t total;
};
// Kind 4, stages 0 to 3: Cohen's kappa of the k x k cells (weighting 0: none, 1: linear,
// 2: quadratic) over the scratch words at work; the status word and the value at out.
struct KappaSlots {
  std::int32_t kind;
  std::int32_t cells;
  std::int32_t k;
  std::int32_t mode;
  std::int32_t stage;
  std::int32_t weighting;
  std::int32_t out;
  std::int32_t work;
};
// Kind 5 (item 0): the likelihood ratios of the 2x2 cells (tn, fp, fn, tp) at out.
struct LikelihoodSlots {
  std::int32_t kind;
  std::int32_t cells;
  std::int32_t mode;
  std::int32_t out;
};
// Kind 6 (item 0): the total of the n values at x (int32 into int64 in mode 0, else
// float32 into binary64) at out.
struct ColumnTotalSlots {
  std::int32_t kind;
  std::int32_t x;
  std::int32_t n;
  std::int32_t mode;
  std::int32_t out;
};
// Kind 7, item i: the sums over elements [256 i, 256 i + 256) of the n values at x, of
// those whose label is in [0, classes) and of all, at out + 4 i.
struct BlockSumsSlots {
  std::int32_t kind;
  std::int32_t labels;
  std::int32_t x;
  std::int32_t n;
  std::int32_t out;
  std::int32_t classes;
};
// Kind 8, item i: block record 2 stride i of the `records` at blocks gains record
// 2 stride i + stride.
struct PairFoldSlots {
  std::int32_t kind;
  std::int32_t blocks;
  std::int32_t stride;
  std::int32_t records;
};

void task_confusion(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 59

}  // namespace deruzo::x_metrics::confusion
