#include "bindings/ivf_host_search.hpp"

#include "bindings/hostptr.hpp"
#include "bindings/ivf_index_arrays.hpp"
#include "core/refusal.hpp"
#include "ivf/impl/neighbors/ivf_common.hpp"

namespace deruzo::bindings::ivf_host_search {

namespace {

using namespace ivf_index_arrays;

PyObject* search_arrays(PyObject* addrs, PyObject* params, bool partial) {
  const IvfHostIndex index = ivf_read_index_arrays(addrs, params, "ivf_flat_search", 9, 7, partial, !partial);
  std::vector<std::int32_t> filter;
  if (seq_length(addrs) >= 10) filter = hostptr::read_i32(int_item(addrs, 9), index.n_rows);
  const SearchExtents e = ivf_search_extents(params);
  const std::vector<float> queries = hostptr::read_f32(int_item(addrs, 5), e.m * index.dim);
  IvfSearchResult result;
  {
    Unlocked nogil;
    result = ivf::host::host_ivf_search(index, queries, e.m, e.k, e.n_probes, partial, filter);
  }
  ivf_write_search_result(addrs, result);
  return PyLong_FromLong(0);
}

}  // namespace

PyObject* ivf_flat_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    return search_arrays(args[0], args[1], false);
  });
}

PyObject* ivf_flat_partial_search_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    return search_arrays(args[0], args[1], true);
  });
}

PyObject* ivf_finalize_distances_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t count = int_arg(args[1]);
    if (count < 0) throw Refusal("distance count must be nonnegative");
    std::vector<float> values = hostptr::read_f32(int_arg(args[0]), count);
    const std::int64_t metric = int_arg(args[2]);
    ivf::impl::neighbors::postprocess_distances(values, metric);
    const std::int64_t address = int_arg(args[0]);
    hostptr::require_address(address, "float32");
    hostptr::write_out(address, values);
    return PyLong_FromLong(0);
  });
}

PyObject* ivf_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_str(nargs, "cpu"); }
PyObject* ivf_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_int(nargs, 1); }
PyObject* ivf_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_str(nargs, "cpu"); }
PyObject* ivf_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_false(nargs); }

}  // namespace deruzo::bindings::ivf_host_search
