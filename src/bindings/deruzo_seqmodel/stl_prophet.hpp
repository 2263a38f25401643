/*
 * Declares six entry points that share CPython's fast-call signature, an argument array plus its
 * count, so callers need no definitions; PY_SSIZE_T_CLEAN comes before Python.h because that
 * header reads it.
 */
#pragma once
// Entries of the STL decomposition and the Prophet-style pipeline.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo_seqmodel {

PyObject* stl_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* prophet_days_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* prophet_features_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* prophet_changepoints_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* prophet_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* prophet_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_seqmodel
