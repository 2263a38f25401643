#pragma once
// deruzo_factorize entries of the distribution and rank helpers: the chi-squared
// distribution, the LDA bound cells, the exact sum of squares and the PCA-MLE rank.
#include "bindings/args.hpp"

namespace deruzo::x_decomp::api {

// x_decomp_chi2_cdf(k, x) -> float; x_decomp_chi2_quantile(k, p) -> float (a float32 value).
PyObject* chi2_cdf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* chi2_quantile_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// x_decomp_lda_bound(x, edt, edc, out, (n_docs, n_topics, n_features), (floor,)) -> n_docs·n_features.
PyObject* lda_bound_host_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// x_decomp_dsum_sq(x, count) -> float.
PyObject* dsum_sq_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// x_decomp_pca_mle_rank(spectrum, (n, n_samples)) -> rank.
PyObject* pca_mle_rank_host_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::api

namespace deruzo::x_decomp::chi2 {

// The LDA bound's addresses by the integer protocol; 0 is refused with
// "x_decomp: null float32 buffer address".
std::int64_t _fp(PyObject* obj);

}  // namespace deruzo::x_decomp::chi2
