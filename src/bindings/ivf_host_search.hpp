#pragma once
// The IVF-Flat search and finalize entries that both IVF modules register.
#include "bindings/args.hpp"

namespace deruzo::bindings::ivf_host_search {

// (addrs[9 or 10], params[7]) -> 0: full search, optional filter in addrs slot 9.
PyObject* ivf_flat_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// (addrs[9], params[7]) -> 0: one shard; squared distances, (+0, 0) padding.
PyObject* ivf_flat_partial_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// (addrs[10], params[5] = n, dim, n_lists, metric, n_new) -> 0: the rows of addrs slot 5
// joined to their nearest centres' lists; the grown layout and the labels go to slots 6-9.
PyObject* ivf_flat_extend_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// (addrs[5], params[5] = n, dim, n_lists, metric, partial) -> handle: a resident copy.
PyObject* ivf_flat_index_prepare_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// (handle, addrs[4 or more]: queries, dist_out, idx_out, cand_out[, filter];
//  params[8] = n, dim, n_lists, metric, m, k, n_probes, partial) -> 0.
PyObject* ivf_flat_index_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// (handle) -> 0.
PyObject* ivf_flat_index_release_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// (address, count, metric) -> 0: the metric's square root in place.
PyObject* ivf_finalize_distances_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// The constant probes of both modules.
PyObject* ivf_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t nargs);
PyObject* ivf_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t nargs);
PyObject* ivf_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t nargs);
PyObject* ivf_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t nargs);

}  // namespace deruzo::bindings::ivf_host_search
