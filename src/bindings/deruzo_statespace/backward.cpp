// Gradient entries: their drivers are not part of this build yet, so each refuses after
// its arity check.
#include "bindings/args.hpp"
#include "bindings/deruzo_statespace/module.hpp"
#include "core/refusal.hpp"

namespace deruzo_statespace {
namespace {

PyObject* not_built(Py_ssize_t nargs, const char* message) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 2);
    throw deruzo::Refusal(message);
  });
}

}  // namespace

PyObject* mamba1_backward_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return not_built(nargs, "mamba1_backward is not built yet");
}
PyObject* mamba2_backward_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return not_built(nargs, "mamba2_backward is not built yet");
}
PyObject* mamba3_backward_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return not_built(nargs, "mamba3_backward is not built yet");
}

}  // namespace deruzo_statespace
