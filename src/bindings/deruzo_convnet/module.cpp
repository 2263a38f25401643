// The deruzo_convnet module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_convnet/module.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_convnet {

// The two literals join into one string, so the semicolon closing the first piece is what
// separates its last field from graph-ni57.
constexpr const char* kProfile =
    "deruzo.x_cnn.identical.v1;gemm=deruzo.identical.gemm.fp32.v1;bn-block=1;norm-ni17=0;gap-block=1;"
    "graph-ni57=0;loss-device=1;loss-leaf=32";

// The probes below ignore the argument array and hand just its count to a shared helper along with
// a fixed answer, so what they report depends neither on argument values nor on module state.
PyObject* x_cnn_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_cnn_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_cnn_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_cnn_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* idn2_flags_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 7); }
PyObject* neural_tape_budget_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, -1); }
PyObject* neural_numerical_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, kProfile);
}

}  // namespace deruzo_convnet

PyMODINIT_FUNC PyInit_deruzo_convnet() {
  using namespace deruzo_convnet;
  // Registration order is the module's contract.
  static const deruzo::bindings::Entry entries[] = {DERUZO_CONVNET_ENTRIES(DERUZO_ENTRY)};
  // The table is static, so its storage outlasts this call, and its length comes from the array
  // itself: an entry added to the list macro is counted here without a second edit.
  return deruzo::bindings::create_module("deruzo_convnet", entries, std::size(entries), nullptr, "x_cnn_");
}
