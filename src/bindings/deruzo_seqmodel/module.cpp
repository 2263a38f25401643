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
  static const deruzo::bindings::Entry entries[] = {
      {"x_sequence_host_numeric_mode", &x_sequence_host_numeric_mode_binding},
      {"x_sequence_host_vendor", &x_sequence_host_vendor_binding},
      {"x_sequence_host_column", &x_sequence_host_column_binding},
      {"x_sequence_host_sabotage", &x_sequence_host_sabotage_binding},
      {"x_sequence_numeric_mode", &x_sequence_host_numeric_mode_binding},
      {"x_sequence_vendor", &x_sequence_host_vendor_binding},
      {"rnn_fit", &rnn_fit_binding},
      {"rnn_predict", &rnn_predict_binding},
      {"rnn_n_params", &rnn_n_params_binding},
      {"optimizer_step", &optimizer_step_binding},
      {"stl", &stl_binding},
      {"var_fit", &var_fit_binding},
      {"var_forecast", &var_forecast_binding},
      {"mlp_fit", &mlp_fit_binding},
      {"mlp_predict", &mlp_predict_binding},
      {"adafactor_step", &adafactor_step_binding},
      {"lamb_step", &lamb_step_binding},
      {"layer_norm", &layer_norm_binding},
      {"theta", &theta_binding},
      {"croston", &croston_binding},
      {"croston_forecast", &croston_forecast_binding},
      {"ets", &ets_binding},
      {"garch", &garch_binding},
      {"epoch_schedule", &epoch_schedule_binding},
      {"prophet_days", &prophet_days_binding},
      {"prophet_features", &prophet_features_binding},
      {"prophet_changepoints", &prophet_changepoints_binding},
      {"prophet_fit", &prophet_fit_binding},
      {"prophet_predict", &prophet_predict_binding},
      {"moe_forward", &moe_forward_binding},
  };
  return deruzo::bindings::create_module("deruzo_seqmodel", entries, std::size(entries), "");
}
