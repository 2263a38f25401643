#pragma once
// The ARIMA forecast and prediction entries and their drivers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

#include "arima/host/arima_oracle.hpp"
#include "bindings/buffers.hpp"

namespace deruzo::bindings::arima_host_predict {

// batch_size < 1, then n_obs < 2, refused with the entry's name.
void _refuse_shape(std::int64_t batch_size, std::int64_t n_obs, const std::string& name);
// The element counts of an entry's buffers, each formed once by the entry's checks:
// batch_size x n_obs values of y, batch_size x order.stride() parameters, and batch_size x
// the steps of the result.
struct ArimaCounts {
  std::int64_t series, params, out;
};
// The entry's buffers, declared in `call` as the entry reads their addresses (none null).
struct ArimaBuffers {
  Declared<const float> y, exog, exog_future, parameters;
  Declared<float> out;
};
// Copies, differences, filters and integrates; writes counts.out = batch_size * n_steps
// forecasts to `out` (series after series) only when every step succeeded. Returns the
// count. Every buffer is listed in `call` as it is copied, and the result is written under
// its verdict.
std::int64_t _forecast_into(Buffers& call, const ArimaCounts& counts, const ArimaBuffers& b, std::int64_t batch_size,
                            std::int64_t n_obs, std::int64_t n_steps, const arima::host::ArimaHostOrder& order);
// In-sample predictions over [start, end) (NaN before d + s*D), then forecasts past n_obs;
// counts.out = batch_size * (end - start).
std::int64_t _predict_in_sample_into(Buffers& call, const ArimaCounts& counts, const ArimaBuffers& b,
                                     std::int64_t batch_size, std::int64_t n_obs, std::int64_t start,
                                     std::int64_t end, const arima::host::ArimaHostOrder& order);

PyObject* arima_forecast_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* arima_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings::arima_host_predict
