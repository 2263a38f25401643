#pragma once
// GARCH(p, o, q) fits, one series per item of kernel 49: Gaussian likelihood with backcast
// and variance bounds, a 64-point start grid, two bounded Nelder-Mead searches with the
// cycle shortcut, conditional standard deviations and variance forecasts. float32, every
// result flushed; a series gives the same bits whatever the batch or the worker count.
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::garch {

// Workspace floats of one series: 4n + max(128, 3·(h + max(p, o, q))) + 145.
std::int64_t workspace_floats(std::int64_t n, std::int64_t h, std::int64_t p, std::int64_t o, std::int64_t q);

// The slots of kernel 49. The `carried` slots keep the entry's two optional integers in the
// record (the second scaled, below); no phase of the fit reads them.
struct GarchSlots {
  struct {
    const float* y;
    float* params;
    float* info;
    float* sigma;
    float* forecast;
    float* work;
  } p;
  struct {
    std::int64_t n;
    std::int64_t h;
    std::int64_t p;
    std::int64_t o;
    std::int64_t q;
    std::int64_t mean;
    std::int64_t work_stride;
    std::int64_t carried;  // the entry's optional 8th integer (50 without it); not read
  } i;
  struct {
    float carried;  // the entry's optional 9th integer · 1e-9 (1e-5 without it); not read
  } f;
};
// Series i of the launch record.
void op_garch(std::int64_t i, const ops::Args& a);

// The output phase alone at a given estimate (for tests): the workspace of series i must
// hold the set-up of the fit (residuals, variances, bounds); x_hat has k values.
void garch_outputs(std::int64_t i, const ops::Args& a, const float* x_hat, std::int64_t count);

// When false, the searches run without the cycle shortcut (tests compare both); the
// counter tells how many searches the shortcut has ended since the process started.
void set_cycle_shortcut(bool on);
std::int64_t cycle_shortcut_hits();

}  // namespace deruzo::sequence::garch

namespace deruzo::sequence::catalogue {
template <> struct Kernel<kernel::garch> {
  static void item(std::int64_t i, const Args& a) { garch::op_garch(i, a); }
};
}  // namespace deruzo::sequence::catalogue
