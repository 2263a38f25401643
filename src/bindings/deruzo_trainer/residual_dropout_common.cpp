// Residual dropout entries: the parameters are admitted before the addresses are read, so
// a bad p is refused even for n = 0; the addresses are then checked for nulls and overlaps,
// each buffer listed as it is checked, and the host routine runs without the lock.
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "training/residual_dropout_contract.hpp"
#include "training/residual_dropout_host.hpp"

namespace deruzo_trainer {

namespace hp = deruzo::bindings::hostptr;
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

// Listed buffers i and j of the call share a byte (the placement rule's test; n is at most
// 2^31 - 1, so no extent is cut).
bool overlap(const Buffers& call, std::size_t i, std::size_t j) {
  return deruzo::core::buffers_meet(call.placement()[i], call.placement()[j]);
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

// (x, residual, out), listed as 0, 1, 2 in the order they are checked: residual may share
// x's bytes, out may share neither.
void forward_addresses(Buffers& call, std::int64_t x, std::int64_t residual, std::int64_t out, std::int64_t n) {
  if (n == 0) return;
  if (x == 0 || out == 0) throw Refusal("residual_dropout refuses null borrowed buffers");
  call.at<const float>(As::read, x, n);
  call.at<float>(As::write, out, n);
  if (overlap(call, 0, 1)) throw Refusal("residual_dropout outputs must be disjoint from inputs");
  if (residual == 0) throw Refusal("residual_dropout residual/output must be nonnull and disjoint");
  call.at<const float>(As::read, residual, n);
  if (overlap(call, 2, 1)) throw Refusal("residual_dropout residual/output must be nonnull and disjoint");
}

// (g, dx, dresidual), listed as 0, 1, 2: all three pairwise disjoint.
void backward_addresses(Buffers& call, std::int64_t g, std::int64_t dx, std::int64_t dresidual, std::int64_t n) {
  if (n == 0) return;
  if (g == 0 || dx == 0) throw Refusal("residual_dropout refuses null borrowed buffers");
  call.at<const float>(As::read, g, n);
  call.at<float>(As::write, dx, n);
  if (overlap(call, 0, 1)) throw Refusal("residual_dropout outputs must be disjoint from inputs");
  if (dresidual == 0) throw Refusal("residual_dropout backward outputs must be nonnull and disjoint");
  call.at<float>(As::write, dresidual, n);
  if (overlap(call, 2, 0) || overlap(call, 2, 1))
    throw Refusal("residual_dropout backward outputs must be nonnull and disjoint");
}

}  // namespace

PyObject* residual_dropout_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Args r = read(args, nargs);
    Buffers call(kArgs, "residual_dropout");
    forward_addresses(call, r.a0, r.a1, r.a2, r.c.n);
    if (r.c.n == 0) return PyLong_FromLongLong(0);
    {
      Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());  // apart, as refused otherwise
      rd::forward(hp::caller_ptr<float>(r.a2), hp::caller_ptr<const float>(r.a0), hp::caller_ptr<const float>(r.a1),
                  r.c);
    }
    return PyLong_FromLongLong(r.c.n);
  });
}

PyObject* residual_dropout_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Args r = read(args, nargs);
    Buffers call(kArgs, "residual_dropout");
    backward_addresses(call, r.a0, r.a1, r.a2, r.c.n);
    if (r.c.n == 0) return PyLong_FromLongLong(0);
    {
      Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());  // apart, as refused otherwise
      rd::backward(hp::caller_ptr<float>(r.a1), hp::caller_ptr<float>(r.a2), hp::caller_ptr<const float>(r.a0), r.c);
    }
    return PyLong_FromLongLong(r.c.n);
  });
}

}  // namespace deruzo_trainer
