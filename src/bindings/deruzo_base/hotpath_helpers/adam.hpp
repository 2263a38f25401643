#pragma once
// Per-step constants of consecutive Adam steps.
#include <cstdint>

namespace deruzo::bindings::hotpath_helpers {

// hyper = {lr, beta1, beta2, h3, h4, h5}. For k < nsteps, t = step0 + k, writes the nine
// float64 values out[9k .. 9k+8] = lr / (1 - beta1^t), 1 - beta1, beta2, 1 - beta2, h3,
// sqrt(1 - beta2^t), h4, h5, fma(-lr, h4, 1); the powers by square-and-multiply from the
// lowest bit of t. step0 >= 1.
void adam_hyper_f64(double* out, std::int64_t step0, std::int64_t nsteps, const double hyper[6]);

}  // namespace deruzo::bindings::hotpath_helpers
