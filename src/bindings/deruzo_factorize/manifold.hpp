#pragma once
// Entries of deruzo_factorize for manifold learning: neighbour graphs and shortest paths,
// local embedding weights, isotonic disparities and scaling.
#include "bindings/deruzo_factorize/module.hpp"

namespace deruzo::x_decomp::graph_host {

// A graph entry's buffer address, read with ssize_truncating; 0 is read as 0 (the entries
// refuse it where they touch the buffer).
std::int64_t _f(PyObject* obj);
// seq[i] as a graph dimension in [0, 2^31), else "x_decomp: graph dimension out of range".
std::int64_t _ni(PyObject* seq, Py_ssize_t i);

PyObject* graph_knn_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* graph_knn_dense_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* graph_radius_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* graph_radius_geo_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* graph_lle_iw_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* graph_components_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* graph_join_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* graph_dijkstra_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::graph_host

namespace deruzo::x_decomp::api {

PyObject* dijkstra_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lle_local_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lle_apply_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::api

namespace deruzo::x_decomp::mds_iso {

// A float32 (_fp) or int32 (_ip) address by the integer protocol; 0 is refused with
// "x_decomp: null buffer address".
std::int64_t _fp(PyObject* obj);
std::int64_t _ip(PyObject* obj);

PyObject* mds_setup_host_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mds_disp_host_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::mds_iso

namespace deruzo::x_decomp::mds {

PyObject* mds_fit_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::mds

namespace deruzo::x_decomp::lle_iter {

PyObject* lle_iterate_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::lle_iter
