#pragma once
// Prophet-style regression kernels: scaled times and seasonal phases in software binary64
// (kernel 96), the Fourier design matrix (kernel 50), the MAP fit by L-BFGS (kernel 51)
// and prediction (kernel 52). float32 results flushed on the bits; every sum in a fixed
// order, so a series gives the same bits whatever the batch or the worker count.
#include <cstdint>

#include "sequence/catalogue.hpp"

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

// Kernel 96, item a: one value of t or frac (record of the features entry).
void op_prophet_prep(std::int64_t a, const ops::Args& args);
// Kernel 50, row i of X: sine and cosine columns per harmonic, then the holiday columns.
void op_prophet_features(std::int64_t i, const ops::Args& args);
// Kernel 51, series a: start point, L-BFGS on the negative log posterior, outputs.
void op_prophet_fit(std::int64_t a, const ops::Args& args);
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
template <> struct Kernel<96> {
  static void item(std::int64_t i, const Args& a) { prophet::op_prophet_prep(i, a); }
};
template <> struct Kernel<50> {
  static void item(std::int64_t i, const Args& a) { prophet::op_prophet_features(i, a); }
};
template <> struct Kernel<51> {
  static void item(std::int64_t i, const Args& a) { prophet::op_prophet_fit(i, a); }
};
template <> struct Kernel<52> {
  static void item(std::int64_t i, const Args& a) { prophet::op_prophet_predict(i, a); }
};
}  // namespace deruzo::sequence::catalogue
