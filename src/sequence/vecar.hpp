#pragma once
// Vector autoregression: the lagged design, power-of-two column scaling, the Cholesky
// solve of the normal equations and the h-step forecast, as kernels of the sequence
// executor. float32 with every result flushed.
#include <cstdint>

#include "sequence/catalogue.hpp"

namespace deruzo::sequence::vecar {

// Kernel 17, item q of D·T: design element X[t][d] (and Y[t][d] for d < K).
void op_var_design(std::int64_t q, const ops::Args& a);
// Kernel 18, item d: column d of X scaled into [1, 2) by a power of two; the scale stored.
void op_colscale(std::int64_t d, const ops::Args& a);
// Kernel 19, one item: Cholesky factor of A in place and the K right-hand columns of B
// solved; status 0, or g + 1 when pivot g is not positive.
void op_cholsolve(std::int64_t, const ops::Args& a);
// Kernel 21, one item: h forecasts of K variables from the last p observations.
void op_var_forecast(std::int64_t, const ops::Args& a);

}  // namespace deruzo::sequence::vecar

namespace deruzo::sequence::catalogue {
template <> struct Kernel<17> {
  static void item(std::int64_t i, const Args& a) { vecar::op_var_design(i, a); }
};
template <> struct Kernel<18> {
  static void item(std::int64_t i, const Args& a) { vecar::op_colscale(i, a); }
};
template <> struct Kernel<19> {
  static void item(std::int64_t i, const Args& a) { vecar::op_cholsolve(i, a); }
};
template <> struct Kernel<21> {
  static void item(std::int64_t i, const Args& a) { vecar::op_var_forecast(i, a); }
};
}  // namespace deruzo::sequence::catalogue
