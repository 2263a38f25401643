#pragma once
// Binding bodies of the kernel-method transforms, shared by every module that registers
// them (estimators, kernels). `to_int` is the module's integer conversion for addresses and
// integer slots; floats use the float protocol. Each body checks the sequence lengths and
// the output address itself, copies its inputs, runs the operation with the interpreter
// lock released and writes the result only after it succeeded.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace deruzo::bindings {

using IntConversion = std::int64_t (*)(PyObject*);

PyObject* kernel_ridge_predict_entry(PyObject* const* args, Py_ssize_t nargs, IntConversion to_int);
PyObject* nystroem_transform_entry(PyObject* const* args, Py_ssize_t nargs, IntConversion to_int);
PyObject* rbf_sampler_transform_entry(PyObject* const* args, Py_ssize_t nargs, IntConversion to_int);

// cd_predict(x_addr, coef_addr, out_addr, params): X column-major n_rows x n_cols.
PyObject* cd_predict_entry(PyObject* const* args, Py_ssize_t nargs, IntConversion to_int);

}  // namespace deruzo::bindings
