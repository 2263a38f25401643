// Pooling entries of deruzo_convnet: max and average pooling by record, adaptive pooling.
#include "bindings/args.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/ops_host.hpp"
#include "x_cnn/ops.hpp"

namespace deruzo_convnet {
namespace {

namespace oh = deruzo::x_cnn::host::ops_host;
namespace ops = deruzo::x_cnn::ops;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;
using deruzo::core::Placement;
using deruzo::core::PlacedScope;
using hp::checked_count;

using Record = std::vector<std::int32_t>;

struct PoolCounts {
  std::int64_t in, out;
};

// (N·C·H·W, N·C·OH·OW), each countable in int64 bytes.
PoolCounts _pool_counts(const Record& r) {
  const char* prefix = "x_cnn pool";
  const std::int64_t nc = checked_count(r[0], r[1], prefix, 4);
  return {checked_count(nc, checked_count(r[2], r[3], prefix, 4), prefix, 4),
          checked_count(nc, checked_count(r[12], r[13], prefix, 4), prefix, 4)};
}

}  // namespace

PyObject* maxpool2d_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const Record rec = ops::pool_params(_ints(args[3], kPoolEntries));
    const PoolCounts c = _pool_counts(rec);
    float* x = kArgs.pointer<float>(args[0], kLayerF32);
    float* y = kArgs.pointer<float>(args[1], kLayerF32);
    std::int32_t* idx = kArgs.pointer<std::int32_t>(args[2], kLayerI32);
    {
      Unlocked nogil;
      Placement placed;
      placed.read(x, c.in).write(y, c.out).write(idx, c.out);
      const PlacedScope scope(placed);
      oh::maxpool_fwd_host(x, y, idx, rec);
    }
    return PyLong_FromLongLong(c.out);
  });
}

PyObject* maxpool2d_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const Record rec = ops::pool_params(_ints(args[3], kPoolEntries));
    const PoolCounts c = _pool_counts(rec);
    float* dy = kArgs.pointer<float>(args[0], kLayerF32);
    std::int32_t* idx = kArgs.pointer<std::int32_t>(args[1], kLayerI32);
    float* dx = kArgs.pointer<float>(args[2], kLayerF32);
    {
      Unlocked nogil;
      Placement placed;
      placed.read(dy, c.out).read(idx, c.out).write(dx, c.in);
      const PlacedScope scope(placed);
      oh::maxpool_bwd_host(dy, idx, dx, rec);
    }
    return PyLong_FromLongLong(c.in);
  });
}

PyObject* avgpool2d_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const Record rec = ops::pool_params(_ints(args[2], kPoolEntries));
    const PoolCounts c = _pool_counts(rec);
    float* x = kArgs.pointer<float>(args[0], kLayerF32);
    float* y = kArgs.pointer<float>(args[1], kLayerF32);
    {
      Unlocked nogil;
      Placement placed;
      placed.read(x, c.in).write(y, c.out);
      const PlacedScope scope(placed);
      oh::avgpool_fwd_host(x, y, rec);
    }
    return PyLong_FromLongLong(c.out);
  });
}

PyObject* avgpool2d_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const Record rec = ops::pool_params(_ints(args[2], kPoolEntries));
    const PoolCounts c = _pool_counts(rec);
    float* dy = kArgs.pointer<float>(args[0], kLayerF32);
    float* dx = kArgs.pointer<float>(args[1], kLayerF32);
    {
      Unlocked nogil;
      Placement placed;
      placed.read(dy, c.out).write(dx, c.in);
      const PlacedScope scope(placed);
      oh::avgpool_bwd_host(dy, dx, rec);
    }
    return PyLong_FromLongLong(c.in);
  });
}

PyObject* adaptive_pool_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    std::int64_t v[6];
    for (int i = 0; i < 6; ++i) {
      v[i] = int_truncating_item(params, i);
      if (v[i] < 1) throw Refusal("x_cnn adaptive pool: positive N, C, H, W, OH, OW required");
    }
    for (int i = 0; i < 6; ++i)
      if (v[i] >= (std::int64_t{1} << 31))
        throw Refusal("x_cnn adaptive pool: sizes must be below 2^31, got " + std::to_string(v[i]));
    const std::int64_t kind = int_truncating_item(params, 6);
    if (kind < 0 || kind > 3) throw Refusal("x_cnn adaptive pool: kind in 0..3");
    const char* prefix = "x_cnn adaptive pool";
    const std::int64_t nc = checked_count(v[0], v[1], prefix, 4);
    const std::int64_t in_count = checked_count(nc, checked_count(v[2], v[3], prefix, 4), prefix, 4);
    const std::int64_t out_count = checked_count(nc, checked_count(v[4], v[5], prefix, 4), prefix, 4);
    if (kind == 0) checked_count(out_count, ops::adaptive_blocks(v[2], v[3], v[4], v[5]).nblk, prefix, 4);
    const bool backward = kind == 1 || kind == 3;
    std::vector<float> source = hp::read_f32(int_truncating(args[0]), backward ? out_count : in_count);
    std::vector<std::int32_t> indices =
        kind == 3 ? hp::read_i32(int_truncating(args[2]), out_count)
                  : std::vector<std::int32_t>(static_cast<std::size_t>(out_count), 0);
    const std::int64_t dst = int_truncating(args[1]);
    hp::require_address(dst, "float32");
    const std::int64_t idx_addr = int_truncating(args[2]);
    hp::require_address(idx_addr, "int32");
    const std::int64_t count_out = backward ? in_count : out_count;
    {
      Unlocked nogil;
      std::vector<std::int32_t> dims(v, v + 6);
      auto result = oh::adaptive_pool_host(std::move(source), std::move(indices), std::move(dims), kind);
      __builtin_memcpy(hp::caller_ptr<float>(dst), result.first.data(), count_out * sizeof(float));
      if (kind == 2)
        __builtin_memcpy(hp::caller_ptr<std::int32_t>(idx_addr), result.second.data(),
                         out_count * sizeof(std::int32_t));
    }
    return PyLong_FromLongLong(count_out);
  });
}

}  // namespace deruzo_convnet
