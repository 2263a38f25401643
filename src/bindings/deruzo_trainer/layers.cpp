// The layer operations (embedding, linear, RMS norm; forward and backward) and gradient
// accumulation entries: addresses and parameters converted with the lock held, then the
// shape test, the inputs (counts are overflow-checked products, each buffer listed with its
// count), the operation and the writes without it. Every operation reads its inputs whole
// before any output is written, so it reads them in the caller's memory and outputs may alias
// inputs; the RMS calls write y or dx straight into the caller's output when the call's
// buffers lie apart, an output exactly over its input row for row included
// (core/placement.hpp).
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "training/checks/optimizer_contract.hpp"
#include "training/host/samba_ops_oracle.hpp"

namespace deruzo_trainer {

namespace hp = deruzo::bindings::hostptr;
namespace so = deruzo::training::host::samba_ops_oracle;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::f64_item;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;

namespace {

// Arguments of one layer call, converted while the lock is held so that the unlocked part needs no
// Python object. A call fills either `p2` or `eps`; the other keeps its zero.
struct Call {
  std::vector<std::int64_t> a;
  std::int64_t p0 = 0, p1 = 0, p2 = 0;
  float eps = 0.0f;
};

// _addrs, _params, then params 0..2 (entry 2 as a float32 eps for the RMS calls).
Call read_call(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t slots, const char* name, bool eps) {
  check_arity(nargs, 2);
  Call c;
  // Fixes the length of `c.a` at `slots`, which is what lets the entries index it with plain
  // constants.
  c.a = _addrs(args[0], slots, name);
  _params(args[1], 3, name);
  c.p0 = int_truncating_item(args[1], 0);
  c.p1 = int_truncating_item(args[1], 1);
  // The value is read as a double and then narrowed, so the operation works with the nearest
  // float32 and not the Python number itself.
  if (eps)
    c.eps = static_cast<float>(f64_item(args[1], 2));
  else
    c.p2 = int_truncating_item(args[1], 2);
  return c;
}

// Throws the same fixed text whichever dimension is below 1. It is called with the lock released,
// and the Refusal unwinds out of the Unlocked block before it reaches `guarded`.
void positive(std::initializer_list<std::int64_t> dims, const char* message) {
  for (const std::int64_t v : dims)
    if (v < 1) throw Refusal(message);
}

constexpr const char* kEmbShape = "deruzo samba ops: embedding shape must be positive";
constexpr const char* kLinShape = "deruzo samba ops: linear shape must be positive";
constexpr const char* kRmsShape = "deruzo samba ops: rms_norm shape must be positive";

}  // namespace

// Slots are y, the table W and the ids; parameters are T, V and d. With T = 3, V = 100 and d = 8,
// y holds 24 floats, W holds 800 and there are 3 ids. The return value is the length of y, 24.
PyObject* embedding_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "embedding_forward";
    const Call c = read_call(args, nargs, 3, name, false);
    const std::int64_t T = c.p0, V = c.p1, d = c.p2;
    // Declared outside the unlocked block because the Python integer made from it at the end needs
    // the lock.
    std::int64_t out = 0;
    {
      Unlocked nogil;
      // The shape test stands before the products, so checked_count is given positive factors.
      positive({T, V, d}, kEmbShape);
      out = hp::checked_count(T, d, name);
      const std::int64_t table = hp::checked_count(V, d, name);
      Buffers call(kArgs, name);
      // The flag is the operation's own constant and not a literal here, so the aliasing rule this
      // call declares stays tied to the operation that must keep it.
      call.reads_first(so::host_samba_embedding_forward_reads_first);
      float* y = call.at<float>(As::write, c.a[0], out);
      const std::span<const float> W = hp::view_f32(call.at<const float>(As::read, c.a[1], table), table);
      const std::vector<std::int32_t> ids = hp::copy_i32(call.at<const std::int32_t>(As::read, c.a[2], T), T);
      // Made after the last `at`, so the placement it is given takes in the output and both
      // inputs.
      const deruzo::core::PlacedScope scope(call.placement());
      // The operation's result is finished before _write_f32 starts to copy it, which is why y may
      // lie over W. Writing rows into y as they are computed would break that.
      _write_f32(so::host_samba_embedding_forward(W, ids, T, V, d), y);
    }
    return PyLong_FromLongLong(out);
  });
}

// The output has the shape of the table, not of the rows: with T = 3, V = 100 and d = 8, dW holds
// 800 floats while dY holds 24. The return value is the 800.
PyObject* embedding_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "embedding_backward";
    const Call c = read_call(args, nargs, 3, name, false);
    const std::int64_t T = c.p0, V = c.p1, d = c.p2;
    std::int64_t out = 0;
    {
      Unlocked nogil;
      positive({T, V, d}, kEmbShape);
      out = hp::checked_count(V, d, name);
      const std::int64_t rows = hp::checked_count(T, d, name);
      Buffers call(kArgs, name);
      call.reads_first(so::host_samba_embedding_backward_reads_first);
      float* dW = call.at<float>(As::write, c.a[0], out);
      const std::span<const float> dY = hp::view_f32(call.at<const float>(As::read, c.a[1], rows), rows);
      const std::vector<std::int32_t> ids = hp::copy_i32(call.at<const std::int32_t>(As::read, c.a[2], T), T);
      const deruzo::core::PlacedScope scope(call.placement());
      _write_f32(so::host_samba_embedding_backward(dY, ids, T, V, d), dW);
    }
    return PyLong_FromLongLong(out);
  });
}

// Slots are y, x and W with m·n, m·k and n·k floats. For m = 2, n = 3 and k = 4 that is 6, 8 and
// 12, and the call returns 6. W is listed with n rows of k, so swapping n and k would pass the
// size check on W but change the lengths of x and y.
PyObject* linear_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "linear_forward";
    const Call c = read_call(args, nargs, 3, name, false);
    const std::int64_t m = c.p0, n = c.p1, k = c.p2;
    std::int64_t out = 0;
    {
      Unlocked nogil;
      positive({m, n, k}, kLinShape);
      out = hp::checked_count(m, n, name);
      const std::int64_t nx = hp::checked_count(m, k, name), nw = hp::checked_count(n, k, name);
      Buffers call(kArgs, name);
      call.reads_first(so::host_samba_linear_forward_reads_first);
      float* y = call.at<float>(As::write, c.a[0], out);
      const std::span<const float> x = hp::view_f32(call.at<const float>(As::read, c.a[1], nx), nx);
      const std::span<const float> W = hp::view_f32(call.at<const float>(As::read, c.a[2], nw), nw);
      const deruzo::core::PlacedScope scope(call.placement());
      _write_f32(so::host_samba_linear_forward(x, W, m, n, k), y);
    }
    return PyLong_FromLongLong(out);
  });
}

// Two outputs come first (dx, dW), then three inputs (dY, x, W). For m = 2, n = 3 and k = 4, dx
// and x hold 8 floats, dW and W hold 12, and dY holds 6. The return value counts dx alone.
PyObject* linear_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "linear_backward";
    const Call c = read_call(args, nargs, 5, name, false);
    const std::int64_t m = c.p0, n = c.p1, k = c.p2;
    std::int64_t out = 0;
    {
      Unlocked nogil;
      positive({m, n, k}, kLinShape);
      // Serves as the length of x too, since dx has the same m·k shape.
      out = hp::checked_count(m, k, name);
      const std::int64_t ny = hp::checked_count(m, n, name), nw = hp::checked_count(n, k, name);
      Buffers call(kArgs, name);
      call.reads_first(so::host_samba_linear_backward_reads_first);
      float* dx_out = call.at<float>(As::write, c.a[0], out);
      float* dW_out = call.at<float>(As::write, c.a[1], nw);
      const std::span<const float> dY = hp::view_f32(call.at<const float>(As::read, c.a[2], ny), ny);
      const std::span<const float> x = hp::view_f32(call.at<const float>(As::read, c.a[3], out), out);
      const std::span<const float> W = hp::view_f32(call.at<const float>(As::read, c.a[4], nw), nw);
      const deruzo::core::PlacedScope scope(call.placement());
      // Both gradients exist as separate results before the first write. Storing dx before dW is
      // computed could overwrite dY or x where the caller's buffers overlap.
      const auto [dx, dW] = so::host_samba_linear_backward(dY, x, W, m, n, k);
      _write_f32(dx, dx_out);
      _write_f32(dW, dW_out);
    }
    return PyLong_FromLongLong(out);
  });
}

// Slots are y, x and w; parameters are m, dm and eps. y and x hold m·dm floats and w holds dm, one
// weight per column: for m = 2 and dm = 4, that is 8, 8 and 4.
PyObject* rms_norm_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "rms_norm_forward";
    const Call c = read_call(args, nargs, 3, name, true);
    const std::int64_t m = c.p0, dm = c.p1;
    std::int64_t out = 0;
    {
      Unlocked nogil;
      positive({m, dm}, kRmsShape);
      // Comes before the footprint, so m·dm is known to fit when the footprint is built from the
      // same two numbers.
      out = hp::checked_count(m, dm, name);
      // y laid exactly over x runs in place (the row sums of squares all taken first).
      const so::RmsNormForwardFootprint f = so::rms_norm_forward_footprint(m, dm);
      Buffers call(kArgs, name);
      // Unlike the embedding and linear calls, this one lists its buffers with footprints and
      // makes no reads_first call. The finer description is what allows y exactly over x to be
      // told from other overlaps.
      float* y = call.at<float>(c.a[0], f.y);
      const std::span<const float> x = hp::view_f32(call.at<const float>(c.a[1], f.x), out);
      const std::span<const float> w = hp::view_f32(call.at<const float>(c.a[2], f.w), dm);
      const deruzo::core::PlacedScope scope(call.placement());
      // When buffers overlap in a way that matters, the result is built apart and then copied.
      // Otherwise the operation writes into y as it goes and the extra vector is saved. Taking the
      // direct path on a shared placement could overwrite input that is still to be read.
      if (scope.shared())
        _write_f32(so::host_samba_rms_norm_forward(x, w, m, dm, c.eps), y);
      else
        so::host_samba_rms_norm_forward_into(x, w, m, dm, c.eps, std::span<float>(y, static_cast<std::size_t>(out)));
    }
    return PyLong_FromLongLong(out);
  });
}

// Slots are dx, dw, dY, x and w. dx, dY and x hold m·dm floats, while dw and w hold dm. The return
// value is the length of dx; the length of dw is not reported.
PyObject* rms_norm_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "rms_norm_backward";
    const Call c = read_call(args, nargs, 5, name, true);
    const std::int64_t m = c.p0, dm = c.p1;
    std::int64_t out = 0;
    {
      Unlocked nogil;
      positive({m, dm}, kRmsShape);
      out = hp::checked_count(m, dm, name);
      // dx laid exactly over x runs in place, over dY not.
      const so::RmsNormBackwardFootprint f = so::rms_norm_backward_footprint(m, dm);
      Buffers call(kArgs, name);
      float* dx_out = call.at<float>(c.a[0], f.dx);
      float* dw_out = call.at<float>(c.a[1], f.dw);
      const std::span<const float> dY = hp::view_f32(call.at<const float>(c.a[2], f.dY), out);
      const std::span<const float> x = hp::view_f32(call.at<const float>(c.a[3], f.x), out);
      const std::span<const float> w = hp::view_f32(call.at<const float>(c.a[4], f.w), dm);
      const deruzo::core::PlacedScope scope(call.placement());
      // On this path both gradients are complete before either is stored, so neither write can
      // disturb an input still in use.
      if (scope.shared()) {
        const auto [dx, dw] = so::host_samba_rms_norm_backward(dY, x, w, m, dm, c.eps);
        _write_f32(dx, dx_out);
        _write_f32(dw, dw_out);
      } else {
        // dx goes straight into the caller's output; dw (slot 1) is written after it.
        const std::vector<float> dw = so::host_samba_rms_norm_backward_into(
            dY, x, w, m, dm, c.eps, std::span<float>(dx_out, static_cast<std::size_t>(out)));
        _write_f32(dw, dw_out);
      }
    }
    return PyLong_FromLongLong(out);
  });
}

// Slots are the sum and the parts; parameters are n, the number of steps and a token count. The
// parts are one buffer of n·steps floats: n = 10 with 4 steps reads 40 and writes 10. The return
// value is n.
PyObject* accumulate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::vector<std::int64_t> a = _addrs(args[0], 2, "accumulate");
    _params(args[1], 3, "accumulate");
    const std::int64_t n = int_truncating_item(args[1], 0), steps = int_truncating_item(args[1], 1),
                       t_tokens = int_truncating_item(args[1], 2);
    {
      Unlocked nogil;
      // Tests n and steps; t_tokens is handed to the operation without a test here.
      if (n < 1 || steps < 1)
        throw Refusal("deruzo samba ops: accumulate n and accumulation_steps must be at least 1");
      const std::int64_t np = hp::checked_count(n, steps, "accumulate");
      Buffers call(kArgs, "accumulate");
      call.reads_first(so::host_samba_accumulate_reads_first);
      float* sum = call.at<float>(As::write, a[0], n);
      const std::span<const float> parts = hp::view_f32(call.at<const float>(As::read, a[1], np), np);
      const deruzo::core::PlacedScope scope(call.placement());
      _write_f32(so::host_samba_accumulate(parts, n, steps, t_tokens), sum);
    }
    return PyLong_FromLongLong(n);
  });
}

// Takes no buffers, so its single argument is the parameter pair itself. The lock stays held
// throughout, and the answer is the integer 1 or 0, not a Python bool.
PyObject* accumulation_is_aligned_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    _params(args[0], 2, "accumulation_is_aligned");
    const std::int64_t T = int_truncating_item(args[0], 0), A = int_truncating_item(args[0], 1);
    return PyLong_FromLong(deruzo::training::checks::optimizer_contract::microbatch_split_is_identical(T, A) ? 1 : 0);
  });
}

}  // namespace deruzo_trainer
