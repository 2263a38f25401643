#pragma once
// Op 61 of a metric program: skill scores, discounts and curve areas in software binary64,
// the kind word p0 choosing the kernel. Item-0 kinds (0 mean, 2 log-loss skill, 3 Brier
// skill, 7 mean of per-sample values) run once; the others run per item below the bound
// their words give (1 ratios, 4 gain discounts, 5 row-sum check, 6 curve areas from the area
// fold's records, 8 two-code indicator, 9 one-vs-one pair terms). Other kinds do nothing.
#include <cstdint>
#include <utility>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::skill {

// The slots of a program op 61 record, one struct per kind (p0), p0 first; binary64 values
// as word pairs; counts read in mode `mode` are cumulative int32 words in mode 0 (count i
// is word i + 1 less word i), else float32 weights.
// Kind 0 (item 0): the float32 sum at sum, divided when divide is nonzero by the word at
// divisor (by count when divisor is -1), halved when halve is nonzero, at out.
struct SkillMeanSlots {
  std::int32_t kind;
  std::int32_t sum;
  std::int32_t count;
  std::int32_t divisor;
  std::int32_t divide;
  std::int32_t halve;
  std::int32_t out;
};
// Kind 1: the n float32 ratios num / den (0 where den is zero) at out.
struct RatioSlots {
  std::int32_t kind;
  std::int32_t num;
  std::int32_t den;
  std::int32_t n;
  std::int32_t out;
};
// Kind 2 (item 0): one minus the loss word at loss over the log loss of the n class counts
// at counts, at out.
struct LogLossSkillSlots {
  std::int32_t kind;
  std::int32_t loss;
  std::int32_t counts;
  std::int32_t mode;
  std::int32_t n;
  std::int32_t out;
};
// Kind 3 (item 0): one minus the mean loss (loss over divisor, or over count when divisor
// is -1) over the Brier score of the n class counts at counts, at out.
struct BrierSkillSlots {
  std::int32_t kind;
  std::int32_t loss;
  std::int32_t count;
  std::int32_t divisor;
  std::int32_t counts;
  std::int32_t mode;
  std::int32_t n;
  std::int32_t out;
};
// Kind 4: the n gain discounts 1 / log_base(i + 2) at out, the binary64 base at base.
struct DiscountSlots {
  std::int32_t kind;
  std::int32_t n;
  std::int32_t base;
  std::int32_t out;
};
// Kind 5: the flag word at flag set when one of the n rows of width probabilities at
// probs does not sum to one.
struct RowSumSlots {
  std::int32_t kind;
  std::int32_t probs;
  std::int32_t n;
  std::int32_t width;
  std::int32_t flag;
};
// Kind 6: the curve area of each of the n ten-word area-fold results at folds (measure 0:
// the normalised ROC area, else the precision-recall one) at out with its status at
// status; with counts >= 0 also each count (mode `mode`) as binary64 at counts_out.
struct CurveAreaSlots {
  std::int32_t kind;
  std::int32_t folds;
  std::int32_t n;
  std::int32_t measure;
  std::int32_t out;
  std::int32_t status;
  std::int32_t counts;
  std::int32_t mode;
  std::int32_t counts_out;
};
// Kind 7 (item 0): the mean of the n binary64 values at values (weighted by those at
// weights when weighted is nonzero) at out.
struct SampleMeanSlots {
  std::int32_t kind;
  std::int32_t values;
  std::int32_t weights;
  std::int32_t n;
  std::int32_t weighted;
  std::int32_t out;
};
// Kind 8: 1.0 at out where the class code at codes is code_a or code_b, else 0.0.
struct TwoCodeSlots {
  std::int32_t kind;
  std::int32_t codes;
  std::int32_t n;
  std::int32_t code_a;
  std::int32_t code_b;
  std::int32_t out;
};
// Kind 9: for the n one-vs-one pairs from pair `first` of k classes, the mean of each
// pair's two binary64 areas at aucs (4 words a pair) at mean_out and the pair's share of
// the total samples (class sizes from the bucket starts at starts) at share_out.
struct PairTermsSlots {
  std::int32_t kind;
  std::int32_t aucs;
  std::int32_t starts;
  std::int32_t k;
  std::int32_t total;
  std::int32_t first;
  std::int32_t n;
  std::int32_t mean_out;
  std::int32_t share_out;
};

void task_skill(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);  // 61

// The pair (x, y) of one-vs-one index t over k classes, in the order (0, 1), (0, 2), ...,
// (k - 2, k - 1); (0, 0) past the last pair.
std::pair<std::int64_t, std::int64_t> ovo_pair(std::int64_t t, std::int64_t k);

}  // namespace deruzo::x_metrics::skill
