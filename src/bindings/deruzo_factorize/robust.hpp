#pragma once
// deruzo_factorize entry of the minimum covariance determinant.
#include "bindings/args.hpp"

namespace deruzo::x_decomp::api {

// x_decomp_mcd(x, location, covariance, support (int32), distances, params (11)) -> n.
PyObject* mcd_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::api
