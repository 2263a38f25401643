#pragma once
// Entries of deruzo_factorize for sparse coding, ALS and the factorisation fits (NMF,
// dictionary learning, implicit ALS), with the helpers their units share.
#include <cstdint>
#include <initializer_list>

#include "bindings/deruzo_factorize/module.hpp"
#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::api {

// The product of the factors (each >= 0) as a cell count; refuses `message` when it does not
// fit in int64, so no work area is sized from a wrapped product.
std::int64_t _cells(std::initializer_list<std::int64_t> factors, const char* message);

PyObject* cd_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lasso_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* omp_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lars_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* als_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* als_cg_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* barycenter_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* nmf_solve_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* nmf_nndsvd_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::api

namespace deruzo::x_decomp::dictl {
PyObject* dict_learning_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* minibatch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
}  // namespace deruzo::x_decomp::dictl

namespace deruzo::x_decomp::als {
PyObject* als_fit_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
}  // namespace deruzo::x_decomp::als
