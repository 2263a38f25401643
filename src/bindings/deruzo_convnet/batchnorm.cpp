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
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;
using deruzo::bindings::hostptr::checked_count;
using deruzo::core::PlacedScope;

struct BnPrm {
  std::int32_t shape[3];
  std::int64_t count;
  bool training;
};

// [N, C, HW] from dims[0..2] (positive, below 2^31, N·C·HW countable), then dims[3].
BnPrm _bn_prm(PyObject* dims) {
  std::int64_t v[3];
  for (int i = 0; i < 3; ++i) v[i] = int_truncating_item(dims, i);
  if (v[0] < 1 || v[1] < 1 || v[2] < 1) throw Refusal("x_cnn batchnorm: positive N, C and H*W required");
  for (std::int64_t x : v)
    if (x >= (std::int64_t{1} << 31)) throw Refusal("x_cnn batchnorm: N, C and H*W must be below 2^31");
  BnPrm p;
  p.count = checked_count(checked_count(v[0], v[1], "x_cnn batchnorm", 4), v[2], "x_cnn batchnorm", 4);
  checked_count(v[1], 7, "x_cnn batchnorm", 4);
  for (int i = 0; i < 3; ++i) p.shape[i] = static_cast<std::int32_t>(v[i]);
  p.training = int_truncating_item(dims, 3) != 0;
  return p;
}

}  // namespace

PyObject* batchnorm_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const BnPrm p = _bn_prm(args[4]);
    if (p.training && static_cast<std::int64_t>(p.shape[0]) * p.shape[2] <= 1)
      throw Refusal("x_cnn batchnorm: expected more than 1 value per channel when training");
    // y[i] comes from x[i] in the last pass, after every other read of x: y exactly over x
    // runs in place. The running statistics are read and, in training, written channel by
    // channel; the workspace is listed whole, as written.
    const std::int64_t C = p.shape[1];
    const As use[4] = {As::lane_read, As::lane_write, p.training ? As::write : As::read, As::write};
    const std::int64_t counts[4] = {p.count, p.count, 2 * C, 2 + 7 * C};
    Buffers call(kArgs, "x_cnn batchnorm");
    float* a[4];
    for (int i = 0; i < 4; ++i) a[i] = call.take<float>(use[i], args[i], kLayerF32, counts[i]);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      bn::batchnorm_forward_into(a[0], a[2], a[3], a[1], p.shape, p.training);
    }
    return PyLong_FromLongLong(p.count);
  });
}

PyObject* batchnorm_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const BnPrm p = _bn_prm(args[4]);
    // dx[i] comes from x[i] and dy[i] in the last pass, after every other read of them: dx
    // exactly over either runs in place. The workspace is listed whole, as written.
    const std::int64_t C = p.shape[1];
    const As use[4] = {As::lane_read, As::lane_read, As::lane_write, As::write};
    const std::int64_t counts[4] = {p.count, p.count, p.count, 2 + 7 * C};
    Buffers call(kArgs, "x_cnn batchnorm");
    float* a[4];
    for (int i = 0; i < 4; ++i) a[i] = call.take<float>(use[i], args[i], kLayerF32, counts[i]);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      bn::batchnorm_backward_into(a[0], a[1], a[3], a[2], p.shape, p.training);
    }
    return PyLong_FromLongLong(p.count);
  });
}

}  // namespace deruzo_convnet
