#pragma once
// deruzo_factorize entries of latent Dirichlet allocation: the fit and one online pass.
#include "bindings/args.hpp"

namespace deruzo::x_decomp::api {

// x_decomp_lda_fit(x, components, exp_topic_word, params (11), fparams (7))
//   -> (iterations, stream counter, n_batch_iter).
PyObject* lda_fit_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// x_decomp_lda_online(x, components, exp_topic_word, params (8), floats (6))
//   -> (stream counter, n_batch_iter).
PyObject* lda_online_py(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::x_decomp::api
