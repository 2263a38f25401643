/*
 * Fills one nine-value record per step, raising both betas to the step number afresh each time, so
 * a record depends only on the hyperparameters and its own t.
 */
#include "bindings/deruzo_base/hotpath_helpers/adam.hpp"

#include <cmath>

namespace deruzo::bindings::hotpath_helpers {
namespace {

// For t = 5 (binary 101) acc becomes base, then base^4 * base; t = 0 returns 1.
double power(double base, std::uint64_t t) {
  double acc = 1.0;
  for (; t != 0; t >>= 1) {
    if (t & 1) acc = base * acc;
    base = base * base;
  }
  return acc;
}

}  // namespace

void adam_hyper_f64(double* out, std::int64_t step0, std::int64_t nsteps, const double hyper[6]) {
  const double lr = hyper[0], beta1 = hyper[1], beta2 = hyper[2];
  for (std::int64_t k = 0; k < nsteps; ++k) {
    const auto t = static_cast<std::uint64_t>(step0) + static_cast<std::uint64_t>(k);
    const double p1 = power(beta1, t), p2 = power(beta2, t);
    double* rec = out + 9 * k;
    rec[0] = lr / (1.0 - p1);
    rec[1] = 1.0 - beta1;
    rec[2] = beta2;
    rec[3] = 1.0 - beta2;
    rec[4] = hyper[3];
    rec[5] = std::sqrt(1.0 - p2);
    rec[6] = hyper[4];
    rec[7] = hyper[5];
    rec[8] = std::fma(-lr, hyper[4], 1.0);
  }
}

}  // namespace deruzo::bindings::hotpath_helpers
