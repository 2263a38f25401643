#pragma once
// The entries shared by both Gaussian-mixture modules: the four scoring calls, sampling
// and the two probes both register under the same name. A model lives in caller memory
// as the fit writes it; every call copies what it reads and keeps nothing.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace deruzo::bindings::mixture_host_scoring {

// The element count of a buffer of the given extents: 0 unless every extent is >= 0; a
// product past int64 is refused with "<who>: size product overflows int64".
std::int64_t gmm_count(const char* who, std::int64_t a, std::int64_t b, std::int64_t c = 1);

// gmm_*(addrs, params): addrs = (weights, means, covariances (unused), precisions_chol,
// log_det_chol, x, out), params = (k, d, n_iter, converged, lower_bound, n) of which only
// k, d and n are read. Return 0; refusals before anything is written.
PyObject* gmm_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gmm_predict_proba_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gmm_score_samples_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* gmm_score_bic_aic_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
// gmm_sample(addrs, params, sample_params = (n_samples, seed_lo, seed_hi)): samples to
// addrs[5], labels to addrs[6]; returns n_samples.
PyObject* gmm_sample_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

PyObject* mixture_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t nargs);
PyObject* mixture_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t nargs);
PyObject* mixture_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t nargs);

}  // namespace deruzo::bindings::mixture_host_scoring
