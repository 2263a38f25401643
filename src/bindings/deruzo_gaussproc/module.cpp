// The deruzo_gaussproc module: Gaussian-process fits, covariances and the Cholesky calls,
// with the prediction entries it shares with deruzo_gausspred and its own build probes.
#include "bindings/deruzo_gaussproc/module.hpp"

#include <iterator>

#include "bindings/gp_host_predict.hpp"

namespace deruzo_gaussproc {
namespace {

using deruzo::bindings::gp_host_predict::gp_probe;

PyObject* cholesky_profile_jitter_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return gp_probe(n, [] { return PyFloat_FromDouble(0x1p-20); });
}

}  // namespace
}  // namespace deruzo_gaussproc

PyMODINIT_FUNC PyInit_deruzo_gaussproc() {
  namespace gp = deruzo::bindings::gp_host_predict;
  using namespace deruzo_gaussproc;
  static const deruzo::bindings::Entry entries[] = {
      {"gp_host_numeric_mode", &gp::gp_numeric_mode_binding},
      {"gp_host_vendor", &gp::gp_vendor_binding},
      {"gp_host_column", &gp::gp_vendor_binding},
      {"gp_host_sabotage", &gp::gp_sabotage_binding},
      {"gp_vendor", &gp::gp_vendor_binding},
      {"gp_numeric_mode", &gp::gp_numeric_mode_binding},
      {"gpr_fit", &gpr_fit_binding},
      {"gpr_predict", &gp::gpr_predict_binding},
      {"gp_py2dizu", &gp::gp_py2dizu_binding},
      {"gpr_sample_y", &gpr_sample_y_binding},
      {"gpr_predict_cov", &gpr_predict_cov_binding},
      {"gpr_lml_grad", &gpr_lml_grad_binding},
      {"gpr_optimize", &gpr_optimize_binding},
      {"gp_log64", &gp_log64_binding},
      {"gp_theta_params", &gp_theta_params_binding},
      {"gp_restart_uniforms", &gp_restart_uniforms_binding},
      {"gpc_fit", &gpc_fit_binding},
      {"gpc_predict", &gp::gpc_predict_binding},
      {"gpc_ovr_combine", &gp::gpc_ovr_combine_binding},
      {"cholesky_profile_jitter", &cholesky_profile_jitter_binding},
      {"cholesky_factor", &cholesky_factor_binding},
      {"cholesky_solve", &cholesky_solve_binding},
  };
  return deruzo::bindings::create_module("deruzo_gaussproc", entries, std::size(entries));
}
