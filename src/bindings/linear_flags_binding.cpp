// Its own unit: modules that register only the flag word need not link the SVM package.
#include "bindings/args.hpp"
#include "bindings/scale_gamma_binding.hpp"

namespace deruzo::bindings {

PyObject* py2dizu_linear_flags_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 0);
    return PyLong_FromLong(3);
  });
}

}  // namespace deruzo::bindings
