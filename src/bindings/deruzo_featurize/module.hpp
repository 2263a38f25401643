#pragma once
// Entries of deruzo_featurize defined by its family units.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace deruzo_featurize {

// a·b element counts of elem_bytes each, refused with the entry's own `text` when either
// is negative or the bytes do not fit int64.
std::int64_t counted(std::int64_t a, std::int64_t b, const char* text, std::int64_t elem_bytes = 4);

PyObject* ii_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* ii_gather_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* ii_scatter_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* ii_conv_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* strat_folds_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* kfold_folds_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_featurize
