/*
 * Turns one row of float32 scores into binary64 probabilities: find the largest score, sum the
 * others' exponentials relative to it, then write the shares. Scores are read again while shares
 * are written, so the output must not overlap them.
 */
#include "x_prep/proba64.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "checks/numerics.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::proba64 {

namespace {

void put(float* a, int64_t at, double v) { std::memcpy(a + at, &v, 8); }

}  // namespace

void q64_softmax_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<Q64SoftmaxSlots>(p);
  const int64_t K = s.classes, x = int64_t{s.scores} + i * K, out = int64_t{s.proba_out} + 2 * i * K;
  if (K < 1) return;
  float m = flush(a[x]);
  int64_t arg = 0;
  for (int64_t j = 1; j < K; ++j) {
    const float v = flush(a[x + j]);
    if (v > m) m = v, arg = j;
  }
  if (m == -std::numeric_limits<float>::infinity()) {
    const double u = flush(1.0f / static_cast<float>(K));
    for (int64_t j = 0; j < K; ++j) put(a, out + 2 * j, u);
    return;
  }
  float R = 0.0f;
  // The largest score's own term is exp(0) = 1; it joins last, so R keeps the small terms.
  for (int64_t j = 0; j < K; ++j)
    if (j != arg) R = flush(R + flush(checks::numerics::portable_expf(flush(flush(a[x + j]) - m))));
  const float U = flush(R + 1.0f);
  for (int64_t j = 0; j < K; ++j) {
    if (j == arg) continue;
    const float e = flush(checks::numerics::portable_expf(flush(flush(a[x + j]) - m)));
    put(a, out + 2 * j, flush(e / U));
  }
  const float v = flush(R / U);
  if (v <= 0.5f) {
    // Rounding v to a multiple of 2^-53 makes the subtraction exact. Two equal scores give R = 1,
    // U = 2, v = 0.5 and a result of 0.5.
    const double q = std::floor(static_cast<double>(v) * 0x1p53 + 0.5);
    put(a, out + 2 * arg, 1.0 - q * 0x1p-53);
  } else {
    put(a, out + 2 * arg, flush(1.0f / U));
  }
}

}  // namespace deruzo::x_prep::proba64
