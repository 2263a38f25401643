#pragma once
// The deruzo_convnet entries: float32 NCHW layers called one by one, by buffer address.
// Every entry checks its exact arity, reads its arguments with the interpreter lock held,
// refuses before it writes anything, then runs its kernel with the lock released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

namespace deruzo_convnet {

using Binding = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

// ---- Readers -------------------------------------------------------------------------------

// int(x) as a float32 (int32) address; 0 refused with "x_cnn: null float32 buffer address"
// ("x_cnn: null int32 buffer address").
float* fp(PyObject* x);
std::int32_t* ip(PyObject* x);
// [int(x[0]), int(x[1]), ...] over len(x) items.
std::vector<std::int64_t> _ints(PyObject* x);
// int(p[0]); below 1 refused with "x_cnn: a positive element count is required".
std::int64_t _count(PyObject* p);
// isinstance(x, list) through the builtins module.
bool _is_list(PyObject* x);
// (rows, in, out) from dims[0..2]; any below 1 refused with
// "x_cnn linear: positive rows, in and out features required".
struct Lin {
  std::int64_t rows, in, out;
};
Lin _lin(PyObject* dims);

// ---- Entries -------------------------------------------------------------------------------

PyObject* gemm_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* relu_forward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* relu_backward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* add_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* mul_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* linear_forward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* linear_backward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* softmax_xent_binding(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* conv2d_forward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* conv2d_backward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* conv_shape_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* pool_shape_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* conv_block_forward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* conv_block_forward_r_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* conv_block_backward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* conv_block_backward_r_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* nn14_bounded_im2col_binding(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* maxpool2d_forward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* maxpool2d_backward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* avgpool2d_forward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* avgpool2d_backward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* adaptive_pool_binding(PyObject*, PyObject* const*, Py_ssize_t);

}  // namespace deruzo_convnet
