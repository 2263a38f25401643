#pragma once
// The Holt-Winters forecast and in-sample prediction entries, registered with the same
// behaviour by every module that offers them (deruzo_predictts, deruzo_smoothing).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "bindings/args.hpp"

namespace deruzo::bindings::holtwinters_host_predict {

// The integer readers of these entries ("holtwinters host: integers expected, not booleans").
inline constexpr Readers kArgs{"holtwinters host"};
// operator.index(obj) as int64; "bool"/"bool_" refused with "holtwinters host: integers
// expected, not booleans".
std::int64_t _hw_index(PyObject* obj);
// Refuses n <= frequency, then batch_size < 1, then a shape no fitted state has
// (frequency < 1 or n < 2 * frequency), naming the call word ("forecast", "predict").
void _refuse_state(std::int64_t n, std::int64_t batch_size, std::int64_t frequency, const char* word);

// holtwinters_forecast(state, out, params[n, batch_size, frequency, h], seasonal) -> batch_size * h.
PyObject* holtwinters_forecast_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// holtwinters_predict(state, out, params[n, batch_size, frequency, start, end], seasonal)
//   -> (end - start) * batch_size.
PyObject* holtwinters_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings::holtwinters_host_predict
