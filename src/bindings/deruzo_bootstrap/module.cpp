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
  using namespace deruzo_bootstrap;
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_ENTRY(resample_host_numeric_mode)
      DERUZO_ENTRY(resample_host_vendor)
      DERUZO_ENTRY(resample_host_column)
      DERUZO_ENTRY(resample_host_sabotage)
      DERUZO_ENTRY(resample_vendor)
      {"resample_ranges_parallel_available", &deruzo_bootstrap::resample_ranges_parallel_available},
      DERUZO_ENTRY(resample_numeric_mode)
      DERUZO_ENTRY(bootstrap)
      DERUZO_ENTRY(bootstrap_unpaired)
      DERUZO_ENTRY(permutation_test)
      DERUZO_ENTRY(permutation_samples)
      DERUZO_ENTRY(resample_indices)
      DERUZO_ENTRY(monte_carlo_integrate)};
  return deruzo::bindings::create_module("deruzo_bootstrap", entries, std::size(entries), nullptr);
}
