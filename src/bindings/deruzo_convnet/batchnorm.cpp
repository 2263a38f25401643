// Batch-normalisation entries of deruzo_convnet.
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/batchnorm_host.hpp"

namespace deruzo_convnet {
namespace {

namespace bn = deruzo::x_cnn::host::batchnorm_host;
using deruzo::Refusal;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;
using deruzo::bindings::hostptr::checked_count;
using deruzo::core::PlacedScope;

// The checked form of the dims argument: the shape narrowed to int32 for the kernels, the full
// element count, and the mode.
struct BnPrm {
  std::int32_t shape[3];
  // N·C·HW, the product of the three shape values; both entries also return it.
  std::int64_t count;
  bool training;
};

// [N, C, HW] from dims[0..2] (positive, below 2^31, N·C·HW countable), then dims[3].
BnPrm _bn_prm(PyObject* dims) {
  std::int64_t v[3];
  for (int i = 0; i < 3; ++i) v[i] = int_truncating_item(dims, i);
  // The sign is tested ahead of the upper bound and the products, so those see positive factors.
  if (v[0] < 1 || v[1] < 1 || v[2] < 1) throw Refusal("x_cnn batchnorm: positive N, C and H*W required");
  // This bound makes the narrowing to int32 below lossless; 2147483647 is the largest value
  // accepted.
  for (std::int64_t x : v)
    if (x >= (std::int64_t{1} << 31)) throw Refusal("x_cnn batchnorm: N, C and H*W must be below 2^31");
  BnPrm p;
  // Multiplies in two steps, each checked for 4-byte elements: [8, 16, 1024] gives 128, then
  // 131072 elements, or 524288 bytes.
  p.count = checked_count(checked_count(v[0], v[1], "x_cnn batchnorm", 4), v[2], "x_cnn batchnorm", 4);
  // The result is dropped; the call is here for its refusal when 7 floats per channel cannot be
  // counted.
  checked_count(v[1], 7, "x_cnn batchnorm", 4);
  for (int i = 0; i < 3; ++i) p.shape[i] = static_cast<std::int32_t>(v[i]);
  // Any nonzero value selects training, -1 included. It is read after the shape checks, so a bad
  // shape is reported before a missing fourth entry.
  p.training = int_truncating_item(dims, 3) != 0;
  return p;
}

}  // namespace

PyObject* batchnorm_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const BnPrm p = _bn_prm(args[4]);
    // N·HW is the number of values per channel. The cast comes before the multiplication because
    // two int32 factors such as 65536 and 65536 would overflow.
    if (p.training && static_cast<std::int64_t>(p.shape[0]) * p.shape[2] <= 1)
      throw Refusal("x_cnn batchnorm: expected more than 1 value per channel when training");
    // The buffer sizes depend on the mode, so the footprint must be known before any address is
    // listed.
    const bn::BatchnormForwardFootprint f = bn::batchnorm_forward_footprint(p.count, p.shape[1], p.training);
    Buffers call(kArgs, "x_cnn batchnorm");
    const float* x = call.read<float>(args[0], kLayerF32, f.x);
    float* y = call.write<float>(args[1], kLayerF32, f.y);
    // Listed as written in both modes, so an overlap with another buffer counts in evaluation too.
    float* running = call.write<float>(args[2], kLayerF32, f.running);
    float* workspace = call.write<float>(args[3], kLayerF32, f.workspace);
    {
      // The interpreter lock is released here, so all Python arguments must have been read by now;
      // the block works on plain pointers and numbers.
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      bn::batchnorm_forward_into(x, running, workspace, y, p.shape, p.training);
    }
    return PyLong_FromLongLong(p.count);
  });
}

PyObject* batchnorm_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const BnPrm p = _bn_prm(args[4]);
    // The sizes here do not depend on the mode; the training flag goes to the kernel alone.
    const bn::BatchnormBackwardFootprint f = bn::batchnorm_backward_footprint(p.count, p.shape[1]);
    Buffers call(kArgs, "x_cnn batchnorm");
    const float* x = call.read<float>(args[0], kLayerF32, f.x);
    const float* dy = call.read<float>(args[1], kLayerF32, f.dy);
    float* dx = call.write<float>(args[2], kLayerF32, f.dx);
    float* workspace = call.write<float>(args[3], kLayerF32, f.workspace);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      bn::batchnorm_backward_into(x, dy, workspace, dx, p.shape, p.training);
    }
    return PyLong_FromLongLong(p.count);
  });
}

}  // namespace deruzo_convnet
