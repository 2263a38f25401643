#pragma once
// The power-transform likelihood in 2048-row block passes: per (block, column, trial) sums
// and counts of the mapped values (172), per (column, trial) means (173), per block squared
// deviations (174), per (column, trial) NLL (175), and the single-trial search step (176).
// Settled columns (state done cell non-zero or NaN) get no write from any pass.
#include <cstdint>

namespace deruzo::x_prep::pt_blocked {

inline constexpr std::int64_t kBlock = 2048;

// Op 172, item (b·d + j)·K + k. Slots: p0 X (N × d, row stride d), p1 N, p2 d, p3 method,
// p4 mapped values Y, p5 K, p6 state, p7 sum partials, p8 int32 count partials, p9 log-term
// partials (p9 + b·d + j, first evaluation only), p11 first-evaluation flag, p12 Y layout
// (0: Y + (j·K + k)·N + r; else Y + j·K·N + r·K + k).
void ptb_part1_unit(std::int64_t i, float* arena, const std::int32_t* p);
// Op 173, item j·K + k: p0 sum partials, p1 count partials, p2 log-term partials, p3 nb,
// p4 d, p5 K, p6 state, p7 means out, p8 int32 counts out, p9 cache flag (log-term sum and
// count into the state from k = 0).
void ptb_mean_unit(std::int64_t i, float* arena, const std::int32_t* p);
// Op 174, item (b·d + j)·K + k: p0 Y, p1 N, p2 d, p3 K, p4 state, p5 means, p6 counts,
// p7 squared-deviation partials out, p9 Y layout.
void ptb_part2_unit(std::int64_t i, float* arena, const std::int32_t* p);
// Op 175, item j·K + k: p0 squared-deviation partials, p1 nb, p2 d, p3 K, p4 state, p5 trial
// lambdas, p6 NLL out, p7 counts.
void ptb_fin_unit(std::int64_t i, float* arena, const std::int32_t* p);
// Op 176, item = column c: the p10 block partials at p9 + c + k·p2 summed in block order, the
// int32 count at p11 + c, then transform::pt_finish (p5 evaluation, p6 state, p7 trial λ,
// p8 final λ).
void ptb_step_unit(std::int64_t c, float* arena, const std::int32_t* p);

}  // namespace deruzo::x_prep::pt_blocked
