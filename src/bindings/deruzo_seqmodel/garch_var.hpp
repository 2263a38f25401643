#pragma once
// Entries of the GARCH volatility fit and the VAR least-squares fit and forecast.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo_seqmodel {

PyObject* garch_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* var_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* var_forecast_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_seqmodel
