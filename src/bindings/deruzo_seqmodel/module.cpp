// The deruzo_seqmodel module: init, registration table and probes. The model entries run
// on sequence::exec::HostExec and are registered here, in the module's fixed order, as
// their units are built.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_seqmodel/garch_var.hpp"
#include "bindings/deruzo_seqmodel/stl_prophet.hpp"
#include "bindings/deruzo_seqmodel/module.hpp"
#include "bindings/deruzo_seqmodel/smoothing.hpp"

namespace deruzo_seqmodel {

PyObject* x_sequence_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_int(n, 1);
}
PyObject* x_sequence_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_str(n, "cpu");
}
PyObject* x_sequence_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_str(n, "cpu");
}
PyObject* x_sequence_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_false(n);
}

}  // namespace deruzo_seqmodel

PyMODINIT_FUNC PyInit_deruzo_seqmodel() {
  using namespace deruzo_seqmodel;
  // The two short names are second names of the numeric-mode and vendor probes.
  static const deruzo::bindings::Entry entries[] = {DERUZO_SEQMODEL_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_seqmodel", entries, std::size(entries), "");
}
