#pragma once
// Entries registered with identical behaviour by several modules (support vectors,
// kernels, estimators, linear models).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo::bindings {

// py2dizu_linear_flags() -> 3: the constant flag word of the linear-model front ends.
PyObject* py2dizu_linear_flags_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings
