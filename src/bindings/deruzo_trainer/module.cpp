// The deruzo_trainer module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_trainer/module.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_trainer {

PyObject* neural_arithmetic_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, "deruzo.neural-training.fp32.v1");
}
PyObject* training_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* training_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* training_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* training_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* training_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* training_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* training_chunked_lm_head_enabled_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_false(n);
}
PyObject* training_experiment_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, "baseline");
}

}  // namespace deruzo_trainer

PyMODINIT_FUNC PyInit_deruzo_trainer() {
#define ROW(name) {#name, &deruzo_trainer::name##_binding}
  static const deruzo::bindings::Entry entries[] = {
      ROW(neural_arithmetic_profile),
      ROW(training_host_numeric_mode),
      ROW(training_host_vendor),
      ROW(training_host_column),
      ROW(training_host_sabotage),
      ROW(training_numeric_mode),
      ROW(training_vendor),
      ROW(optimizer_step),
      ROW(ce_loss),
      ROW(mlp_bias_activation),
      ROW(mlp_relu_backward),
      ROW(mlp_sum_rows),
      ROW(clip_grad_norm),
      ROW(accumulate),
      ROW(accumulation_is_aligned),
      ROW(embedding_forward),
      ROW(embedding_backward),
      ROW(rms_norm_forward),
      ROW(rms_norm_backward),
      ROW(linear_forward),
      ROW(neural_gemm),
      ROW(mlp_sessions),
      ROW(mlp_sessions_rows),
      ROW(residual_dropout),
      ROW(residual_dropout_backward),
      ROW(linear_backward),
      ROW(neural_rng),
      ROW(chunked_lm_head_v2_loss),
      ROW(chunked_lm_head_v2_train),
      ROW(training_chunked_lm_head_enabled),
      ROW(training_experiment_profile)};
#undef ROW
  return deruzo::bindings::create_module("deruzo_trainer", entries, std::size(entries), nullptr);
}
