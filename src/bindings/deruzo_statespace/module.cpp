// The deruzo_statespace module: init, registration table and probes.
#include "bindings/deruzo_statespace/module.hpp"

#include <iterator>

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_statespace {

// The probes answer with constants and look at no machine state. The argument array stays unnamed
// because only the count n is handed on.
PyObject* mamba_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* mamba_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* mamba_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* mamba_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* mamba_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* mamba_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* mamba1_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
// False here matches session.cpp, where each owned-weights call refuses; a true answer alone would
// send callers to calls that cannot succeed.
PyObject* mamba3_owned_weights_enabled_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* mamba3_owned_reports_optional_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* mamba3_forward_tape_enabled_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

}  // namespace deruzo_statespace

PyMODINIT_FUNC PyInit_deruzo_statespace() {
  using namespace deruzo_statespace;
  // The table expands the same list that declares the entries in module.hpp, so a name added there
  // reaches both. Being static, it outlives this function, and std::size keeps the count in step
  // with the list.
  static const deruzo::bindings::Entry entries[] = {DERUZO_STATESPACE_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_statespace", entries, std::size(entries), "");
}
