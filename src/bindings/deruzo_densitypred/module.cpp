// The deruzo_densitypred module: HDBSCAN prediction from a fitted model's arrays, without
// the fit and without the generation of prediction data.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/hdbscan_host_predict.hpp"

namespace deruzo_densitypred {

PyObject* numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return deruzo::bindings::probe_int(n, 1); }
PyObject* vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return deruzo::bindings::probe_str(n, "cpu"); }
PyObject* sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return deruzo::bindings::probe_false(n); }

}  // namespace deruzo_densitypred

PyMODINIT_FUNC PyInit_deruzo_densitypred() {
  namespace hpb = deruzo::bindings::hdbscan_host_predict;
  namespace dp = deruzo_densitypred;
  static const deruzo::bindings::Entry entries[] = {
      {"hdbscan_infer_host_numeric_mode", &dp::numeric_mode_binding},
      {"hdbscan_infer_host_vendor", &dp::vendor_binding},
      {"hdbscan_infer_host_column", &dp::vendor_binding},
      {"hdbscan_infer_host_sabotage", &dp::sabotage_binding},
      {"hdbscan_vendor", &dp::vendor_binding},
      {"hdbscan_numeric_mode", &dp::numeric_mode_binding},
      {"hdbscan_approximate_predict", &hpb::hdbscan_approximate_predict_binding},
      {"hdbscan_membership_vector", &hpb::hdbscan_membership_vector_binding},
      {"hdbscan_all_points_membership_vectors", &hpb::hdbscan_all_points_membership_vectors_binding},
  };
  return deruzo::bindings::create_module("deruzo_densitypred", entries, std::size(entries));
}
