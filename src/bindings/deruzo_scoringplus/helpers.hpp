/*
 * Declares the entry points that module.cpp lists in its entry macro, from which both their
 * declarations and the module's function table are built. They share one calling shape: an ignored
 * first object, a borrowed array of positional arguments and its length. The array carries no
 * terminator, so an implementation has to test nargs before it indexes args, and a new entry needs
 * its name in that macro as well.
 */
#pragma once
// The row, class, NDCG and cluster-score epilogues of deruzo_scoringplus: they hold the
// interpreter lock and use no workers.
#include <Python.h>

namespace deruzo_scoringplus {

PyObject* x_metrics_row_sum_range_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_row_sum_range_tasks_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_scatter_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_class_sums_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_encode_small_i64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_first_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_ovo_pair_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_ndcg_mean_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_centroids_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_ch_extra_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* x_metrics_db_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_scoringplus
