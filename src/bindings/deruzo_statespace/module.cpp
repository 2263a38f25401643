// The deruzo_statespace module: init, registration table and probes.
#include "bindings/deruzo_statespace/module.hpp"

#include <iterator>

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_statespace {
namespace {

PyObject* mamba_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* mamba_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* mamba_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* mamba_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* mamba_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* mamba_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* mamba1_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* mamba3_owned_weights_enabled_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* mamba3_owned_reports_optional_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* mamba3_forward_tape_enabled_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

}  // namespace
}  // namespace deruzo_statespace

PyMODINIT_FUNC PyInit_deruzo_statespace() {
  using namespace deruzo_statespace;
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_ENTRY(mamba_host_numeric_mode)
      DERUZO_ENTRY(mamba_host_vendor)
      DERUZO_ENTRY(mamba_host_column)
      DERUZO_ENTRY(mamba_host_sabotage)
      DERUZO_ENTRY(mamba_vendor)
      DERUZO_ENTRY(mamba_numeric_mode)
      DERUZO_ENTRY(mamba1_profile)
      DERUZO_ENTRY(mamba1_forward)
      DERUZO_ENTRY(mamba1_backward)
      DERUZO_ENTRY(mamba1_decode_step)
      DERUZO_ENTRY(mamba2_forward)
      DERUZO_ENTRY(mamba2_decode_step)
      DERUZO_ENTRY(mamba2_backward)
      DERUZO_ENTRY(mamba3_owned_weights_enabled)
      DERUZO_ENTRY(mamba3_prefill_session_create, mamba3_owned_create)
      DERUZO_ENTRY(mamba3_prefill_session_reports_optional, mamba3_owned_reports_optional)
      DERUZO_ENTRY(mamba3_prefill_session_info, mamba3_owned_info)
      DERUZO_ENTRY(mamba3_prefill_session_close, mamba3_owned_close)
      DERUZO_ENTRY(mamba3_prefill_session_install_weights, mamba3_owned_install)
      DERUZO_ENTRY(mamba3_prefill_session_forward_owned, mamba3_owned_forward)
      DERUZO_ENTRY(mamba3_prefill_session_backward_owned, mamba3_owned_backward)
      DERUZO_ENTRY(mamba3_prefill_session_export_weights, mamba3_owned_export)
      DERUZO_ENTRY(mamba3_forward)
      DERUZO_ENTRY(mamba3_forward_fresh)
      DERUZO_ENTRY(mamba3_decode_step)
      DERUZO_ENTRY(mamba3_backward)
      DERUZO_ENTRY(mamba3_forward_tape_enabled)
  };
  return deruzo::bindings::create_module("deruzo_statespace", entries, std::size(entries), "");
}
