// Forward and decode entries of the three Mamba families: the caller's weights, carried
// state and input are copied out, the reference block runs on the copies, and output and
// state are copied back. Every read finishes before the block runs and every write comes
// after it, so an output may share memory with the input.
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/mamba_host_runs.hpp"
#include "bindings/mamba_readers.hpp"
#include "bindings/deruzo_statespace/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba3_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"

namespace deruzo_statespace {
namespace {

namespace mc = deruzo::mamba::checks;
namespace mr = deruzo::bindings::mamba_readers;
using deruzo::bindings::mamba_host_runs::_mamba1_run;
using deruzo::bindings::mamba_host_runs::_mamba2_run;
using deruzo::bindings::mamba_host_runs::_mamba3_run;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::f32_item;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using Addrs = std::vector<std::int64_t>;

// Mamba-1: params (B, L, d_model), or (B, d_model) for a decode step.
PyObject* mamba1_entry(PyObject* const* args, Py_ssize_t nargs, bool decode) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const char* label = decode ? "mamba1_decode_step" : "mamba1_forward";
    const Addrs a = mr::_addrs(args[0], 14, label);
    deruzo::bindings::require_count(
        args[1], {decode ? 2 : 3, decode ? "mamba1_decode_step: params must contain 2 values (B, d_model), got "
                                         : "mamba1_forward: params must contain 3 values (B, L, d_model), got "});
    Py_ssize_t i = 0;
    const std::int64_t B = int_truncating_item(args[1], i++);
    const std::int64_t L = decode ? 1 : int_truncating_item(args[1], i++);
    const std::int64_t dm = int_truncating_item(args[1], i++);
    {
      Unlocked nogil;
      _mamba1_run(a, B, L, dm, label);
    }
    return PyLong_FromLongLong(0);
  });
}

// Mamba-2: params (B, L, d_model, buf_len, dt_lo, dt_hi), a decode step without L.
PyObject* mamba2_entry(PyObject* const* args, Py_ssize_t nargs, bool decode) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const char* label = decode ? "mamba2_decode_step" : "mamba2_forward";
    const Addrs a = mr::_addrs(args[0], 16, label);
    deruzo::bindings::require_count(
        args[1],
        {decode ? 5 : 6,
         decode ? "mamba2_decode_step: params must contain 5 values (B, d_model, buf_len, dt_lo, dt_hi), got "
                : "mamba2_forward: params must contain 6 values (B, L, d_model, buf_len, dt_lo, dt_hi), got "});
    Py_ssize_t i = 0;
    const std::int64_t B = int_truncating_item(args[1], i++);
    const std::int64_t L = decode ? 1 : int_truncating_item(args[1], i++);
    const std::int64_t dm = int_truncating_item(args[1], i++);
    const std::int64_t buf_len = int_truncating_item(args[1], i++);
    const float dt_lo = f32_item(args[1], i++);
    const float dt_hi = f32_item(args[1], i++);
    std::int64_t out = 0;
    {
      Unlocked nogil;
      out = _mamba2_run(a, B, L, dm, buf_len, dt_lo, dt_hi, label);
    }
    return PyLong_FromLongLong(out);
  });
}

// Mamba-3 with a carried state: params (B, L, d_model, buf_len, pending), a decode step without L.
PyObject* mamba3_entry(PyObject* const* args, Py_ssize_t nargs, bool decode) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const char* label = decode ? "mamba3_decode_step" : "mamba3_forward";
    const Addrs a = mr::_addrs(args[0], 25, label);
    deruzo::bindings::require_count(
        args[1], {decode ? 4 : 5,
                  decode ? "mamba3_decode_step: params must contain 4 values (B, d_model, buf_len, pending), got "
                         : "mamba3_forward: params must contain 5 values (B, L, d_model, buf_len, pending), got "});
    Py_ssize_t i = 0;
    const std::int64_t B = int_truncating_item(args[1], i++);
    const std::int64_t L = decode ? 1 : int_truncating_item(args[1], i++);
    const std::int64_t dm = int_truncating_item(args[1], i++);
    const std::int64_t buf_len = int_truncating_item(args[1], i++);
    const std::int64_t pending = int_truncating_item(args[1], i++);
    std::int64_t out = 0;
    {
      Unlocked nogil;
      out = _mamba3_run(a, B, L, dm, buf_len, pending, false, label);
    }
    return PyLong_FromLongLong(out);
  });
}

}  // namespace

PyObject* mamba1_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba1_entry(args, nargs, false);
}
PyObject* mamba1_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba1_entry(args, nargs, true);
}
PyObject* mamba2_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba2_entry(args, nargs, false);
}
PyObject* mamba2_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba2_entry(args, nargs, true);
}
PyObject* mamba3_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba3_entry(args, nargs, false);
}
PyObject* mamba3_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba3_entry(args, nargs, true);
}

// 15 addresses (input, nine weights, five outputs) and (B, L, d_model); addresses are not
// tested here: a zero weight or input address is its read's refusal, a zero output address
// is refused before the block runs.
PyObject* mamba3_forward_fresh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const char* lengths = "mamba3_forward_fresh: expected 15 addresses and 3 parameters (B, L, d_model)";
    deruzo::bindings::require_count(args[0], {15, lengths, false});
    deruzo::bindings::require_count(args[1], {3, lengths, false});
    Addrs a;
    a.reserve(25);
    for (Py_ssize_t i = 0; i < 10; ++i) a.push_back(int_truncating_item(args[0], i));
    a.resize(20, 0);
    for (Py_ssize_t i = 10; i < 15; ++i) a.push_back(int_truncating_item(args[0], i));
    const std::int64_t B = int_truncating_item(args[1], 0);
    const std::int64_t L = int_truncating_item(args[1], 1);
    const std::int64_t dm = int_truncating_item(args[1], 2);
    if (B < 1 || L < 1) throw Refusal("mamba3_forward_fresh: B and L must be positive");
    std::int64_t out = 0;
    {
      Unlocked nogil;
      out = _mamba3_run(a, B, L, dm, 0, 0, true, "mamba3_forward_fresh");
    }
    return PyLong_FromLongLong(out);
  });
}

}  // namespace deruzo_statespace
