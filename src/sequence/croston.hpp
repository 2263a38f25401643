#pragma once
// Croston's intermittent-demand level, one series per item of kernel 47: positive demand
// sizes and the intervals between nonzero observations are each smoothed by simple
// exponential smoothing, and the level is size over interval. float32, every result flushed.
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::croston {

// The SES level after all `count` values of x (count >= 1); 1 - alpha formed once.
float ses_forecast(const float* x, std::int64_t count, float alpha);

// Sum of squared one-step SES errors (0 for count < 2).
float ses_sse(float alpha, const float* x, std::int64_t count);

// The alpha in [a, b] minimising ses_sse by golden-section search: at most 200 iterations,
// stopped early on a width below 1e-12, a NaN width or equal (or NaN) probe values.
float golden_section_ses(const float* x, std::int64_t count, float a, float b);

// The slots of kernel 47: y (B·n), mean (B), work (2n floats per series: sizes, then
// intervals); variant 0 classic, 1 optimized, 2 SBA.
struct CrostonSlots {
  struct {
    const float* y;
    float* mean;
    float* work;
  } p;
  struct {
    std::int64_t n;
    std::int64_t variant;
  } i;
};
// Series i of the launch record.
void op_croston(std::int64_t i, const ops::Args& a);

}  // namespace deruzo::sequence::croston

namespace deruzo::sequence::catalogue {
template <> struct Kernel<kernel::croston> {
  static void item(std::int64_t i, const Args& a) { croston::op_croston(i, a); }
};
}  // namespace deruzo::sequence::catalogue
