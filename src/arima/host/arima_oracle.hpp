#pragma once
// Host ARIMA for orders with p, q, P <= 1, Q = 0 and at most one difference: parameter
// unpacking, differencing and undifferencing, and the batched Kalman filter that predicts
// in-sample and forecasts. Every float32 result that could be subnormal is flushed;
// nothing depends on the worker count. Failures throw deruzo::Refusal.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "arima/impl/tsa/arima_common.hpp"

namespace deruzo::arima::host {

using ArimaHostOrder = impl::tsa::ARIMAOrder;

struct ArimaHostParams {
  std::vector<float> mu, beta, ar, ma, sar, sma, sigma2;
};

// Refuses the orders the host does not restate (p, q or P above 1, Q != 0, d + D >= 2,
// p + q + k = 0); messages open with `name`.
void arima_host_refuse_unrestated(const ArimaHostOrder& order, const std::string& name);
// The flat vector (batch_size blocks of order.stride() values) into the seven lists.
ArimaHostParams _unpack(std::span<const float> params, const ArimaHostOrder& order, std::int64_t batch_size);

// Differences every series of n_obs values once at the order's lag (or copies them).
std::vector<float> _prepare_data(std::span<const float> ys, std::int64_t batch_size, std::int64_t n_obs,
                                 const ArimaHostOrder& order);
struct ExogPair {
  std::vector<float> data, future;
};
// The regressors (filter layout) differenced over the data and over the horizon.
ExogPair _filter_exog(std::span<const float> exog, std::span<const float> exog_fut, std::int64_t batch_size,
                      std::int64_t n_obs, std::int64_t n_steps, const ArimaHostOrder& order);
// Refuses the first infinity or NaN among values[0 .. n-1].
void _refuse_non_finite(std::span<const float> values, std::int64_t n, const std::string& name);
// Integrates a differenced forecast in place on observations ys (stride values per series).
void _finalize_forecast(std::vector<float>& fc, std::span<const float> ys, std::int64_t n_steps,
                        std::int64_t batch_size, std::int64_t stride, std::int64_t start, const ArimaHostOrder& order);

// Exogenous terms sum_j exog * beta per series and row (at least one entry).
std::vector<float> _obs_intercept(std::span<const float> exog, std::span<const float> beta, std::int64_t batch_size,
                                  std::int64_t n_rows, std::int64_t n_exog);
// Inverts the n x n column-major matrix in a[0 .. n*n) into ainv by LU with partial
// pivoting (a keeps the factors); 0, or e + 1 for a zero pivot at step e. n <= 25.
std::int64_t _lu_inverse(float* a, float* ainv, std::int64_t n);

struct KalmanResult {
  std::vector<float> fc;    // batch_size * n_steps (one element when n_steps is 0)
  std::vector<float> pred;  // batch_size * n_obs one-step-ahead predictions
};
// The batched Kalman filter over differenced series (order with d = D = 0).
KalmanResult _kalman(std::span<const float> ys, std::span<const float> exog, std::span<const float> exog_fut,
                     std::int64_t n_obs, const ArimaHostParams& params, const ArimaHostOrder& order,
                     std::int64_t batch_size, std::int64_t n_steps);

}  // namespace deruzo::arima::host
