// The deruzo_base module: init, registration table and the build probes.
#include "bindings/deruzo_base/module.hpp"

#include <iterator>

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_base {

// Each probe ignores its arguments and hands the helper only their count n with a fixed answer.
PyObject* core_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* core_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* core_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* core_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* deruzo_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* deruzo_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

}  // namespace deruzo_base

PyMODINIT_FUNC PyInit_deruzo_base() {
  using namespace deruzo_base;
  // The table expands from the header's list, so a name added there must also have a matching
  // _binding function. It is static, so its rows stay valid after the init function returns.
  static const deruzo::bindings::Entry entries[] = {DERUZO_BASE_ENTRIES(DERUZO_ENTRY)};
  // The length comes from the array itself and follows the list without a hand-kept count.
  return deruzo::bindings::create_module("deruzo_base", entries, std::size(entries));
}
