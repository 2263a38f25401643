// GEMM, element-wise, dense-layer and loss entries of deruzo_convnet.
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/gemm_host.hpp"
#include "x_cnn/host/ops_host.hpp"
#include "x_cnn/ops.hpp"

namespace deruzo_convnet {
namespace {

namespace oh = deruzo::x_cnn::host::ops_host;
namespace ops = deruzo::x_cnn::ops;
using deruzo::Refusal;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;
using deruzo::bindings::hostptr::checked_count;
using deruzo::core::PlacedScope;

using Kernel = void (*)(std::int64_t, const float*, const float*, float*, float*, std::int32_t*, std::int32_t*);

// count, then the float32 addresses in argument order; runs the kernel over [0, count)
// with the slots (a0, a1, out, out).
PyObject* elementwise(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t n_addrs, Kernel kernel) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, n_addrs + 1);
    const std::int64_t n = _count(args[n_addrs]);
    checked_count(n, 1, "x_cnn", 4);
    const oh::ElementwiseFootprint f = oh::elementwise_footprint(n);
    Buffers call(kArgs, "x_cnn");
    const float* in[2] = {nullptr, nullptr};
    for (Py_ssize_t i = 0; i + 1 < n_addrs; ++i) in[i] = call.read<float>(args[i], kLayerF32, f.in);
    float* out = call.write<float>(args[n_addrs - 1], kLayerF32, f.out);
    {
      Unlocked nogil;
      std::int32_t zeros[3] = {0, 0, 0};
      const float* a0 = in[0];
      const float* a1 = n_addrs == 3 ? in[1] : in[0];
      const PlacedScope scope(call.placement());
      oh::run(kernel, a0, a1, out, out, zeros, zeros, n);
    }
    return PyLong_FromLongLong(n);
  });
}

}  // namespace

PyObject* gemm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* dims = args[3];
    const std::int64_t m = int_truncating_item(dims, 0);
    const std::int64_t n = int_truncating_item(dims, 1);
    const std::int64_t k = int_truncating_item(dims, 2);
    const std::int64_t op = int_truncating_item(dims, 3);
    if (static_cast<std::uint64_t>(op) >= 3 || k < 1 || m < 1 || n < 1)
      throw Refusal("x_cnn gemm: positive m, n, k and op in {0, 1, 2} required");
    const std::int64_t mk = checked_count(m, k, "x_cnn gemm", 4);
    const std::int64_t kn = checked_count(k, n, "x_cnn gemm", 4);
    const std::int64_t mn = checked_count(m, n, "x_cnn gemm", 4);
    Buffers call(kArgs, "x_cnn gemm");
    // From five rows on the engine reads all of A and B before it stores C, which may then
    // lie over either with the bits of the call with C apart.
    namespace gh = deruzo::x_cnn::host::gemm_host;
    call.reads_first(gh::gemm_reads_first(m));
    const float* A = call.read<float>(args[0], kLayerF32, mk);
    const float* B = call.read<float>(args[1], kLayerF32, kn);
    float* C = call.write<float>(args[2], kLayerF32, mn);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      gh::gemm_host_into(A, B, C, op, m, n, k, 0, -1);
    }
    return PyLong_FromLongLong(mn);
  });
}

PyObject* relu_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return elementwise(args, nargs, 2, ops::relu_fwd_at);
}
PyObject* relu_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return elementwise(args, nargs, 3, ops::relu_bwd_at);
}
PyObject* add_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return elementwise(args, nargs, 3, ops::add_at);
}
PyObject* mul_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return elementwise(args, nargs, 3, ops::mul_at);
}

namespace {

void linear_counts(const Lin& d) {
  checked_count(d.rows, d.in, "x_cnn linear", 4);
  checked_count(d.out, d.in, "x_cnn linear", 4);
  checked_count(d.rows, d.out, "x_cnn linear", 4);
}

}  // namespace

PyObject* linear_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const Lin d = _lin(args[4]);
    linear_counts(d);
    // The product reads x and W whole before its first store to y; the bias step reads b as
    // it stores, so only y over b puts that step (and nothing else) in element order.
    const oh::LinearForwardFootprint f = oh::linear_forward_footprint(d.rows, d.in, d.out);
    Buffers call(kArgs, "x_cnn linear");
    const float* x = call.read<float>(args[0], kLayerF32, f.x);
    const float* W = call.read<float>(args[1], kLayerF32, f.W);
    const float* b = call.read<float>(args[2], kLayerF32, f.b);
    float* y = call.write<float>(args[3], kLayerF32, f.y);
    const bool bias_in_order = !call.apart();
    {
      Unlocked nogil;
      oh::linear_forward_into(x, W, b, y, d.rows, d.in, d.out, bias_in_order);
    }
    return PyLong_FromLongLong(d.rows * d.out);
  });
}

PyObject* linear_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const Lin d = _lin(args[6]);
    linear_counts(d);
    const oh::LinearBackwardFootprint f = oh::linear_backward_footprint(d.rows, d.in, d.out);
    Buffers call(kArgs, "x_cnn linear");
    const float* x = call.read<float>(args[0], kLayerF32, f.x);
    const float* W = call.read<float>(args[1], kLayerF32, f.W);
    const float* dy = call.read<float>(args[2], kLayerF32, f.dy);
    float* dx = call.write<float>(args[3], kLayerF32, f.dx);
    float* dW = call.write<float>(args[4], kLayerF32, f.dW);
    float* db = call.write<float>(args[5], kLayerF32, f.db);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      oh::linear_backward_into(x, W, dy, dx, dW, db, d.rows, d.in, d.out);
    }
    return PyLong_FromLongLong(d.rows);
  });
}

PyObject* softmax_xent_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t rows = int_truncating_item(args[4], 0);
    const std::int64_t classes = int_truncating_item(args[4], 1);
    if (rows < 1 || classes < 1) throw Refusal("x_cnn softmax: positive rows and classes required");
    checked_count(rows, classes, "x_cnn softmax", 4);
    // Each row is handled whole by one task, row r of the gradient and the probabilities
    // from row r of the logits and labels[r] alone: either exactly over the logits runs in
    // place, row by row.
    const oh::SoftmaxXentFootprint f = oh::softmax_xent_footprint(rows, classes);
    Buffers call(kArgs, "x_cnn softmax");
    const float* logits = call.read<float>(args[0], kLayerF32, f.logits);
    const std::int32_t* labels = call.read<std::int32_t>(args[1], kLayerI32, f.labels);
    for (std::int64_t i = 0; i < rows; ++i)
      if (labels[i] >= classes) throw Refusal("x_cnn softmax: a label is not a class index");
    float* grad = call.write<float>(args[2], kLayerF32, f.grad);
    float* probs = call.write<float>(args[3], kLayerF32, f.probs);
    // Outputs over the labels (or over each other) run the rows in order, each reading its
    // label as the rows before it left it.
    float loss = 0.0f;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      loss = scope.shared() ? oh::softmax_xent_in_order(logits, labels, grad, probs, rows, classes)
                            : oh::softmax_xent_into(logits, labels, grad, probs, rows, classes);
    }
    return PyFloat_FromDouble(static_cast<double>(loss));
  });
}

}  // namespace deruzo_convnet
