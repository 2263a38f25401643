#pragma once
// Seasonal-trend decomposition by LOESS, one series per item of kernel 16. Every float32
// read and every arithmetic result is flushed, so a series gives the same bits whatever
// the batch or the worker count. Positions inside the LOESS helpers are 1-based.
#include <cstdint>

#include "sequence/catalogue.hpp"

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

// Series s of the launch record: p0 y, p1 seasonal, p2 trend, p3 weights, p4 remainder,
// p5 work block (5 columns of N + 2·period per series), p6 sort scratch; i0 N, i1 period,
// i2..i4 seasonal, trend and low-pass windows, i5 degree bits, i6..i8 jumps, i9 inner and
// i10 outer iterations. Needs N >= period.
void op_stl(std::int64_t s, const ops::Args& a);

}  // namespace deruzo::sequence::stl

namespace deruzo::sequence::catalogue {
template <> struct Kernel<16> {
  static void item(std::int64_t i, const Args& a) { stl::op_stl(i, a); }
};
}  // namespace deruzo::sequence::catalogue
