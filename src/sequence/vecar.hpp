#pragma once
// Vector autoregression: the lagged design, power-of-two column scaling, the Cholesky
// solve of the normal equations and the h-step forecast, as kernels of the sequence
// executor. float32 with every result flushed.
#include <cstdint>

#include "sequence/kernel.hpp"

namespace deruzo::sequence::vecar {

// The slots of kernel 17: `vars` = K variables, `lags` = p, `trend` = 1 for the constant column, `cols` = D.
struct VarDesignSlots {
  struct {
    const float* y;
    float* x;
    float* targets;
  } p;
  struct {
    std::int64_t vars;
    std::int64_t lags;
    std::int64_t trend;
    std::int64_t cols;
  } i;
};
// Kernel 17, item q of D·T: design element X[t][d] (and Y[t][d] for d < K).
void op_var_design(std::int64_t q, const ops::Args& a);
// The slots of kernel 18.
struct ColscaleSlots {
  struct {
    float* x;
    float* scales;
  } p;
  struct {
    std::int64_t rows;
    std::int64_t cols;
  } i;
};
// Kernel 18, item d: column d of X scaled into [1, 2) by a power of two; the scale stored.
void op_colscale(std::int64_t d, const ops::Args& a);
// Design rows per block of design_by_rows: about 32768 floats, at least 64 rows.
inline std::int64_t design_block_rows(std::int64_t cols) {
  const std::int64_t r = cols > 0 ? 32768 / cols : 32768;
  return r < 64 ? 64 : r;
}
// Kernel 17 over all D·T items followed by kernel 18 over the D columns, by blocks of
// design_block_rows(D) rows on at most `tasks` tasks: each block writes its rows and its
// column maxima, the maxima are folded in block order, then each block is scaled. The
// same X, targets and scales at every task count.
void design_by_rows(const VarDesignSlots& s, float* scales, std::int64_t rows, std::int64_t tasks);
// The slots of kernel 19: A is dim × dim, B dim × rhs.
struct CholsolveSlots {
  struct {
    float* a;
    float* b;
    float* status;
  } p;
  struct {
    std::int64_t dim;
    std::int64_t rhs;
  } i;
};
// Kernel 19, one item: Cholesky factor of A in place and the K right-hand columns of B
// solved; status 0, or g + 1 when pivot g is not positive.
void op_cholsolve(std::int64_t, const ops::Args& a);
// The slots of kernel 21.
struct VarForecastSlots {
  struct {
    const float* history;
    const float* coef;
    float* out;
  } p;
  struct {
    std::int64_t vars;
    std::int64_t lags;
    std::int64_t trend;
    std::int64_t steps;
  } i;
};
// Kernel 21, one item: h forecasts of K variables from the last p observations.
void op_var_forecast(std::int64_t, const ops::Args& a);

}  // namespace deruzo::sequence::vecar

namespace deruzo::sequence::catalogue {
template <> struct Kernel<kernel::var_design> {
  static void item(std::int64_t i, const Args& a) { vecar::op_var_design(i, a); }
};
template <> struct Kernel<kernel::colscale> {
  static void item(std::int64_t i, const Args& a) { vecar::op_colscale(i, a); }
};
template <> struct Kernel<kernel::cholsolve> {
  static void item(std::int64_t i, const Args& a) { vecar::op_cholsolve(i, a); }
};
template <> struct Kernel<kernel::var_forecast> {
  static void item(std::int64_t i, const Args& a) { vecar::op_var_forecast(i, a); }
};
}  // namespace deruzo::sequence::catalogue
