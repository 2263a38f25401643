#pragma once
// The contingency epilogues of deruzo_scoringplus: they hold the interpreter lock and use no
// workers.
#include <Python.h>

namespace deruzo_scoringplus {

PyObject* x_metrics_expected_mi_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_expected_mi_tasks_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_contingency_stats_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_mi_contingency_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_scoringplus
