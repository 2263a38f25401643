#pragma once
// The one-class SVM of the proximity module: the float-float weight normalisation, the
// starting coefficients for ν, and the SMO solver of the ν dual on a given kernel matrix
// with its offset ρ. Serial on the calling thread; every float32 step flushed on the bits.
#include <cstdint>

#include "x_linear/ff.hpp"

namespace deruzo::x_neighbors::ocsvm_host {

// FF × FF with lo·hi added before hi·lo (x_linear::ff_mul takes the other order), lo·lo
// not formed.
x_linear::FF ff_mul_lohi(x_linear::FF a, x_linear::FF b);

// Block sums of w (n): blocks of 256 accumulated in float-float from (+0, +0), flushed
// inputs; the total folds the block sums in block order.
x_linear::FF weight_total(const float* w, std::int64_t n);

// u[i] = w[i] / Σw in float-float, rounded; flags[0] = some w < 0, flags[1] = Σw == 0 or
// n < 1 (then nothing else is written).
void op_unit_ff(const float* w, float* u, std::int32_t* flags, std::int64_t n);

// α[i] = min(w[i], remaining budget) while the budget ν·Σw (float-float) lasts, in index
// order; 0 afterwards. Nothing for n < 1.
void op_ocsvm_alpha_init(const float* w, float* alpha, std::int64_t n, float nu_hi, float nu_lo);

// SMO on min ½ αᵀKα, 0 <= α <= C, Σα fixed, from the given α: K (n × n) read, α updated in
// place, rho[0] and iterations[0] (updates made, saturated at 2^31 - 1) written. Stops when
// the gap is below eps, no pair can be chosen, or after max_iter updates.
void op_ocsvm(const float* K, const float* C, float* alpha, float* rho, std::int32_t* iterations, std::int64_t n,
              float eps, std::int64_t max_iter);

}  // namespace deruzo::x_neighbors::ocsvm_host
