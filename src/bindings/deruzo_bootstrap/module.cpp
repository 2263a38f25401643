// The deruzo_bootstrap module: init, registration table and probes.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_bootstrap/bootstrap.hpp"
#include "bindings/deruzo_bootstrap/resampling.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

#define DERUZO_BOOTSTRAP_ENTRIES(X)                                                  \
  X(resample_host_numeric_mode) X(resample_host_vendor) X(resample_host_column)      \
  X(resample_host_sabotage) X(resample_vendor) X(resample_ranges_parallel_available) \
  X(resample_numeric_mode) X(bootstrap) X(bootstrap_unpaired) X(permutation_test)    \
  X(permutation_samples) X(resample_indices) X(monte_carlo_integrate)

namespace deruzo_bootstrap {
DERUZO_BOOTSTRAP_ENTRIES(DERUZO_DECLARE_ENTRY)

PyObject* resample_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* resample_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* resample_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* resample_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* resample_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* resample_ranges_parallel_available_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_int(n, 1);
}
PyObject* resample_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

}  // namespace deruzo_bootstrap

PyMODINIT_FUNC PyInit_deruzo_bootstrap() {
  using namespace deruzo_bootstrap;
  static const deruzo::bindings::Entry entries[] = {DERUZO_BOOTSTRAP_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_bootstrap", entries, std::size(entries), nullptr);
}
