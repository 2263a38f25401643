#pragma once
// Seasonal-trend decomposition by LOESS, one series per item of kernel 16. Every float32
// read and every arithmetic result is flushed, so a series gives the same bits whatever
// the batch or the worker count. Positions inside the LOESS helpers are 1-based.
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::stl {

struct EstResult {
  bool ok;
  float value;
};

// Weighted local fit of y over positions [nleft, nright] evaluated at xs (tricube
// weights, times rw when use_weights; local linear when degree >= 1 and the spread
// allows). w[nleft..nright] receives the final weights. Fails when the weights sum <= 0.
EstResult stl_est(const float* y, std::int64_t n, std::int64_t len, std::int64_t degree, std::int64_t xs,
                  std::int64_t nleft, std::int64_t nright, float* w, bool use_weights, const float* rw);

// LOESS smoothing of y[1..n] into ys[1..n]: fits every `jump`-th point, interpolates
// linearly between them and fits the last point. `scratch` holds n weights.
void stl_ess(const float* y, std::int64_t n, std::int64_t len, std::int64_t degree, std::int64_t jump,
             bool use_weights, const float* rw, float* ys, float* scratch);

// Moving average of length len over x[1..n] into out[1..n - len + 1] (running sum).
void stl_ma(const float* x, std::int64_t n, std::int64_t len, float* out);

// The slots of kernel 16: `work` holds 5 columns of n + 2·period per series, `sorted` the
// sort scratch; `degrees` has the seasonal, trend and low-pass degrees in bits 0, 1, 2.
struct StlSlots {
  struct {
    const float* y;
    float* seasonal;
    float* trend;
    float* weights;
    float* remainder;
    float* work;
    float* sorted;
  } p;
  struct {
    std::int64_t n;
    std::int64_t period;
    std::int64_t seasonal_window;
    std::int64_t trend_window;
    std::int64_t lowpass_window;
    std::int64_t degrees;
    std::int64_t seasonal_jump;
    std::int64_t trend_jump;
    std::int64_t lowpass_jump;
    std::int64_t inner;
    std::int64_t outer;
  } i;
};
// Series s of the launch record. Needs n >= period.
void op_stl(std::int64_t s, const ops::Args& a);

}  // namespace deruzo::sequence::stl

namespace deruzo::sequence::catalogue {
template <> struct Kernel<kernel::stl> {
  static void item(std::int64_t i, const Args& a) { stl::op_stl(i, a); }
};
}  // namespace deruzo::sequence::catalogue
