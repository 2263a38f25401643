// The deruzo_randforest module: init, probes and the integer conversion.
#include "bindings/deruzo_randforest/module.hpp"

#include <iterator>

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_randforest {

std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

// The item keeps its reference until the conversion is done, so an object that the subscript
// created just for this call is not freed too early.
std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {
  const deruzo::bindings::Item item(seq, i);
  return _index(item.get());
}

// The probes answer with constants; only the argument count is passed on, and no argument is read.
PyObject* rf_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* rf_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* rf_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* rf_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* rf_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* rf_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

}  // namespace deruzo_randforest

PyMODINIT_FUNC PyInit_deruzo_randforest() {
  using namespace deruzo_randforest;
  // The table is built from the same list as the weak declarations, so a name added there is
  // declared and offered for registration together. It is static, so it outlives this init call.
  static const deruzo::bindings::Entry entries[] = {DERUZO_RANDFOREST_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_randforest", entries, std::size(entries));
}
