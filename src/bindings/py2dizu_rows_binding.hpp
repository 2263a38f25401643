#pragma once
// py2dizu_rows(mode, in_addr, out_addr, params): the reproducible row transforms, registered
// with identical behaviour by the estimators and linear-model modules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo::bindings {

PyObject* py2dizu_rows_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings
