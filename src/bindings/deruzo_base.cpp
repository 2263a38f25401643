// The deruzo_base module: init, registration table and the build probes.
#include "bindings/deruzo_base.hpp"

#include <iterator>

using deruzo::bindings::probe_cpu;
using deruzo::bindings::probe_false;
using deruzo::bindings::probe_one;

namespace deruzo_base {

// The probes pass on only the argument count; the arguments themselves are never looked at.
PyObject* core_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_one(n); }
PyObject* core_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_cpu(n); }
PyObject* core_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_cpu(n); }
PyObject* core_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* deruzo_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_cpu(n); }
PyObject* deruzo_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_one(n); }

}  // namespace deruzo_base

PyMODINIT_FUNC PyInit_deruzo_base() {
// Builds one table row per name by stringizing it and pasting a suffix: core_host_vendor becomes
// {"core_host_vendor", &deruzo_base::core_host_vendor_binding}. A name added to
// DERUZO_BASE_ENTRIES therefore needs a function with the _binding suffix in this namespace.
#define DERUZO_BASE_ROW(name) {#name, &deruzo_base::name##_binding},
  static const deruzo::bindings::Entry entries[] = {DERUZO_BASE_ENTRIES(DERUZO_BASE_ROW)};
#undef DERUZO_BASE_ROW
  return deruzo::bindings::create_module("deruzo_base", entries, std::size(entries));
}
