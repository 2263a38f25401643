#pragma once
// Exponential smoothing state-space models (ETS), one series per item: additive or
// relative errors, an optional additive (damped) trend, an optional additive or
// multiplicative season. Initial states from the series, then the free smoothing
// parameters and initial states by the bounded Nelder-Mead search on n·ln(SSE) (plus
// 2·Σ ln|ŷ| for multiplicative errors), then h forecasts. float32, every result flushed.
#include <cstdint>

#include "sequence/ops.hpp"

namespace deruzo::sequence::ets {

// Settings of one model, decoded from the launch record.
struct Model {
  std::int64_t n, m;        // series length; season length (1 without a season)
  std::int64_t error_kind;  // 0 additive; 1 multiplicative (log term); others relative errors
  std::int64_t season_kind; // 0 none, 1 additive, 2 multiplicative
  bool trend, damped;       // additive trend; damped by phi (only with the trend)
  std::int64_t fixed;       // bits: 0 alpha, 1 beta, 2 phi, 3 gamma
  float f_alpha, f_beta, f_phi, f_gamma;
};
Model model_of(const ops::Args& a);

// Start values of the search: l0, b0 (0 without trend) and, with a season, the m - 1 free
// seasonal states xs[0..m-2]. `scratch` holds 6n + m + 8 floats.
void initial_states(const float* y, const Model& md, float* scratch, float& l0, float& b0, float* xs);

// The search's start point and box (k coordinates each): free alpha, beta, gamma, phi, then
// l0, b0 (with the trend), xs[0..m-2] (with a season). Returns k. `scratch` as above.
std::int64_t start_point(const float* y, const Model& md, float* scratch, float* x0, float* lower, float* upper);

// The slots of kernel 48: y (B·n), forecast (B·h), info (B·10), work (B·W, W =
// work_per_series), the initial seasonal states (B·m, seasonal models only); the fixed
// bits with the fixed alpha, beta, phi and gamma. The `carried` slots hold the entry's
// optional last integer and float as given; no kernel reads them.
struct EtsSlots {
  struct {
    const float* y;
    float* forecast;
    float* info;
    float* work;
    float* seasonal_init;
  } p;
  struct {
    std::int64_t n;
    std::int64_t h;
    std::int64_t error_kind;
    std::int64_t trend_kind;
    std::int64_t damped;
    std::int64_t fixed;
    std::int64_t season_kind;
    std::int64_t m;
    std::int64_t work_per_series;
    std::int64_t carried;  // the entry's optional 10th integer (0 without it); not read
  } i;
  struct {
    float alpha;
    float beta;
    float phi;
    float gamma;
    float carried;  // the entry's optional 5th float (1e-6 without it); not read
  } f;
};
// Series b of kernel 48's record (every model the team replay does not take).
void op_ets(std::int64_t b, const ops::Args& a);

}  // namespace deruzo::sequence::ets
