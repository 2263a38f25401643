#pragma once
// The Theta method, one series per item of kernel 46: a seasonality test at lag m with
// classical-decomposition adjustment, then simple exponential smoothing with a linear
// drift (static or dynamic trend) fitted by the bounded Nelder-Mead search, the best of the
// requested models kept and forecast. float32, every result flushed.
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::theta {

// Where the seasonal step leaves a series: the adjusted copy x (n floats), the trend (n)
// and the indices s (m) live in the workspace row.
struct Season {
  bool seasonal;
  bool multiplicative;
};

// Tests y (n values) for seasonality at lag m and writes x (adjusted when seasonal), the
// trend and the indices into `ws` (2n + m floats). decomposition != 0 allows only the
// additive adjustment.
Season adjust(const float* y, std::int64_t n, std::int64_t m, std::int64_t decomposition, float* ws);

// One evaluation of (l0, alpha, theta) on x (n values) with the static (dynamic = false) or
// dynamic trend: the error measure v = sse / max(mean |x|, 1e-10), unfloored. The final
// state (L, M, A, B) goes to state[0..3].
float evaluate(const float* x, std::int64_t n, float l0, float alpha, float theta, bool dynamic, float* state);

// The slots of kernel 46: y (B·n), forecast (B·h), info (B·8), work (B·K, K =
// work_per_series = 8n + 6h + m + 76); the model code -1 … 3; fixed bits (l0, alpha,
// theta) with the fixed values.
struct ThetaSlots {
  struct {
    const float* y;
    float* forecast;
    float* info;
    float* work;
  } p;
  struct {
    std::int64_t n;
    std::int64_t h;
    std::int64_t m;
    std::int64_t model;
    std::int64_t decomposition;
    std::int64_t fixed;
    std::int64_t work_per_series;
  } i;
  struct {
    float l0;
    float alpha;
    float theta;
  } f;
};
// Series i of the launch record.
void op_theta(std::int64_t i, const ops::Args& a);

}  // namespace deruzo::sequence::theta

namespace deruzo::sequence::catalogue {
template <> struct Kernel<kernel::theta> {
  static void item(std::int64_t i, const Args& a) { theta::op_theta(i, a); }
};
}  // namespace deruzo::sequence::catalogue
