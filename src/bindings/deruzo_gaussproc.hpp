#pragma once
// Entry functions of deruzo_gaussproc defined in its deruzo_gaussproc_*.cpp units.
#include <cstdint>

#include "bindings/args.hpp"

namespace deruzo_gaussproc {

// The optimiser's restart uniform for restart `restart`, slot `dim`: Philox4x32-10 keyed by
// (seed_lo, seed_hi) at counter (restart, dim, 0, 0x47504F52) (low 32 bits of each), word 0's
// top 24 bits times 2^-24: a float32 in [0, 1).
float gp_restart_uniform32(std::uint32_t seed_lo, std::uint32_t seed_hi, std::int64_t restart, std::int64_t dim);

PyObject* gp_log64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gp_theta_params_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gp_restart_uniforms_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

PyObject* gpr_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpr_predict_cov_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpr_sample_y_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* cholesky_factor_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* cholesky_solve_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_gaussproc
