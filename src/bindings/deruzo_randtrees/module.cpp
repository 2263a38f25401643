// The deruzo_randtrees module: init and probes.
#include "bindings/deruzo_randtrees/module.hpp"

#include <iterator>

using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_randtrees {

// The fits convert their addresses, integer slots and first tree id through this function, so a
// change here alters what all of them accept.
std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

// The item stays in scope until the conversion is done, and the result is a plain integer that
// does not depend on it.
std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {
  const deruzo::bindings::Item item(seq, i);
  return _index(item.get());
}

// The probes give fixed answers and look at nothing but the argument count.
PyObject* trees_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* trees_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* trees_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* trees_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_false(n);
}
PyObject* trees_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* trees_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

}  // namespace deruzo_randtrees

PyMODINIT_FUNC PyInit_deruzo_randtrees() {
  using namespace deruzo_randtrees;
  // Static, so the table outlasts this call; its length is taken from the array and follows the
  // macro's list.
  static const deruzo::bindings::Entry entries[] = {DERUZO_RANDTREES_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_randtrees", entries, std::size(entries));
}
