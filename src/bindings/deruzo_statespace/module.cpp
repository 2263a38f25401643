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
#define ROW(name) {#name, &deruzo_statespace::name##_binding}
#define XROW(name, fn) {#name, &deruzo_statespace::fn##_binding}
  static const deruzo::bindings::Entry entries[] = {
      ROW(mamba_host_numeric_mode),
      ROW(mamba_host_vendor),
      ROW(mamba_host_column),
      ROW(mamba_host_sabotage),
      ROW(mamba_vendor),
      ROW(mamba_numeric_mode),
      ROW(mamba1_profile),
      ROW(mamba1_forward),
      ROW(mamba1_backward),
      ROW(mamba1_decode_step),
      ROW(mamba2_forward),
      ROW(mamba2_decode_step),
      ROW(mamba2_backward),
      ROW(mamba3_owned_weights_enabled),
      XROW(mamba3_prefill_session_create, mamba3_owned_create),
      XROW(mamba3_prefill_session_reports_optional, mamba3_owned_reports_optional),
      XROW(mamba3_prefill_session_info, mamba3_owned_info),
      XROW(mamba3_prefill_session_close, mamba3_owned_close),
      XROW(mamba3_prefill_session_install_weights, mamba3_owned_install),
      XROW(mamba3_prefill_session_forward_owned, mamba3_owned_forward),
      XROW(mamba3_prefill_session_backward_owned, mamba3_owned_backward),
      XROW(mamba3_prefill_session_export_weights, mamba3_owned_export),
      ROW(mamba3_forward),
      ROW(mamba3_forward_fresh),
      ROW(mamba3_decode_step),
      ROW(mamba3_backward),
      ROW(mamba3_forward_tape_enabled),
  };
#undef ROW
#undef XROW
  return deruzo::bindings::create_module("deruzo_statespace", entries, std::size(entries), "");
}
