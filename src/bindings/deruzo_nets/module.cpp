// The deruzo_nets module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_nets/module.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_nets {

// The probes look at none of their arguments and pass only the argument count to the shared
// helper. Their answers are constants, so they report nothing measured at run time.
PyObject* neural_arithmetic_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, "deruzo.neural-training.fp32.v1");
}
PyObject* neural_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* neural_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* neural_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* neural_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

}  // namespace deruzo_nets

PyMODINIT_FUNC PyInit_deruzo_nets() {
  using namespace deruzo_nets;
  // Built from the same list that declares the entries in the header, so adding a name there also
  // requires its _binding function. Being static, the table outlives this call.
  static const deruzo::bindings::Entry entries[] = {DERUZO_NETS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_nets", entries, std::size(entries), " ");
}
