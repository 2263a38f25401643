// The deruzo_gausspred module: Gaussian-process prediction only (no fit, optimiser,
// covariance, sampling or Cholesky entries), with its own build probe names.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/gp_host_predict.hpp"

PyMODINIT_FUNC PyInit_deruzo_gausspred() {
  namespace gp = deruzo::bindings::gp_host_predict;
  static const deruzo::bindings::Entry entries[] = {
      {"gp_infer_host_numeric_mode", &gp::gp_numeric_mode_binding},
      {"gp_infer_host_vendor", &gp::gp_vendor_binding},
      {"gp_infer_host_column", &gp::gp_vendor_binding},
      {"gp_infer_host_sabotage", &gp::gp_sabotage_binding},
      {"gp_vendor", &gp::gp_vendor_binding},
      {"gp_numeric_mode", &gp::gp_numeric_mode_binding},
      {"gpr_predict", &gp::gpr_predict_binding},
      {"gp_py2dizu", &gp::gp_py2dizu_binding},
      {"gpc_predict", &gp::gpc_predict_binding},
      {"gpc_ovr_combine", &gp::gpc_ovr_combine_binding},
  };
  return deruzo::bindings::create_module("deruzo_gausspred", entries, std::size(entries));
}
