#pragma once
// The smoothing entries of deruzo_seqmodel: Theta, Croston's method and ETS.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo_seqmodel {

PyObject* theta_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* croston_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* croston_forecast_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* ets_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_seqmodel
