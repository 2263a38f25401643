#pragma once
// The deruzo_convnet entries: float32 NCHW layers called one by one, by buffer address.
// Every entry checks its exact arity, reads its arguments with the interpreter lock held,
// refuses before it writes anything, then runs its kernel with the lock released.
// Each entry lists its buffers as it reads them (bindings/buffers.hpp); one whose written
// buffers meet another of its buffers runs as with one worker (core/placement.hpp). Apart by
// construction, keeping their workers: an element loop's or a row loop's output exactly over
// its input (softmax rows, pooling planes), and every placement of a call that reads all its
// inputs first (the GEMM from five rows on, the copied layers) but for outputs over outputs.
// The linear forward reads x and W first and its bias as it stores: only y over b runs its
// bias step (alone) as one worker. The loss reads each row's label as the row starts.
//
// The epoch trainer refuses, in mid-epoch, an order entry that a step's stores have made a
// row the data does not hold: negative ("x_cnn fit epoch: order entry I is negative (V)"),
// or past the rows the order named at the start ("x_cnn fit epoch: order entry I names a row
// past the data (V)"); each where the entry is read, before the data row, so the steps
// before it stand as they ended.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/args.hpp"

#define DERUZO_CONVNET_ENTRIES(X)                                                                      \
  X(host_numeric_mode, x_cnn_host_numeric_mode) X(host_vendor, x_cnn_host_vendor)                      \
  X(host_column, x_cnn_host_column) X(csr_build, csr_build_host) X(gcn_loops, gcn_loops_host)          \
  X(host_sabotage, x_cnn_host_sabotage) X(gemm) X(conv2d_forward) X(conv2d_backward) X(conv_shape)     \
  X(conv_block_forward) X(conv_block_backward) X(pool_shape) X(maxpool2d_forward)                      \
  X(maxpool2d_backward) X(avgpool2d_forward) X(avgpool2d_backward) X(relu_forward) X(relu_backward)    \
  X(add) X(linear_forward) X(linear_backward) X(softmax_xent) X(sgd) X(adam) X(batchnorm_forward)      \
  X(batchnorm_backward) X(bounded_im2col, nn14_bounded_im2col) X(dropout2d) X(mul) X(spmm) X(gcn_norm) \
  X(pad2d_forward) X(pad2d_backward) X(adaptive_pool) X(graph_op) X(numeric_mode) X(vendor)            \
  X(res_alloc) X(res_free) X(res_upload) X(res_download) X(res_argmax) X(conv_block_forward_r)         \
  X(conv_block_backward_r) X(res_gather) X(linear_forward_r, linear_forward)                           \
  X(linear_backward_r, linear_backward) X(softmax_xent_r, softmax_xent) X(sgd_r, sgd) X(adam_r, adam)  \
  X(fit_epoch_r) X(idn2_flags) X(neural_tape_budget_bytes, neural_tape_budget)                         \
  X(numerical_profile, neural_numerical_profile) X(epoch_rows) X(adam_hyper_d) X(fit_epoch_d)

namespace deruzo_convnet {
DERUZO_CONVNET_ENTRIES(DERUZO_DECLARE_ENTRY)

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

// ---- Entries registered under another name (the list declares the others) ----------------

PyObject* nn14_bounded_im2col_binding(PyObject*, PyObject* const*, Py_ssize_t);

PyObject* csr_build_host_binding(PyObject*, PyObject* const*, Py_ssize_t);
PyObject* gcn_loops_host_binding(PyObject*, PyObject* const*, Py_ssize_t);

// The trainer body with its five arguments (spec, order, hyper, losses, params): what
// x_cnn_fit_epoch_r runs and x_cnn_fit_epoch_d calls with its own order and table.
PyObject* fit_epoch_body(PyObject* spec, PyObject* order, PyObject* hyper, PyObject* losses, PyObject* params);

}  // namespace deruzo_convnet
