// Pooling entries of deruzo_convnet: max and average pooling by record, adaptive pooling.
#include <algorithm>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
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
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;
using hp::checked_count;

using Record = std::vector<std::int32_t>;

// Element counts of the two sides of a pooling, the same for both directions: forward reads in and
// writes out, backward reads out and writes in.
struct PoolCounts {
  std::int64_t in, out;
};

// (N·C·H·W, N·C·OH·OW), each countable in int64 bytes.
PoolCounts _pool_counts(const Record& r) {
  // With N=2, C=3, an 8 by 8 input and a 4 by 4 output, nc is 6, in is 384 and out is 96. Entries
  // 12 and 13 of the record are the output height and width.
  const char* prefix = "x_cnn pool";
  const std::int64_t nc = checked_count(r[0], r[1], prefix, 4);
  return {checked_count(nc, checked_count(r[2], r[3], prefix, 4), prefix, 4),
          checked_count(nc, checked_count(r[12], r[13], prefix, 4), prefix, 4)};
}

}  // namespace

// The index buffer written here is what the backward entry takes back as its second argument. The
// number of pooled values is returned.
PyObject* maxpool2d_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const Record rec = ops::pool_params(_ints(args[3], kPoolEntries));
    // The counts come before the footprint, so sizes whose bytes would overflow int64 are refused
    // before a footprint is worked out from the same record.
    const PoolCounts c = _pool_counts(rec);
    // Plane by plane: either output laid exactly over x, planes of the same size, runs in place.
    const oh::MaxpoolForwardFootprint f = oh::maxpool_fwd_footprint(rec);
    Buffers call(kArgs, "x_cnn pool");
    const float* x = call.read<float>(args[0], kLayerF32, f.x);
    float* y = call.write<float>(args[1], kLayerF32, f.y);
    std::int32_t* idx = call.write<std::int32_t>(args[2], kLayerI32, f.indices);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      oh::maxpool_fwd_host(x, y, idx, rec);
    }
    return PyLong_FromLongLong(c.out);
  });
}

// Takes dy and the forward's indices at the pooled size and writes dx at the input size, whose
// element count is returned. The record has to describe the same pooling as the forward's, or the
// indices refer to another layout.
PyObject* maxpool2d_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const Record rec = ops::pool_params(_ints(args[3], kPoolEntries));
    const PoolCounts c = _pool_counts(rec);
    // Plane by plane as the forward.
    const oh::MaxpoolBackwardFootprint f = oh::maxpool_bwd_footprint(rec);
    Buffers call(kArgs, "x_cnn pool");
    const float* dy = call.read<float>(args[0], kLayerF32, f.dy);
    const std::int32_t* idx = call.read<std::int32_t>(args[1], kLayerI32, f.indices);
    float* dx = call.write<float>(args[2], kLayerF32, f.dx);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      oh::maxpool_bwd_host(dy, idx, dx, rec);
    }
    return PyLong_FromLongLong(c.in);
  });
}

// Averaging has no indices, so the record moves up to third place and the full counts serve as
// buffer extents.
PyObject* avgpool2d_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const Record rec = ops::pool_params(_ints(args[2], kPoolEntries));
    const PoolCounts c = _pool_counts(rec);
    Buffers call(kArgs, "x_cnn pool");
    const float* x = call.read<float>(args[0], kLayerF32, c.in);
    float* y = call.write<float>(args[1], kLayerF32, c.out);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      oh::avgpool_fwd_host(x, y, rec);
    }
    return PyLong_FromLongLong(c.out);
  });
}

// Mirror of the forward with the counts exchanged: dy has c.out values, dx has c.in.
PyObject* avgpool2d_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const Record rec = ops::pool_params(_ints(args[2], kPoolEntries));
    const PoolCounts c = _pool_counts(rec);
    Buffers call(kArgs, "x_cnn pool");
    const float* dy = call.read<float>(args[0], kLayerF32, c.out);
    float* dx = call.write<float>(args[1], kLayerF32, c.in);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      oh::avgpool_bwd_host(dy, dx, rec);
    }
    return PyLong_FromLongLong(c.in);
  });
}

// Kinds 0 and 2 run forward, 1 and 3 backward; 2 writes indices and 3 reads them. The argument
// order stays source, destination, indices, params whichever kind is chosen.
PyObject* adaptive_pool_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[3];
    std::int64_t v[6];
    for (int i = 0; i < 6; ++i) {
      v[i] = int_truncating_item(params, i);
      if (v[i] < 1) throw Refusal("x_cnn adaptive pool: positive N, C, H, W, OH, OW required");
    }
    // A second pass, so a value below 1 anywhere is reported ahead of one that is too large. It
    // also makes the later narrowing to int32 lossless.
    for (int i = 0; i < 6; ++i)
      if (v[i] >= (std::int64_t{1} << 31))
        throw Refusal("x_cnn adaptive pool: sizes must be below 2^31, got " + std::to_string(v[i]));
    const std::int64_t kind = int_truncating_item(params, 6);
    if (kind < 0 || kind > 3) throw Refusal("x_cnn adaptive pool: kind in 0..3");
    const char* prefix = "x_cnn adaptive pool";
    const std::int64_t nc = checked_count(v[0], v[1], prefix, 4);
    const std::int64_t in_count = checked_count(nc, checked_count(v[2], v[3], prefix, 4), prefix, 4);
    const std::int64_t out_count = checked_count(nc, checked_count(v[4], v[5], prefix, 4), prefix, 4);
    // The product is dropped; the call is there to refuse an output whose values times nblk could
    // not be counted in int64 bytes.
    if (kind == 0) checked_count(out_count, ops::adaptive_blocks(v[2], v[3], v[4], v[5]).nblk, prefix, 4);
    const bool backward = kind == 1 || kind == 3;
    // The pooling runs on copies of its inputs, taken before anything is stored.
    Buffers call(kArgs, prefix);
    call.reads_first();
    const std::int64_t source_count = backward ? out_count : in_count;
    const float* src = call.read<float>(args[0], kBuffers.f32, source_count);
    std::vector<float> source(src, src + source_count);
    // One slot per output value. The kernel is given this vector for all four kinds, and it stays
    // zero unless kind 3 fills it from the caller.
    std::vector<std::int32_t> indices(static_cast<std::size_t>(out_count), 0);
    if (kind == 3) {
      // The indices are taken at full extent here, which is why the later take passes an extent of
      // 0 for kind 3.
      const std::int32_t* ix = call.read<std::int32_t>(args[2], kBuffers.i32, out_count);
      std::copy(ix, ix + out_count, indices.begin());
    }
    const std::int64_t count_out = backward ? in_count : out_count;
    float* dst = call.write<float>(args[1], kBuffers.f32, count_out);
    // The index buffer's address is refused when 0 whatever the kind; kind 2 writes it.
    std::int32_t* idx_out = call.take<std::int32_t>(kind == 2 ? As::write : As::read, args[2], kBuffers.i32,
                                                    kind == 3 ? 0 : out_count);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      std::vector<std::int32_t> dims(v, v + 6);
      // source, indices and dims are moved from and must not be used after this. result.first
      // holds the values and result.second the indices, copied out for kind 2 alone.
      auto result = oh::adaptive_pool_host(std::move(source), std::move(indices), std::move(dims), kind);
      // Stored once the kernel has finished, so dst may lie over the source buffer.
      __builtin_memcpy(dst, result.first.data(), count_out * sizeof(float));
      if (kind == 2) __builtin_memcpy(idx_out, result.second.data(), out_count * sizeof(std::int32_t));
    }
    return PyLong_FromLongLong(count_out);
  });
}

}  // namespace deruzo_convnet
