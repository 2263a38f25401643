// Convolution, shape and fused-block entries of deruzo_convnet.
#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/conv_implicit.hpp"
#include "x_cnn/host/ops_host.hpp"
#include "x_cnn/ops.hpp"

namespace deruzo_convnet {
namespace {

namespace oh = deruzo::x_cnn::host::ops_host;
namespace ops = deruzo::x_cnn::ops;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using deruzo::bindings::hostptr::checked_count;
using deruzo::core::PlacedScope;

using Record = std::vector<std::int32_t>;

// Multiplies from left to right and checks each partial product as a count of 4-byte elements, so
// an overflow is refused before it can wrap. For {2, 3, 4, 4} the steps are 2, 6, 24, 96.
std::int64_t product(std::initializer_list<std::int64_t> v, const char* prefix) {
  std::int64_t r = 1;
  for (std::int64_t x : v) r = checked_count(r, x, prefix, 4);
  return r;
}

// The element counts of a convolution's caller buffers, as they were checked.
struct ConvCounts {
  std::int64_t x;  // N·C_in·H·W
  std::int64_t w;  // C_out·C_in·KH·KW
  std::int64_t y;  // N·C_out·OH·OW
};

// Every buffer a convolution record sizes (input, weights, output, columns, product rows)
// must be countable in int64 bytes, checked in that order.
ConvCounts conv_counts(const Record& r, const char* prefix) {
  // Record slots used here: 0 to 3 are N, C_in, H, W; 4 is C_out; 5 and 6 are KH, KW; 13 and 14
  // are OH, OW.
  const std::int64_t x = product({r[0], r[1], r[2], r[3]}, prefix);
  const std::int64_t w = product({r[4], r[1], r[5], r[6]}, prefix);
  // The products for columns and product rows are dropped; they are formed for their refusals. The
  // column count can far exceed the input: N 1, output 32 by 32, 3 input channels and a 3 by 3
  // kernel give 27648 floats from 3072 inputs.
  product({r[0], r[13], r[14], r[1], r[5], r[6]}, prefix);
  product({r[0], r[13], r[14], r[4]}, prefix);
  return {x, w, product({r[0], r[4], r[13], r[14]}, prefix)};
}

// The L format takes long long, and a variadic call does not convert its arguments, hence the
// casts.
PyObject* shape_tuple(std::int64_t a, std::int64_t b) {
  return Py_BuildValue("(LL)", static_cast<long long>(a), static_cast<long long>(b));
}

// The shared body of both forward entries. args holds x, w, b, out, idx, conv and pool; cols and
// conv_out are addresses already converted to integers, with 0 meaning nothing to keep.
PyObject* _block_forward(PyObject* const* args, std::int64_t cols, std::int64_t conv_out) {
  const BlockPrms p = _block_prms(args[5], args[6]);
  // Both addresses are needed. If one is 0 the other is ignored and the block runs without keeping
  // anything.
  const bool save = cols != 0 && conv_out != 0;
  const oh::BlockForwardFootprint f = oh::block_forward_footprint(p.conv, p.pool, p.has_pool, save);
  Buffers call(kArgs, "x_cnn conv block");
  const float* x = call.read<float>(args[0], kLayerF32, f.x);
  const float* w = call.read<float>(args[1], kLayerF32, f.w);
  const float* b = call.read<float>(args[2], kLayerF32, f.b);
  float* out = call.write<float>(args[3], kLayerF32, f.out);
  // Without a pool the fourth argument is not even converted, so the caller may pass any object
  // there.
  std::int32_t* idx = p.has_pool ? call.write<std::int32_t>(args[4], kLayerI32, f.idx) : nullptr;
  // The kept buffers go through the same call object as the others, so an overlap with them counts
  // in the placement taken below.
  float* kept_cols = save ? call.at<float>(cols, f.cols) : nullptr;
  float* kept_out = save ? call.at<float>(conv_out, f.conv_out) : nullptr;
  {
    Unlocked nogil;
    const PlacedScope scope(call.placement());
    // The kernel is also told whether buffers share memory, besides running under the scope.
    oh::conv_block_forward_into(x, w, b, out, idx, p.conv, p.pool, p.has_pool, save, kept_cols, kept_out,
                                scope.shared());
  }
  return PyLong_FromLong(0);
}

}  // namespace

// Turns the two integer lists into records and proves that they fit together. An empty pool list
// means a block without a pool, and b.pool then stays empty. Both forward and backward blocks pass
// through here, so they accept the same shapes.
BlockPrms _block_prms(PyObject* conv, PyObject* pool) {
  BlockPrms b;
  b.conv = ops::conv_params(_ints(conv, kConvEntries));
  b.has_pool = seq_length(pool) > 0;
  if (b.has_pool) {
    b.pool = ops::pool_params(_ints(pool, kPoolEntries));
    const Record& c = b.conv;
    const Record& p = b.pool;
    // The pool's N, C, H and W must equal the conv's N, C_out, OH and OW. A conv giving 8 by 16 by
    // 32 by 32 needs a pool record that starts 8, 16, 32, 32.
    if (p[0] != c[0] || p[1] != c[4] || p[2] != c[13] || p[3] != c[14])
      throw Refusal("x_cnn conv block: the pool's input is not the conv's output");
  }
  // The counts are dropped, since the block sizes its buffers from a footprint; what matters is
  // that an uncountable shape is refused before that.
  conv_counts(b.conv, "x_cnn conv block");
  return b;
}

PyObject* conv2d_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const Record rec = ops::conv_params(_ints(args[4], kConvEntries));
    const ConvCounts n = conv_counts(rec, "x_cnn conv");
    Buffers call(kArgs, "x_cnn conv");
    const float* x = call.read<float>(args[0], kLayerF32, n.x);
    const float* w = call.read<float>(args[1], kLayerF32, n.w);
    // The bias has one float per output channel, a single int32 factor that needs no product
    // check.
    const float* b = call.read<float>(args[2], kLayerF32, rec[4]);
    float* y = call.write<float>(args[3], kLayerF32, n.y);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      oh::conv2d_forward_into(x, w, b, y, rec, scope.shared());
    }
    // The return value is the number of output floats, N·C_out·OH·OW.
    return PyLong_FromLongLong(n.y);
  });
}

PyObject* conv2d_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const Record rec = ops::conv_params(_ints(args[6], kConvEntries));
    const ConvCounts n = conv_counts(rec, "x_cnn conv");
    // x, w and dout, then the gradients dx, dw and db: a gradient over an input takes the
    // column path, gradients meeting only each other the implicit one, both under the scope.
    const std::int64_t counts[6] = {n.x, n.w, n.y, n.x, n.w, rec[4]};
    Buffers call(kArgs, "x_cnn conv");
    const float* in[3];
    float* out[3];
    // Arguments 0 to 2 are inputs and 3 to 5 gradients, with counts in the same order. Reads and
    // writes must stay in separate loops, because the placement distinguishes a gradient over an
    // input from gradients that meet each other.
    for (int i = 0; i < 3; ++i) in[i] = call.read<float>(args[i], kLayerF32, counts[i]);
    for (int i = 0; i < 3; ++i) out[i] = call.write<float>(args[i + 3], kLayerF32, counts[i + 3]);
    {
      Unlocked nogil;
      // Taken after all six buffers are listed. One verdict serves twice: any() sets the scope,
      // while inputs alone selects the path inside the kernel.
      const deruzo::core::Meeting meets = call.placement().meeting();
      const PlacedScope scope(meets.any());
      oh::conv2d_backward_into(in[0], in[1], in[2], out[0], out[1], out[2], rec, true, meets.inputs);
    }
    return PyLong_FromLongLong(n.x);
  });
}

PyObject* conv_shape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    const Record rec = ops::conv_params(_ints(args[0], kConvEntries));
    return shape_tuple(rec[13], rec[14]);
  });
}

PyObject* pool_shape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    const Record rec = ops::pool_params(_ints(args[0], kPoolEntries));
    // A pool record keeps its output height and width in slots 12 and 13, one lower than the 13
    // and 14 of a conv record.
    return shape_tuple(rec[12], rec[13]);
  });
}

PyObject* conv_block_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    return _block_forward(args, 0, 0);
  });
}

PyObject* conv_block_forward_r_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 8);
    const Py_ssize_t n = seq_length(args[7]);
    // An empty list is a plain forward run. Otherwise the list must hold exactly two addresses,
    // and a zero in either still means that nothing is kept.
    if (n == 0) return _block_forward(args, 0, 0);
    if (n != 2) throw Refusal("x_cnn conv block: saved is [] or [cols, conv output]");
    const std::int64_t cols = int_truncating_item(args[7], 0);
    const std::int64_t conv_out = int_truncating_item(args[7], 1);
    return _block_forward(args, cols, conv_out);
  });
}

PyObject* conv_block_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 8);
    const BlockPrms p = _block_prms(args[6], args[7]);
    PyObject* outs = args[5];
    const Py_ssize_t n = deruzo::bindings::require_count(
        outs, {3, "x_cnn conv block backward: outs is [dx, dW, db] or [dx, dW, db, cols, conv output]", false, 5});
    // With three outs both addresses stay 0, which makes saved false below.
    std::int64_t cols = 0, conv_out = 0;
    if (n == 5) {
      cols = int_truncating_item(outs, 3);
      conv_out = int_truncating_item(outs, 4);
    }
    Item dx_item(outs, 0);
    Item dw_item(outs, 1);
    Item db_item(outs, 2);
    // This address is converted ahead of all buffers because 0 is a valid choice, meaning that no
    // input gradient is wanted, and the footprint depends on it.
    const std::int64_t dx_addr = int_truncating(dx_item.get());
    // The kept buffers stand for x, w and b where the forward made them.
    const bool need_dx = dx_addr != 0;
    // As in the forward block, one missing address discards the pair.
    const bool saved = cols != 0 && conv_out != 0;
    const oh::BlockBackwardFootprint f = oh::block_backward_footprint(p.conv, p.pool, p.has_pool, need_dx, saved);
    Buffers call(kArgs, "x_cnn conv block");
    const float* x = call.read<float>(args[0], kLayerF32, f.x);
    const float* w = call.read<float>(args[1], kLayerF32, f.w);
    const float* b = call.read<float>(args[2], kLayerF32, f.b);
    const float* gout = call.read<float>(args[3], kLayerF32, f.gout);
    const std::int32_t* idx = p.has_pool ? call.read<std::int32_t>(args[4], kLayerI32, f.idx) : nullptr;
    float* dw = call.write<float>(dw_item.get(), kLayerF32, f.dw);
    float* db = call.write<float>(db_item.get(), kLayerF32, f.db);
    // dx is listed after dw and db although it comes first in outs, so a bad dw address is
    // reported before a bad dx range.
    float* dx = need_dx ? call.at<float>(dx_addr, f.dx) : nullptr;
    const float* kept_cols = saved ? call.at<float>(cols, f.cols) : nullptr;
    const float* kept_out = saved ? call.at<float>(conv_out, f.conv_out) : nullptr;
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      oh::conv_block_backward_into(x, w, b, gout, idx, dx, dw, db, p.conv, p.pool, p.has_pool, need_dx, saved,
                                   kept_cols, kept_out);
    }
    return PyLong_FromLong(0);
  });
}

// Needs no code of its own, since the outs list already carries the kept buffers in its five-entry
// form.
PyObject* conv_block_backward_r_binding(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return conv_block_backward_binding(self, args, nargs);
}

PyObject* nn14_bounded_im2col_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return deruzo::bindings::probe_int(nargs, 0);
}

}  // namespace deruzo_convnet
