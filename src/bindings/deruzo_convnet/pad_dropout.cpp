// Channel-dropout and 2-D padding entries of deruzo_convnet.
#include <algorithm>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/pad_dropout_host.hpp"

namespace deruzo_convnet {
namespace {

namespace pd = deruzo::x_cnn::host::pad_dropout_host;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::Buffers;
using deruzo::core::PlacedScope;
using deruzo::bindings::check_arity;
using deruzo::bindings::f32_item;
using deruzo::bindings::float_arg;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;
using hp::checked_count;

constexpr std::int64_t kBound = std::int64_t{1} << 31;

// ints holds the nine parameters in the caller's order: N, C, H, W, top, bottom, left, right,
// mode. in_count is the unpadded element count and out_count the padded one.
struct PadPrm {
  std::vector<std::int32_t> ints;
  std::int64_t in_count, out_count;
};

// Checks run from signs to limits to products, since the later ones rely on the earlier. For N=2,
// C=3, H=4, W=5 with top=bottom=1 and left=right=2, the padded plane is 6 by 9, so in_count is 120
// and out_count 324.
PadPrm _pad_prm(PyObject* params) {
  std::int64_t v[9];
  for (int i = 0; i < 9; ++i) {
    v[i] = int_truncating_item(params, i);
    if (v[i] < 0) throw Refusal("x_cnn pad: negative parameter");
  }
  const std::int64_t N = v[0], C = v[1], H = v[2], W = v[3], top = v[4], bottom = v[5], left = v[6], right = v[7];
  const std::int64_t mode = v[8];
  if (N < 1 || C < 1 || H < 1 || W < 1 || mode >= 4)
    throw Refusal("x_cnn pad: positive N, C, H, W and a mode in 0..3 required");
  // A pad equal to the dimension is still one full wrap: with H=4, top=4 passes and top=5 is
  // refused.
  if (mode == 3 && (top > H || bottom > H || left > W || right > W))
    throw Refusal("x_cnn pad: circular padding can wrap around at most once");
  // Reflection leaves out the edge row itself, so H=4 has just 3 rows to mirror and top=4 is
  // refused.
  if (mode == 1 && (top >= H || bottom >= H || left >= W || right >= W))
    throw Refusal("x_cnn pad: reflect padding must be smaller than the input dimension");
  // mode is absent because it is already known to be 0..3; with these eight below 2^31, the
  // narrowing to int32 further down loses nothing.
  for (std::int64_t x : {N, C, H, W, top, bottom, left, right})
    if (x >= kBound) throw Refusal("x_cnn pad: padded sizes must be below 2^31");
  // Each term is below 2^31 now, so the sums cannot wrap.
  const std::int64_t Ho = top + H + bottom, Wo = left + W + right;
  // Terms that pass one by one can still add up too far: H = 2^31 - 1 with top = 1 gives 2^31.
  if (Ho >= kBound || Wo >= kBound) throw Refusal("x_cnn pad: padded sizes must be below 2^31");
  const char* prefix = "x_cnn pad";
  const std::int64_t nc = checked_count(N, C, prefix, 4);
  PadPrm p{std::vector<std::int32_t>(v, v + 9), checked_count(nc, checked_count(H, W, prefix, 4), prefix, 4),
           checked_count(nc, checked_count(Ho, Wo, prefix, 4), prefix, 4)};
  return p;
}

// Backward swaps the two counts: it reads a gradient of the padded size and writes one of the
// unpadded size. The value returned is the number of elements written.
PyObject* pad_entry(PyObject* const* args, Py_ssize_t nargs, bool forward) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const PadPrm p = _pad_prm(args[2]);
    // The padding runs on a copy of its input, taken before anything is stored.
    Buffers call(kArgs, "x_cnn pad");
    call.reads_first();
    const std::int64_t n = forward ? p.in_count : p.out_count;
    const float* in = call.read<float>(args[0], kBuffers.f32, n);
    // The reads_first declaration rests on this copy: the kernel works on src, so dst may overlap
    // the caller's input.
    std::vector<float> src(in, in + n);
    const std::int64_t m = forward ? p.out_count : p.in_count;
    float* dst = call.write<float>(args[1], kBuffers.f32, m);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      const std::vector<float> r = forward ? pd::pad2d_forward(src, p.ints) : pd::pad2d_backward(src, p.ints);
      std::copy(r.begin(), r.end(), dst);
    }
    return PyLong_FromLongLong(m);
  });
}

}  // namespace

PyObject* dropout2d_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* ip_ = args[3];
    const std::int64_t N = int_truncating_item(ip_, 0), C = int_truncating_item(ip_, 1),
                       HW = int_truncating_item(ip_, 2);
    if (N < 1 || C < 1 || HW < 1) throw Refusal("x_cnn dropout2d: positive N, C and H*W required");
    // The bound also keeps the first three entries intact when the loop below narrows them to
    // int32.
    if (N >= kBound || C >= kBound || HW >= kBound) throw Refusal("x_cnn dropout2d: N, C and H*W must be below 2^31");
    const std::int64_t n = checked_count(checked_count(N, C, "x_cnn dropout2d", 4), HW, "x_cnn dropout2d", 4);
    std::vector<std::int32_t> ints(7);
    for (int i = 0; i < 7; ++i) {
      // Entries 3 to 6 have no upper limit here: their low 32 bits are kept, so 4294967301 arrives
      // as 5.
      const std::int64_t v = int_truncating_item(ip_, i);
      if (v < 0) throw Refusal("x_cnn dropout2d: negative parameter");
      ints[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
    const float p = static_cast<float>(float_arg(args[4]));
    const pd::Dropout2dFootprint f = pd::dropout2d_footprint(n);
    Buffers call(kArgs, "x_cnn dropout2d");
    const float* x = call.read<float>(args[0], kLayerF32, f.x);
    float* out = call.write<float>(args[1], kLayerF32, f.out);
    float* mask = call.write<float>(args[2], kLayerF32, f.mask);
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      pd::dropout2d_into(x, out, mask, ints, p, n);
    }
    return PyLong_FromLongLong(n);
  });
}

PyObject* pad2d_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pad_entry(args, nargs, true);
}

PyObject* pad2d_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pad_entry(args, nargs, false);
}

}  // namespace deruzo_convnet
