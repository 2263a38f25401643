// The deruzo_bootstrap module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_bootstrap/bootstrap.hpp"
#include "bindings/deruzo_bootstrap/resampling.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_bootstrap {

PyObject* resample_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* resample_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* resample_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* resample_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* resample_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* resample_ranges_parallel_available(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* resample_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

}  // namespace deruzo_bootstrap

PyMODINIT_FUNC PyInit_deruzo_bootstrap() {
#define ROW(name) {#name, &deruzo_bootstrap::name##_binding}
  static const deruzo::bindings::Entry entries[] = {
      ROW(resample_host_numeric_mode),
      ROW(resample_host_vendor),
      ROW(resample_host_column),
      ROW(resample_host_sabotage),
      ROW(resample_vendor),
      {"resample_ranges_parallel_available", &deruzo_bootstrap::resample_ranges_parallel_available},
      ROW(resample_numeric_mode),
      ROW(bootstrap),
      ROW(bootstrap_unpaired),
      ROW(permutation_test),
      ROW(permutation_samples),
      ROW(resample_indices),
      ROW(monte_carlo_integrate)};
#undef ROW
  return deruzo::bindings::create_module("deruzo_bootstrap", entries, std::size(entries), nullptr);
}
