#pragma once
// Entries registered with identical behaviour by several modules (support vectors,
// kernels, estimators, linear models).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo::bindings {

// py2dizu_linear_flags() -> 3: the constant flag word of the linear-model front ends.
PyObject* py2dizu_linear_flags_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// scale_gamma_limbs(bits, n, out) -> n: the 28 exact limb words of n float32 values
// (svm::host::scale_gamma_limbs_host) written to an int64 buffer. Integers are read with
// int() (booleans count as 0 and 1), n first, then the two addresses; refuses
// "scale_gamma_limbs: null buffer or negative count" for a null output, a negative n, or a
// null input with n > 0. Runs without the interpreter lock.
PyObject* scale_gamma_limbs_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings
