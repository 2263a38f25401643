// The deruzo_densitypred module: HDBSCAN prediction from a fitted model's arrays, without
// the fit and without the generation of prediction data.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/hdbscan_host_predict.hpp"

#define DERUZO_DENSITYPRED_ENTRIES(X)                                                   \
  X(hdbscan_infer_host_numeric_mode, numeric_mode) X(hdbscan_infer_host_vendor, vendor) \
  X(hdbscan_infer_host_column, vendor) X(hdbscan_infer_host_sabotage, sabotage)         \
  X(hdbscan_vendor, vendor) X(hdbscan_numeric_mode, numeric_mode)                       \
  X(hdbscan_approximate_predict, hpb::hdbscan_approximate_predict)                      \
  X(hdbscan_membership_vector, hpb::hdbscan_membership_vector)                          \
  X(hdbscan_all_points_membership_vectors, hpb::hdbscan_all_points_membership_vectors)

namespace deruzo_densitypred {
DERUZO_DENSITYPRED_ENTRIES(DERUZO_DECLARE_ENTRY)

PyObject* numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return deruzo::bindings::probe_int(n, 1); }
PyObject* vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return deruzo::bindings::probe_str(n, "cpu"); }
PyObject* sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return deruzo::bindings::probe_false(n); }

}  // namespace deruzo_densitypred

PyMODINIT_FUNC PyInit_deruzo_densitypred() {
  using namespace deruzo_densitypred;
  namespace hpb = deruzo::bindings::hdbscan_host_predict;
  static const deruzo::bindings::Entry entries[] = {DERUZO_DENSITYPRED_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_densitypred", entries, std::size(entries));
}
