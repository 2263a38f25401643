// Residual dropout entries: the parameters are admitted before the addresses are read, so
// a bad p is refused even for n = 0; the addresses are then checked for nulls and overlaps,
// each buffer listed as it is checked, and the host routine runs without the lock.
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "training/residual_dropout_contract.hpp"
#include "training/residual_dropout_host.hpp"

namespace deruzo_trainer {

namespace rd = deruzo::training::residual_dropout_host;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::f32_item;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;

namespace {

struct Args {
  rd::Coordinates c;
  std::int64_t a0 = 0, a1 = 0, a2 = 0;
};

rd::Coordinates residual_dropout_args(PyObject* params) {
  deruzo::bindings::require_count(params,
                                  {6, "residual_dropout params must be [n,offset,seed_lo,seed_hi,stream,p]", false});
  rd::Coordinates c;
  c.n = int_truncating_item(params, 0);
  c.offset = int_truncating_item(params, 1);
  c.seed_lo = int_truncating_item(params, 2);
  c.seed_hi = int_truncating_item(params, 3);
  c.stream = int_truncating_item(params, 4);
  c.p = f32_item(params, 5);
  deruzo::training::residual_dropout_contract::residual_dropout_admit(c.n, c.offset, c.p, c.seed_lo, c.seed_hi,
                                                                      c.stream);
  return c;
}

// Two buffers of n floats share a byte.
bool overlap(const float* a, const float* b, std::int64_t n) {
  return deruzo::core::span(a, 0, n).meets(deruzo::core::span(b, 0, n));
}

Args read(PyObject* const* args, Py_ssize_t nargs) {
  check_arity(nargs, 4);
  Args r;
  r.c = residual_dropout_args(args[3]);
  r.a0 = int_truncating(args[0]);
  r.a1 = int_truncating(args[1]);
  r.a2 = int_truncating(args[2]);
  return r;
}

// The buffers of one direction as the kernel takes them.
struct Forward {
  const float* x = nullptr;
  const float* residual = nullptr;
  float* out = nullptr;
};
struct Backward {
  const float* g = nullptr;
  float* dx = nullptr;
  float* dresidual = nullptr;
};

// (x, residual, out), listed in the order they are checked: residual may share x's bytes,
// out may share neither.
Forward forward_addresses(Buffers& call, std::int64_t x, std::int64_t residual, std::int64_t out, std::int64_t n) {
  Forward f;
  if (n == 0) return f;
  if (x == 0 || out == 0) throw Refusal("residual_dropout refuses null borrowed buffers");
  f.x = call.at<const float>(As::read, x, n);
  f.out = call.at<float>(As::write, out, n);
  if (overlap(f.x, f.out, n)) throw Refusal("residual_dropout outputs must be disjoint from inputs");
  if (residual == 0) throw Refusal("residual_dropout residual/output must be nonnull and disjoint");
  f.residual = call.at<const float>(As::read, residual, n);
  if (overlap(f.residual, f.out, n)) throw Refusal("residual_dropout residual/output must be nonnull and disjoint");
  return f;
}

// (g, dx, dresidual): all three pairwise disjoint.
Backward backward_addresses(Buffers& call, std::int64_t g, std::int64_t dx, std::int64_t dresidual, std::int64_t n) {
  Backward b;
  if (n == 0) return b;
  if (g == 0 || dx == 0) throw Refusal("residual_dropout refuses null borrowed buffers");
  b.g = call.at<const float>(As::read, g, n);
  b.dx = call.at<float>(As::write, dx, n);
  if (overlap(b.g, b.dx, n)) throw Refusal("residual_dropout outputs must be disjoint from inputs");
  if (dresidual == 0) throw Refusal("residual_dropout backward outputs must be nonnull and disjoint");
  b.dresidual = call.at<float>(As::write, dresidual, n);
  if (overlap(b.dresidual, b.g, n) || overlap(b.dresidual, b.dx, n))
    throw Refusal("residual_dropout backward outputs must be nonnull and disjoint");
  return b;
}

}  // namespace

PyObject* residual_dropout_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Args r = read(args, nargs);
    Buffers call(kArgs, "residual_dropout");
    const Forward f = forward_addresses(call, r.a0, r.a1, r.a2, r.c.n);
    if (r.c.n == 0) return PyLong_FromLongLong(0);
    {
      Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());  // apart, as refused otherwise
      rd::forward(f.out, f.x, f.residual, r.c);
    }
    return PyLong_FromLongLong(r.c.n);
  });
}

PyObject* residual_dropout_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Args r = read(args, nargs);
    Buffers call(kArgs, "residual_dropout");
    const Backward b = backward_addresses(call, r.a0, r.a1, r.a2, r.c.n);
    if (r.c.n == 0) return PyLong_FromLongLong(0);
    {
      Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());  // apart, as refused otherwise
      rd::backward(b.dx, b.dresidual, b.g, r.c);
    }
    return PyLong_FromLongLong(r.c.n);
  });
}

}  // namespace deruzo_trainer
