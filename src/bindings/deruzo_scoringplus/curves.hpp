#pragma once
// The curve epilogues of deruzo_scoringplus: they hold the interpreter lock and use no workers.
#include <Python.h>

namespace deruzo_scoringplus {

PyObject* x_metrics_curve_roc_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_curve_pr_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_curve_det_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_auc_xy_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_scoringplus
