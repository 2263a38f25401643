// The deruzo_gausspred module: Gaussian-process prediction only (no fit, optimiser,
// covariance, sampling or Cholesky entries), with its own build probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/gp_host_predict.hpp"

namespace deruzo_gausspred {
namespace {

using deruzo::bindings::gp_host_predict::gp_probe;

// Returns a new reference, and is handed to gp_probe as a function so that the object is made only
// if gp_probe calls it.
PyObject* one() { return PyLong_FromLong(1); }
PyObject* cpu() { return deruzo::bindings::new_str("cpu"); }

// These probes pass on their argument count and a maker for the answer; the arguments themselves
// are not read.
PyObject* gp_infer_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return gp_probe(n, one); }
PyObject* gp_infer_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return gp_probe(n, cpu); }
PyObject* gp_infer_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return gp_probe(n, cpu); }
PyObject* gp_infer_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  // Py_RETURN_FALSE contains its own return statement, so it needs a function body; the lambda
  // captures nothing.
  return gp_probe(n, [] {
    Py_RETURN_FALSE;
  });
}

}  // namespace
}  // namespace deruzo_gausspred

PyMODINIT_FUNC PyInit_deruzo_gausspred() {
  namespace gp = deruzo::bindings::gp_host_predict;
  using namespace deruzo_gausspred;
  // The first four names bind to this unit's own probes, the rest to the shared gp_host_predict
  // functions.
  static const deruzo::bindings::Entry entries[] = {
      {"gp_infer_host_numeric_mode", &gp_infer_host_numeric_mode_binding},
      {"gp_infer_host_vendor", &gp_infer_host_vendor_binding},
      {"gp_infer_host_column", &gp_infer_host_column_binding},
      {"gp_infer_host_sabotage", &gp_infer_host_sabotage_binding},
      {"gp_vendor", &gp::gp_vendor_binding},
      {"gp_numeric_mode", &gp::gp_numeric_mode_binding},
      {"gpr_predict", &gp::gpr_predict_binding},
      {"gp_py2dizu", &gp::gp_py2dizu_binding},
      {"gpc_predict", &gp::gpc_predict_binding},
      {"gpc_ovr_combine", &gp::gpc_ovr_combine_binding},
  };
  // The count is taken from the array, so a row added to the table is registered without another
  // edit.
  return deruzo::bindings::create_module("deruzo_gausspred", entries, std::size(entries));
}
