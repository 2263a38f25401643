#pragma once
// Entries of deruzo_featurize defined by its family units.
// A call with an output over another of its buffers runs as one worker, its indices read once (core/placement.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "bindings/args.hpp"

#define DERUZO_FEATURIZE_ENTRIES(X)                                                                   \
  X(x_prep_host_numeric_mode) X(x_prep_host_vendor) X(x_prep_host_column) X(x_prep_host_sabotage)     \
  X(x_prep_run, run) X(x_prep_ii_rows, ii_rows) X(x_prep_ii_gather, ii_gather)                        \
  X(x_prep_ii_scatter, ii_scatter) X(x_prep_ii_conv, ii_conv) X(x_prep_numeric_mode) X(x_prep_vendor) \
  X(x_prep_strat_folds, strat_folds) X(x_prep_kfold_folds, kfold_folds) X(x_prep_py2dizu, py2dizu)    \
  X(x_prep_label_present, label_present) X(x_prep_idn_int, idn_int) X(x_prep_idn_fam, idn_fam)        \
  X(x_prep_classical_shared, classical_shared) X(x_prep_c08_routes, c08_routes)                       \
  X(x_prep_idn_fam2, idn_fam2)

namespace deruzo_featurize {
DERUZO_FEATURIZE_ENTRIES(DERUZO_DECLARE_ENTRY)

// The module's readers: address arguments are read as int() does, each refusal worded "x_prep".
inline constexpr deruzo::bindings::Readers kArgs{"x_prep"};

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
