// The prediction rows of deruzo_density: the shared prediction entries under the module's
// own binding names.
#include "bindings/hdbscan_host_predict.hpp"

namespace deruzo_density {

namespace hpb = deruzo::bindings::hdbscan_host_predict;

// Defining this name fills one of the weak declarations made from the module's entry table, which
// gets the row registered. Arguments go on untouched, so argument checks, refusals and the result
// all come from the shared entry.
PyObject* hdbscan_generate_prediction_data_binding(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return hpb::hdbscan_generate_prediction_data_binding(self, args, nargs);
}
PyObject* hdbscan_approximate_predict_binding(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return hpb::hdbscan_approximate_predict_binding(self, args, nargs);
}
PyObject* hdbscan_membership_vector_binding(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return hpb::hdbscan_membership_vector_binding(self, args, nargs);
}
// The name and signature have to match the table's declaration exactly. A misspelt one would still
// compile, but the weak row would stay undefined and drop out of the module.
PyObject* hdbscan_all_points_membership_vectors_binding(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return hpb::hdbscan_all_points_membership_vectors_binding(self, args, nargs);
}

}  // namespace deruzo_density
