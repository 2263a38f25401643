// The deruzo_kernels module: init, registration table and the capability probes.
#include "bindings/deruzo_kernels/module.hpp"

#include <iterator>

#include "bindings/args.hpp"
#include "bindings/scale_gamma_binding.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_kernels {

// A probe reads no arguments; it hands their count to the helper along with its constant. The same
// 1 is repeated in kernel_methods_numeric_mode_binding, so change both together.
PyObject* kernel_methods_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_int(n, 1);
}
PyObject* kernel_methods_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* kernel_methods_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* kernel_methods_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* kernel_methods_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* kernel_methods_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

}  // namespace deruzo_kernels

PyMODINIT_FUNC PyInit_deruzo_kernels() {
  using namespace deruzo_kernels;
  // Built from the same list that declares the functions in the header, so a name added there
  // needs a definition with the _binding suffix. The table is static and outlives this call.
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_KERNELS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_kernels", entries, std::size(entries));
}
