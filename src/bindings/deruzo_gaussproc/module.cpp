// The deruzo_gaussproc module: Gaussian-process fits, covariances and the Cholesky calls,
// with the prediction entries it shares with deruzo_gausspred and its own build probes.
#include "bindings/deruzo_gaussproc/module.hpp"

#include <iterator>

#include "bindings/gp_host_predict.hpp"

namespace deruzo_gaussproc {

using deruzo::bindings::gp_host_predict::gp_probe;

PyObject* cholesky_profile_jitter_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return gp_probe(n, [] { return PyFloat_FromDouble(0x1p-20); });
}

}  // namespace deruzo_gaussproc

PyMODINIT_FUNC PyInit_deruzo_gaussproc() {
  using namespace deruzo_gaussproc;
  static const deruzo::bindings::Entry entries[] = {DERUZO_GAUSSPROC_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_gaussproc", entries, std::size(entries));
}
