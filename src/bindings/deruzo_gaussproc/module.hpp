#pragma once
// Entry functions of deruzo_gaussproc defined in its deruzo_gaussproc_*.cpp units.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <cstdint>
#include <string>

#include "bindings/args.hpp"

#define DERUZO_GAUSSPROC_ENTRIES(X)                                                                 \
  X(gp_host_numeric_mode, deruzo::bindings::gp_host_predict::gp_numeric_mode)                       \
  X(gp_host_vendor, deruzo::bindings::gp_host_predict::gp_vendor)                                   \
  X(gp_host_column, deruzo::bindings::gp_host_predict::gp_vendor)                                   \
  X(gp_host_sabotage, deruzo::bindings::gp_host_predict::gp_sabotage)                               \
  X(gp_vendor, deruzo::bindings::gp_host_predict::gp_vendor)                                        \
  X(gp_numeric_mode, deruzo::bindings::gp_host_predict::gp_numeric_mode) X(gpr_fit)                 \
  X(gpr_predict, deruzo::bindings::gp_host_predict::gpr_predict)                                    \
  X(gp_py2dizu, deruzo::bindings::gp_host_predict::gp_py2dizu) X(gpr_sample_y) X(gpr_predict_cov)   \
  X(gpr_lml_grad) X(gpr_optimize) X(gp_log64) X(gp_theta_params) X(gp_restart_uniforms) X(gpc_fit)  \
  X(gpc_predict, deruzo::bindings::gp_host_predict::gpc_predict)                                    \
  X(gpc_ovr_combine, deruzo::bindings::gp_host_predict::gpc_ovr_combine) X(cholesky_profile_jitter) \
  X(cholesky_factor) X(cholesky_solve)

namespace deruzo_gaussproc {
DERUZO_GAUSSPROC_ENTRIES(DERUZO_DECLARE_ENTRY)




}  // namespace deruzo_gaussproc
