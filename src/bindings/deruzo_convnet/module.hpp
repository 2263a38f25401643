#pragma once
// The deruzo_convnet entries: float32 NCHW layers called one by one, by buffer address.
// Every entry checks its exact arity, reads its arguments with the interpreter lock held,
// refuses before it writes anything, then runs its kernel with the lock released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/args.hpp"

#define DERUZO_CONVNET_ENTRIES(X)                                                                   \
  X(x_cnn_host_numeric_mode) X(x_cnn_host_vendor) X(x_cnn_host_column)                              \
  X(x_cnn_csr_build, csr_build_host) X(x_cnn_gcn_loops, gcn_loops_host) X(x_cnn_host_sabotage)      \
  X(x_cnn_gemm, gemm) X(x_cnn_conv2d_forward, conv2d_forward)                                       \
  X(x_cnn_conv2d_backward, conv2d_backward) X(x_cnn_conv_shape, conv_shape)                         \
  X(x_cnn_conv_block_forward, conv_block_forward) X(x_cnn_conv_block_backward, conv_block_backward) \
  X(x_cnn_pool_shape, pool_shape) X(x_cnn_maxpool2d_forward, maxpool2d_forward)                     \
  X(x_cnn_maxpool2d_backward, maxpool2d_backward) X(x_cnn_avgpool2d_forward, avgpool2d_forward)     \
  X(x_cnn_avgpool2d_backward, avgpool2d_backward) X(x_cnn_relu_forward, relu_forward)               \
  X(x_cnn_relu_backward, relu_backward) X(x_cnn_add, add) X(x_cnn_linear_forward, linear_forward)   \
  X(x_cnn_linear_backward, linear_backward) X(x_cnn_softmax_xent, softmax_xent) X(x_cnn_sgd, sgd)   \
  X(x_cnn_adam, adam) X(x_cnn_batchnorm_forward, batchnorm_forward)                                 \
  X(x_cnn_batchnorm_backward, batchnorm_backward) X(x_cnn_bounded_im2col, nn14_bounded_im2col)      \
  X(x_cnn_dropout2d, dropout2d) X(x_cnn_mul, mul) X(x_cnn_spmm, spmm) X(x_cnn_gcn_norm, gcn_norm)   \
  X(x_cnn_pad2d_forward, pad2d_forward) X(x_cnn_pad2d_backward, pad2d_backward)                     \
  X(x_cnn_adaptive_pool, adaptive_pool) X(x_cnn_graph_op, graph_op)                                 \
  X(x_cnn_numeric_mode, numeric_mode) X(x_cnn_vendor, vendor) X(x_cnn_res_alloc, res_alloc)         \
  X(x_cnn_res_free, res_free) X(x_cnn_res_upload, res_upload) X(x_cnn_res_download, res_download)   \
  X(x_cnn_res_argmax, res_argmax) X(x_cnn_conv_block_forward_r, conv_block_forward_r)               \
  X(x_cnn_conv_block_backward_r, conv_block_backward_r) X(x_cnn_res_gather, res_gather)             \
  X(x_cnn_linear_forward_r, linear_forward) X(x_cnn_linear_backward_r, linear_backward)             \
  X(x_cnn_softmax_xent_r, softmax_xent) X(x_cnn_sgd_r, sgd) X(x_cnn_adam_r, adam)                   \
  X(x_cnn_fit_epoch_r, fit_epoch_r) X(x_cnn_idn2_flags, idn2_flags)                                 \
  X(x_cnn_neural_tape_budget_bytes, neural_tape_budget)                                             \
  X(x_cnn_numerical_profile, neural_numerical_profile) X(x_cnn_epoch_rows, epoch_rows)              \
  X(x_cnn_adam_hyper_d, adam_hyper_d) X(x_cnn_fit_epoch_d, fit_epoch_d)

namespace deruzo_convnet {
DERUZO_CONVNET_ENTRIES(DERUZO_DECLARE_ENTRY)

using Binding = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

// ---- Readers -------------------------------------------------------------------------------

// Addresses are read by int(). The layers refuse 0 with "x_cnn: null float32 buffer address"
// ("x_cnn: null int32 buffer address"); the graph, resident-buffer and epoch entries with
// "deruzo: null <type> buffer address".
inline constexpr deruzo::bindings::Readers kArgs{"x_cnn"};
inline constexpr deruzo::bindings::AddressRule kLayerF32{"x_cnn: null float32 buffer address",
                                                         deruzo::bindings::IntRule::truncating};
inline constexpr deruzo::bindings::AddressRule kLayerI32{"x_cnn: null int32 buffer address",
                                                         deruzo::bindings::IntRule::truncating};
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::truncating);
// [int(x[0]), int(x[1]), ...] over the first min(len(x), most) items: `most` is the number of
// entries the caller uses, the others are ignored unread, so a length that no sequence holds
// sizes nothing. *length, when given, receives len(x). A failing len() or item is passed on.
std::vector<std::int64_t> _ints(PyObject* x, Py_ssize_t most, Py_ssize_t* length = nullptr);
// Entries of the convolution and pooling records (x_cnn::ops::conv_params, pool_params);
// input entries past them are ignored.
inline constexpr Py_ssize_t kConvEntries = 17;
inline constexpr Py_ssize_t kPoolEntries = 18;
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
// len(counts) = k, then len(params), len(grads), len(states) must equal k ("x_cnn optimizer:
// one handle per parameter in each list and one count each"); then int(counts[i]) for each
// i, below 1 refused with "x_cnn: a positive element count is required".
std::vector<std::int64_t> _list_counts(PyObject* params, PyObject* grads, PyObject* states, PyObject* counts);

// The two records of a fused block and its pooling flag: conv_params of `conv`; with a
// non-empty `pool`, pool_params of it, which must describe pooling of the convolution's
// output ("x_cnn conv block: the pool's input is not the conv's output"); every buffer the
// records size countable in int64 bytes.
struct BlockPrms {
  std::vector<std::int32_t> conv, pool;
  bool has_pool;
};
BlockPrms _block_prms(PyObject* conv, PyObject* pool);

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

PyObject* batchnorm_forward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* batchnorm_backward_binding(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* csr_build_host_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* gcn_loops_host_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* spmm_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* gcn_norm_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* graph_op_binding(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* dropout2d_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* pad2d_forward_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* pad2d_backward_binding(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* sgd_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* adam_binding(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* res_alloc_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* res_free_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* res_upload_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* res_download_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* res_argmax_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* res_gather_binding(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* epoch_rows_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* adam_hyper_d_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* fit_epoch_d_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* fit_epoch_r_binding(PyObject*, PyObject* const*, Py_ssize_t);

// The trainer body with its five arguments (spec, order, hyper, losses, params): what
// x_cnn_fit_epoch_r runs and x_cnn_fit_epoch_d calls with its own order and table.
PyObject* fit_epoch_body(PyObject* spec, PyObject* order, PyObject* hyper, PyObject* losses, PyObject* params);

}  // namespace deruzo_convnet
