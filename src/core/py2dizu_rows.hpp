#pragma once
// Reproducible row transforms over caller buffers: every float64 step is software binary64
// arithmetic (checks/soft_f64), rounded to nearest even whatever the floating-point mode,
// so results are the same bits on every host. Serial; nothing is allocated; the caller has
// checked the mode, the counts (n >= 1, k >= 1) and the addresses.
#include <cstdint>

namespace deruzo::core {

enum Py2dizuMode : std::int64_t {
  kLogF64 = 1,        // n float64 -> n float64 natural logarithms
  kRowNormalize = 2,  // n x k float32 rows -> rows divided by their sum (k = 1: (1 - x, x))
  kSoftmax = 3,       // n x k float32 scores -> softmax rows (k = 1: (1 - p, p) of the sigmoid)
  kHuberOut = 4,      // n float32 targets and predictions -> uint8 |target - prediction| > thr
  kSqrtF32 = 5,       // n float32 -> n float32 portable square roots
};

// Applies `mode` (1..5) to n rows of k values at `in`, writing `out`; `pred` and `thr` are
// read by kHuberOut only.
void py2dizu_rows(std::int64_t mode, const void* in, void* out, std::int64_t n, std::int64_t k, const float* pred,
                  double thr);

}  // namespace deruzo::core
