#pragma once
// The three entries of resident forests (prepare, predict, release) over the host grove
// registry of a given global name: every module that registers them under its own
// registry name shares these bodies. Integers are read as int() reads them; the lock is
// held throughout, also while the row tasks run, so no forest is released under them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo::bindings::resident_forest {

// (offsets, columns, thresholds, left, leaves, [n_features, n_trees, num_outputs]) -> handle.
PyObject* prepare(PyObject* const* args, Py_ssize_t nargs, const char* registry);
// (handle, rows, out, [n_rows, n_features, num_outputs]) -> n_rows. With `rf_input` the
// walk reads a subnormal row value as zero (the random-forest form); without it compares
// the value as given (the extra-trees form). A refused non-finite row may leave other
// tasks' rows written.
PyObject* predict(PyObject* const* args, Py_ssize_t nargs, const char* registry, bool rf_input);
// (handle) -> None.
PyObject* release(PyObject* const* args, Py_ssize_t nargs, const char* registry);

}  // namespace deruzo::bindings::resident_forest
