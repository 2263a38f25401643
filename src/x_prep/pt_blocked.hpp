#pragma once
// The power-transform likelihood in 2048-row block passes: per (block, column, trial) sums
// and counts of the mapped values (172), per (column, trial) means (173), per block squared
// deviations (174), per (column, trial) NLL (175), and the single-trial search step (176).
// Settled columns (state done cell non-zero or NaN) get no write from any pass.
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::pt_blocked {

inline constexpr std::int64_t kBlock = 2048;

// The slots of an op 172 record, p0 first.
struct PtbPart1Slots {
  std::int32_t x;            // X, N × d, row stride d
  std::int32_t rows;         // N
  std::int32_t cols;         // d
  std::int32_t method;       // 1: Box-Cox, other: Yeo-Johnson
  std::int32_t mapped;       // mapped values Y
  std::int32_t per_column;   // K trials per column
  std::int32_t state;        // search states
  std::int32_t sums;         // sum partials out
  std::int32_t counts;       // int32 count partials out
  std::int32_t logs;         // log-term partials out (first evaluation only)
  std::int32_t unused;       // not read
  std::int32_t first;        // non-zero: the first evaluation
  std::int32_t trial_inner;  // Y layout
};

// Op 172, item (b·d + j)·K + k (slots: PtbPart1Slots): the sum and int32 count partials of
// block b of (column j, trial k) at sums + i and counts + i, and on the first evaluation
// the log-term partial at logs + b·d + j. Y layout: trial_inner = 0: Y + (j·K + k)·N + r;
// else Y + j·K·N + r·K + k.
void ptb_part1_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 173 record, p0 first.
struct PtbMeanSlots {
  std::int32_t sums;        // sum partials
  std::int32_t counts;      // int32 count partials
  std::int32_t logs;        // log-term partials
  std::int32_t blocks;      // nb
  std::int32_t cols;        // d
  std::int32_t per_column;  // K
  std::int32_t state;       // search states
  std::int32_t means;       // means out
  std::int32_t counts_out;  // int32 counts out
  std::int32_t cache;       // non-zero: log-term sum and count into the state
};

// Op 173, item j·K + k (slots: PtbMeanSlots): the mean and count of the nb block partials;
// with cache != 0 the k = 0 item also puts the log-term sum and count into the state.
void ptb_mean_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 174 record, p0 first.
struct PtbPart2Slots {
  std::int32_t mapped;       // mapped values Y
  std::int32_t rows;         // N
  std::int32_t cols;         // d
  std::int32_t per_column;   // K
  std::int32_t state;        // search states
  std::int32_t means;        // means
  std::int32_t counts;       // int32 counts
  std::int32_t squares;      // squared-deviation partials out
  std::int32_t unused;       // not read
  std::int32_t trial_inner;  // Y layout
};

// Op 174, item (b·d + j)·K + k (slots: PtbPart2Slots): block b's squared-deviation partial
// of (column j, trial k) at squares + i; Y layout as op 172.
void ptb_part2_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 175 record, p0 first.
struct PtbFinSlots {
  std::int32_t squares;     // squared-deviation partials
  std::int32_t blocks;      // nb
  std::int32_t cols;        // d
  std::int32_t per_column;  // K
  std::int32_t state;       // search states
  std::int32_t trial;       // trial lambdas
  std::int32_t nll;         // NLL out
  std::int32_t counts;      // int32 counts
};

// Op 175, item j·K + k (slots: PtbFinSlots): the NLL of the trial from the nb
// squared-deviation partials, at nll + i.
void ptb_fin_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 176 record, p0 first.
struct PtbStepSlots {
  std::int32_t unused;       // not read
  std::int32_t unused2;      // not read
  std::int32_t stride;       // partial k of column c at partials + c + k·stride
  std::int32_t unused3;      // not read
  std::int32_t unused4;      // not read
  std::int32_t evaluation;   // evaluation number (0: first)
  std::int32_t state;        // search states
  std::int32_t trial;        // trial lambdas
  std::int32_t lambdas_out;  // final lambdas
  std::int32_t partials;     // squared-deviation block partials
  std::int32_t blocks;       // partials per column
  std::int32_t counts;       // int32 counts
};

// Op 176, item = column c (slots: PtbStepSlots): the `blocks` partials at
// partials + c + k·stride summed in block order, the int32 count at counts + c, then
// transform::pt_finish.
void ptb_step_unit(std::int64_t c, float* arena, const std::int32_t* p);

}  // namespace deruzo::x_prep::pt_blocked
