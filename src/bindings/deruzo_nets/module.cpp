// The deruzo_nets module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_nets/module.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_nets {

PyObject* neural_arithmetic_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, "deruzo.neural-training.fp32.v1");
}
PyObject* neural_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* neural_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* neural_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* neural_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

}  // namespace deruzo_nets

PyMODINIT_FUNC PyInit_deruzo_nets() {
#define ROW(name) {#name, &deruzo_nets::name##_binding}
  static const deruzo::bindings::Entry entries[] = {
      ROW(neural_arithmetic_profile),
      ROW(neural_host_numeric_mode),
      ROW(neural_host_vendor),
      ROW(neural_host_column),
      ROW(neural_host_sabotage),
      ROW(mlp_forward_logits),
      ROW(transformer_forward_fresh),
      ROW(transformer_forward),
      ROW(transformer_forward_int15),
      ROW(transformer_decode_step),
      ROW(mamba1_forward_fresh),
      ROW(mamba1_forward),
      ROW(mamba1_decode_step),
      ROW(mamba2_forward_fresh),
      ROW(mamba2_forward),
      ROW(mamba2_decode_step),
      ROW(mamba3_forward_fresh),
      ROW(mamba3_forward),
      ROW(mamba3_decode_step),
      ROW(embedding_forward),
      ROW(rms_norm_forward),
      ROW(linear_forward)};
#undef ROW
  return deruzo::bindings::create_module("deruzo_nets", entries, std::size(entries), " ");
}
