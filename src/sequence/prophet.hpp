#pragma once
// Prophet-style regression kernels: scaled times and seasonal phases in software binary64
// (kernel 96), the Fourier design matrix (kernel 50), the MAP fit by L-BFGS (kernel 51)
// and prediction (kernel 52). float32 results flushed on the bits; every sum in a fixed
// order, so a series gives the same bits whatever the batch or the worker count.
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::prophet {

// Single-precision sine and cosine of an angle of either sign (sin(-a) = -sin(a), -0
// keeps its sign); infinity and NaN give 0x7FC00000.
float sin32(float a);
float cos32(float a);

// The Fourier order of an orders entry: truncated toward zero; NaN, values <= 0 and
// subnormals give 0; huge values saturate at 2^40 (the column check bounds the rest).
std::int64_t order_of(float v);

// 2 * sum(max(K_s, 0)) + H over ns orders, saturating at INT64_MAX.
std::int64_t design_columns(const float* orders, std::int64_t ns, std::int64_t H);

// The binary64 remainder of x by y > 0 with the sign of x, |r| < y, exact (integer
// arithmetic on the bits); x and y finite.
std::uint64_t exact_remainder(std::uint64_t x, std::uint64_t y);

// The slots of kernel 96: `days` and `periods` are binary64 values in float32 word pairs;
// the binary64 start and scale travel as F64Pieces, low first.
struct ProphetPrepSlots {
  struct {
    const float* days;
    const float* periods;
    float* t;
    float* frac;
  } p;
  struct {
    std::int64_t n;
    std::int64_t seasons;
    std::int64_t start0;
    std::int64_t start1;
    std::int64_t start2;
    std::int64_t start3;
    std::int64_t scale0;
    std::int64_t scale1;
    std::int64_t scale2;
    std::int64_t scale3;
  } i;
};
// Kernel 96, item a: one value of t or frac (record of the features entry).
void op_prophet_prep(std::int64_t a, const ops::Args& args);
// The slots of kernel 50.
struct ProphetFeaturesSlots {
  struct {
    const float* frac;
    const float* orders;
    const float* holidays;
    float* x;
  } p;
  struct {
    std::int64_t seasons;
    std::int64_t holidays;
    std::int64_t cols;
  } i;
};
// Kernel 50, row i of X: sine and cosine columns per harmonic, then the holiday columns.
void op_prophet_features(std::int64_t i, const ops::Args& args);
// The slots of kernel 51.
struct ProphetFitSlots {
  struct {
    const float* y;
    const float* t;
    const float* x;
    const float* cps;
    const float* prior;
    float* params;
    float* info;
    float* work;
  } p;
  struct {
    std::int64_t n;
    std::int64_t cols;
    std::int64_t changepoints;
    std::int64_t mult;
    std::int64_t work_per_series;
    std::int64_t limit;
  } i;
  struct {
    float tau;
  } f;
};
// Kernel 51, series a: start point, L-BFGS on the negative log posterior, outputs.
void op_prophet_fit(std::int64_t a, const ops::Args& args);
// The slots of kernel 52.
struct ProphetPredictSlots {
  struct {
    const float* params;
    const float* info;
    const float* t;
    const float* x;
    const float* cps;
    float* yhat;
    float* trend;
  } p;
  struct {
    std::int64_t times;
    std::int64_t cols;
    std::int64_t changepoints;
    std::int64_t mult;
  } i;
};
// Kernel 52, item n = g·M + h: prediction and trend of series g at time h.
void op_prophet_predict(std::int64_t n, const ops::Args& args);

// Work-area floats of one fitted series: N + 17·P + 10.
inline constexpr std::int64_t kWorkPerParam = 17;
inline constexpr std::int64_t kWorkExtra = 10;

// A binary64 travels in four integer slots of the launch record, 16 bits each, low first.
struct F64Pieces {
  std::int64_t p0, p1, p2, p3;
};
F64Pieces split_f64(std::uint64_t bits);
std::uint64_t join_f64(std::int64_t p0, std::int64_t p1, std::int64_t p2, std::int64_t p3);

}  // namespace deruzo::sequence::prophet

namespace deruzo::sequence::catalogue {
template <> struct Kernel<kernel::prophet_prep> {
  static void item(std::int64_t i, const Args& a) { prophet::op_prophet_prep(i, a); }
};
template <> struct Kernel<kernel::prophet_features> {
  static void item(std::int64_t i, const Args& a) { prophet::op_prophet_features(i, a); }
};
template <> struct Kernel<kernel::prophet_fit> {
  static void item(std::int64_t i, const Args& a) { prophet::op_prophet_fit(i, a); }
};
template <> struct Kernel<kernel::prophet_predict> {
  static void item(std::int64_t i, const Args& a) { prophet::op_prophet_predict(i, a); }
};
}  // namespace deruzo::sequence::catalogue
