#pragma once
// Class scores from per-class counts in software binary64 (program op 55): Jaccard index,
// balanced accuracy (plain or chance-adjusted) and precision / recall / F-beta, per class
// and averaged (micro, macro, support-weighted), with the zero-division value and flags.
#include <cstdint>

#include "x_metrics/common.hpp"

namespace deruzo::x_metrics::cls_epi {

// The whole epilogue for one parameter set p0..p13 (p3 classes, p4 mode, p5 metric, p6
// averaging, p7 zero-division / adjusted, p8 output, p9 score choice, p10 the two F-beta
// constants). Reads only its inputs and writes only its outputs; takes no item index.
void cls_epi_unit(const common::Arena& a, const std::int32_t* p);

// Op 55: one call per task, in item 0 (every count >= 1 leaves the same arena).
void task_cls_epi(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);

}  // namespace deruzo::x_metrics::cls_epi
