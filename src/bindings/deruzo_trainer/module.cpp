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
  using namespace deruzo_trainer;
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_ENTRY(neural_arithmetic_profile)
      DERUZO_ENTRY(training_host_numeric_mode)
      DERUZO_ENTRY(training_host_vendor)
      DERUZO_ENTRY(training_host_column)
      DERUZO_ENTRY(training_host_sabotage)
      DERUZO_ENTRY(training_numeric_mode)
      DERUZO_ENTRY(training_vendor)
      DERUZO_ENTRY(optimizer_step)
      DERUZO_ENTRY(ce_loss)
      DERUZO_ENTRY(mlp_bias_activation)
      DERUZO_ENTRY(mlp_relu_backward)
      DERUZO_ENTRY(mlp_sum_rows)
      DERUZO_ENTRY(clip_grad_norm)
      DERUZO_ENTRY(accumulate)
      DERUZO_ENTRY(accumulation_is_aligned)
      DERUZO_ENTRY(embedding_forward)
      DERUZO_ENTRY(embedding_backward)
      DERUZO_ENTRY(rms_norm_forward)
      DERUZO_ENTRY(rms_norm_backward)
      DERUZO_ENTRY(linear_forward)
      DERUZO_ENTRY(neural_gemm)
      DERUZO_ENTRY(mlp_sessions)
      DERUZO_ENTRY(mlp_sessions_rows)
      DERUZO_ENTRY(residual_dropout)
      DERUZO_ENTRY(residual_dropout_backward)
      DERUZO_ENTRY(linear_backward)
      DERUZO_ENTRY(neural_rng)
      DERUZO_ENTRY(chunked_lm_head_v2_loss)
      DERUZO_ENTRY(chunked_lm_head_v2_train)
      DERUZO_ENTRY(training_chunked_lm_head_enabled)
      DERUZO_ENTRY(training_experiment_profile)};
  return deruzo::bindings::create_module("deruzo_trainer", entries, std::size(entries), nullptr);
}
