// The deruzo_base module: init, registration table and the build probes.
#include "bindings/deruzo_base.hpp"

#include <iterator>

using deruzo::bindings::probe;

namespace deruzo_base {
namespace {

PyObject* one() { return PyLong_FromLong(1); }
PyObject* cpu() { return deruzo::bindings::new_str("cpu"); }

}  // namespace

PyObject* core_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, one); }
PyObject* core_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, cpu); }
PyObject* core_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, cpu); }
PyObject* core_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { Py_RETURN_FALSE; });
}
PyObject* deruzo_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, cpu); }
PyObject* deruzo_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe(n, one); }

}  // namespace deruzo_base

PyMODINIT_FUNC PyInit_deruzo_base() {
#define DERUZO_BASE_ROW(name) {#name, &deruzo_base::name##_binding},
  static const deruzo::bindings::Entry entries[] = {DERUZO_BASE_ENTRIES(DERUZO_BASE_ROW)};
#undef DERUZO_BASE_ROW
  return deruzo::bindings::create_module("deruzo_base", entries, std::size(entries));
}
