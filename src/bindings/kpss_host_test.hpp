#pragma once
// The KPSS entries, registered with the same behaviour by every module that offers them
// (deruzo_predictts, deruzo_smoothing).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "bindings/args.hpp"

namespace deruzo::bindings::kpss_host_test {

// The integer readers of these entries ("kpss host: integers expected, not booleans").
inline constexpr Readers kArgs{"kpss host"};
// operator.index(obj) as int64; booleans refused with "kpss host: integers expected, not booleans".
std::int64_t _kpss_index(PyObject* obj);
// The batched KPSS test: checks (batch_size, n_obs, n_obs > d + s*D, d and D >= 0), copies
// and checks y (the listed pointer; null refused as "deruzo: null float32 buffer address"),
// differences and tests every series, then writes batch_size flags (int32) and statistics
// (float32). Nothing is written on a refusal. Serial.
void _kpss_flags_host(const float* y, std::int64_t batch_size, std::int64_t n_obs, std::int64_t d,
                      std::int64_t seasonal_d, std::int64_t s, float pval_threshold, std::int32_t* flags,
                      float* statistics);

// kpss_test(y, flags, statistics, params[batch_size, n_obs, d, D, s, pval_threshold]) -> batch_size.
PyObject* kpss_test_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// select_d(y, orders, params[batch_size, n_obs, D, s, d_max, pval_threshold]) -> batch_size.
PyObject* select_d_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings::kpss_host_test
