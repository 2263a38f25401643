#pragma once
// deruzo_factorize entries of the latent-factor estimators: factor analysis, factor
// rotation, FastICA and partial least squares.
#include "bindings/args.hpp"

namespace deruzo::x_decomp::api {

// x_decomp_fa_em_main(x, psi, components, trace, params, fparams) -> iterations run.
PyObject* fa_em_main_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// x_decomp_dsum_f32(x, n) -> the float64 sum of n float32 values in index order.
PyObject* dsum_f32_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// x_decomp_ortho_rotation(a, out, (p, k, varimax, max_iter), (tol,)) -> k.
PyObject* ortho_rotation_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// x_decomp_ica_solve(x, w, (k, rows, cols, deflation, fun, max_iter), (alpha, tol)) -> iterations.
PyObject* ica_solve_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// x_decomp_pls_fit(x, y, (six output addresses), iters, params, (tol,)) -> (fitted, counts written).
PyObject* pls_fit_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::api
