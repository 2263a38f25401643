#pragma once
// Class scores from per-class counts in software binary64 (program op 55): Jaccard index,
// balanced accuracy (plain or chance-adjusted) and precision / recall / F-beta, per class
// and averaged (micro, macro, support-weighted), with the zero-division value and flags.
#include <cstdint>

#include "core/record_slots.hpp"
#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::cls_epi {

// The slots of a program op 55 record, p0 first: the per-class true positives, true and
// predicted counts of k classes at true_pos, true_counts and pred_counts (boundaries under
// mode 0, float32 under mode 1); metric 0 Jaccard, 1 balanced accuracy, else precision /
// recall / F-beta; average 0 none, 1 micro, 2 macro, 3 support-weighted; zero_division the
// zero-division value (0, 1 or NaN for 2; balanced accuracy: nonzero for chance-adjusted);
// the flags, averages and per-class scores at out; score 0 recall, 1 precision, 2 F-beta
// with its two binary64 constants (1 + beta^2, beta^2) at fbeta.
struct ClsEpiSlots {
  std::int32_t true_pos;
  std::int32_t true_counts;
  std::int32_t pred_counts;
  std::int32_t k;
  std::int32_t mode;
  std::int32_t metric;
  std::int32_t average;
  std::int32_t zero_division;
  std::int32_t out;
  std::int32_t score;
  std::int32_t fbeta;
};

// The whole epilogue for one record's slots p. Reads only its inputs and writes only its
// outputs; takes no item index.
void cls_epi_unit(const common::Arena& a, const std::int32_t* p);

// Op 55: one call per task, in item 0 (every count >= 1 leaves the same arena).
void task_cls_epi(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);

}  // namespace deruzo::x_metrics::cls_epi
