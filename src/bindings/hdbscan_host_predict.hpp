#pragma once
// The HDBSCAN prediction entries, registered by the fit module (all four) and by the
// inference module (all but the generation of prediction data). Each takes an address
// sequence and a parameter sequence; items are converted as int() converts them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>

namespace deruzo::bindings::hdbscan_host_predict {

// Refuses (deruzo::Refusal) unless shape[0] >= 2 and every later entry is positive:
// "<name>: shape refused by name (<entries joined by ", ">)".
void _soft_shape_refusal(const std::string& name, std::span<const std::int64_t> shape);

PyObject* hdbscan_generate_prediction_data_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* hdbscan_approximate_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* hdbscan_membership_vector_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* hdbscan_all_points_membership_vectors_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings::hdbscan_host_predict
