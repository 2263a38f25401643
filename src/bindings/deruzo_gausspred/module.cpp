// The deruzo_gausspred module: Gaussian-process prediction only (no fit, optimiser,
// covariance, sampling or Cholesky entries), with its own build probe names.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/gp_host_predict.hpp"

#define DERUZO_GAUSSPRED_ENTRIES(X)                                                                   \
  X(gp_infer_host_numeric_mode, gp::gp_numeric_mode) X(gp_infer_host_vendor, gp::gp_vendor)           \
  X(gp_infer_host_column, gp::gp_vendor) X(gp_infer_host_sabotage, gp::gp_sabotage)                   \
  X(gp_vendor, gp::gp_vendor) X(gp_numeric_mode, gp::gp_numeric_mode) X(gpr_predict, gp::gpr_predict) \
  X(gp_py2dizu, gp::gp_py2dizu) X(gpc_predict, gp::gpc_predict)                                       \
  X(gpc_ovr_combine, gp::gpc_ovr_combine)

PyMODINIT_FUNC PyInit_deruzo_gausspred() {
  namespace gp = deruzo::bindings::gp_host_predict;
  static const deruzo::bindings::Entry entries[] = {DERUZO_GAUSSPRED_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_gausspred", entries, std::size(entries));
}
