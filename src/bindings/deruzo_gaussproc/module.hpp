#pragma once
// Entry functions of deruzo_gaussproc defined in its deruzo_gaussproc_*.cpp units.
#include <cstdint>
#include <string>

#include "bindings/args.hpp"

namespace deruzo_gaussproc {


PyObject* gp_log64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gp_theta_params_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gp_restart_uniforms_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

PyObject* gpr_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpr_predict_cov_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpr_sample_y_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* cholesky_factor_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* cholesky_solve_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpr_lml_grad_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpr_optimize_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gpc_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_gaussproc
