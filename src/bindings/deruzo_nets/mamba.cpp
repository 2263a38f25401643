// The Mamba-1, -2 and -3 entries: addresses and parameters converted with the lock held,
// then the shared runs (or, for the fresh Mamba-1 and Mamba-2 forms, the same steps from a
// zero state that is dropped afterwards) with it released.
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_nets/module.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/mamba_host_runs.hpp"
#include "bindings/mamba_readers.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "mamba/checks/mamba2_oracle.hpp"
#include "mamba/checks/mamba_oracle.hpp"

namespace deruzo_nets {

namespace hp = deruzo::bindings::hostptr;
namespace mc = deruzo::mamba::checks;
namespace mr = deruzo::bindings::mamba_readers;
namespace runs = deruzo::bindings::mamba_host_runs;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using Addrs = std::vector<std::int64_t>;

namespace {

float f32_param(PyObject* params, Py_ssize_t i) { return deruzo::bindings::f32_item(params, i); }

}  // namespace

// The run's results reach the caller only through the buffers behind the 14 addresses. The
// returned 0 is no element count, unlike the value returned by the Mamba-2 and Mamba-3 entries.
PyObject* mamba1_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "mamba1_forward";
    check_arity(nargs, 2);
    const Addrs a = _addrs(args[0], 14, name);
    const std::vector<std::int64_t> s = _shape3(args[1], 3, name);
    {
      Unlocked nogil;
      runs::_mamba1_run(a, s[0], s[1], s[2], name);
    }
    return PyLong_FromSsize_t(0);
  });
}

// The same run as mamba1_forward with L fixed at 1, so both entries take the same 14-address list
// and a change to its layout affects both.
PyObject* mamba1_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "mamba1_decode_step";
    check_arity(nargs, 2);
    const Addrs a = _addrs(args[0], 14, name);
    // _shape3 reads three values and this list has only two, so the count and the sign are checked
    // here instead.
    deruzo::bindings::require_count(args[1],
                                    {2, "mamba1_decode_step: params must contain 2 values (B, d_model)", false});
    const std::int64_t B = _index_item(args[1], 0), dm = _index_item(args[1], 1);
    if (B < 1 || dm < 1) throw Refusal("mamba1_decode_step: B and d_model must be positive");
    {
      Unlocked nogil;
      runs::_mamba1_run(a, B, 1, dm, name);
    }
    return PyLong_FromSsize_t(0);
  });
}

// Takes x at address 0 and y at address 11, with the weights read from the same list. The state is
// a local that starts fresh on each call, so nothing carries over to the next one. Returns the
// number of values written to y.
PyObject* mamba1_forward_fresh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "mamba1_forward_fresh";
    check_arity(nargs, 2);
    const Addrs a = _addrs(args[0], 12, name);
    const std::vector<std::int64_t> s = _shape3(args[1], 3, name);
    const std::int64_t B = s[0], L = s[1], dm = s[2];
    std::int64_t n_x = 0;
    {
      Unlocked nogil;
      // Weights and x are copied before the block runs, y written after it.
      deruzo::bindings::Buffers call(kArgs, name);
      // The weights must come first: the dimensions they carry size the state below.
      const mc::MambaWeights w = mr::_m1_weights(a, dm, name, call);
      // The zero state's lists are sized from B before anything else is formed from it.
      hp::checked_count(B, 16 * w.dims.d_inner, name);
      // One count serves both x and y: B = 2, L = 5 and dm = 8 give 80 values each.
      n_x = hp::checked_count(B, L, dm, name);
      mc::MambaState state(B, w.dims);
      const std::vector<float> x = hp::copy_f32(call.at<const float>(As::read, a[0], n_x), n_x);
      // y is listed before the block runs although it is written last, because the placement on
      // the next line has to take it into account.
      float* const y = call.at<float>(As::write, a[11], n_x);
      // Held to the end of the block, so the block's computation and the final write both run
      // under this placement.
      const deruzo::core::PlacedScope scope(call.reads_first().placement());
      const mc::MambaStages st = mc::mamba_block_oracle(w, x, B, L, state);
      _write(y, st.out, n_x);
    }
    return PyLong_FromSsize_t(n_x);
  });
}

namespace {

// Both Mamba-2 entries with caller-held buffers come through here. They share the 16-address
// layout and differ in the name used in refusals and in whether the parameters include L.
PyObject* mamba2_entry(PyObject* const* args, Py_ssize_t nargs, bool decode) {
  return guarded([&]() -> PyObject* {
    const char* name = decode ? "mamba2_decode_step" : "mamba2_forward";
    check_arity(nargs, 2);
    const Addrs a = _addrs(args[0], 16, name);
    deruzo::bindings::require_count(
        args[1], {decode ? 5 : 6,
                  decode ? "mamba2_decode_step: params must contain 5 values (B, d_model, buf_len, dt_lo, dt_hi)"
                         : "mamba2_forward: params must contain 6 values (B, L, d_model, buf_len, dt_lo, dt_hi)",
                  false});
    // A running index, because the decode list has no L and everything after B moves down by one:
    // buf_len is item 3 for the forward and item 2 for the decode step. Each read is its own
    // statement, which keeps the increments in order.
    Py_ssize_t i = 0;
    const std::int64_t B = _index_item(args[1], i++);
    const std::int64_t L = decode ? 1 : _index_item(args[1], i++);
    const std::int64_t dm = _index_item(args[1], i++);
    const std::int64_t buf_len = _index_item(args[1], i++);
    const float dt_lo = f32_param(args[1], i++);
    const float dt_hi = f32_param(args[1], i++);
    // Only d_model is checked at this point; B, L and buf_len go to the run as given.
    if (dm < 1) throw Refusal(std::string(name) + ": d_model must be positive");
    std::int64_t out = 0;
    {
      Unlocked nogil;
      out = runs::_mamba2_run(a, B, L, dm, buf_len, dt_lo, dt_hi, name);
    }
    return PyLong_FromSsize_t(out);
  });
}

// Follows the same pattern as mamba2_entry, with 25 addresses and an integer `pending` in place of
// the two float bounds.
PyObject* mamba3_entry(PyObject* const* args, Py_ssize_t nargs, bool decode) {
  return guarded([&]() -> PyObject* {
    const char* name = decode ? "mamba3_decode_step" : "mamba3_forward";
    check_arity(nargs, 2);
    const Addrs a = _addrs(args[0], 25, name);
    deruzo::bindings::require_count(
        args[1], {decode ? 4 : 5,
                  decode ? "mamba3_decode_step: params must contain 4 values (B, d_model, buf_len, pending)"
                         : "mamba3_forward: params must contain 5 values (B, L, d_model, buf_len, pending)",
                  false});
    Py_ssize_t i = 0;
    const std::int64_t B = _index_item(args[1], i++);
    const std::int64_t L = decode ? 1 : _index_item(args[1], i++);
    const std::int64_t dm = _index_item(args[1], i++);
    const std::int64_t buf_len = _index_item(args[1], i++);
    // Read through _index_item like the sizes, so a Python bool is refused here and the caller has
    // to pass an integer.
    const std::int64_t pending = _index_item(args[1], i++);
    if (dm < 1) throw Refusal(std::string(name) + ": d_model must be positive");
    std::int64_t out = 0;
    {
      Unlocked nogil;
      // The false separates these two entries from mamba3_forward_fresh, which passes true along
      // with zeros in ten of the address slots.
      out = runs::_mamba3_run(a, B, L, dm, buf_len, pending, false, name);
    }
    return PyLong_FromSsize_t(out);
  });
}

}  // namespace

PyObject* mamba2_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba2_entry(args, nargs, false);
}
PyObject* mamba2_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba2_entry(args, nargs, true);
}

// Takes x at address 0 and y at address 10. The parameters are B, L, d_model and the two float
// bounds, and the return value is the number of values written to y.
PyObject* mamba2_forward_fresh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "mamba2_forward_fresh";
    check_arity(nargs, 2);
    const Addrs a = _addrs(args[0], 11, name);
    // Checks the full length of five but converts only the first three; items 3 and 4 are floats,
    // which the integer reader would refuse.
    const std::vector<std::int64_t> s = _shape3(args[1], 5, name);
    const float dt_lo = f32_param(args[1], 3), dt_hi = f32_param(args[1], 4);
    const std::int64_t B = s[0], L = s[1], dm = s[2];
    std::int64_t n_x = 0;
    {
      Unlocked nogil;
      // Weights and x are copied before the block runs, y written after it.
      deruzo::bindings::Buffers call(kArgs, name);
      const mc::Mamba2Weights w = mr::_m2_weights(a, dm, name, call);
      // The zero state holds B·256·conv_dim values in its largest list.
      hp::checked_count(B, 256 * w.dims.conv_dim(), name);
      // Called only for its refusal on overflow; the product itself is dropped. It must stay ahead
      // of the state's construction, which allocates from these dimensions.
      hp::checked_count(B, 8192 * w.dims.nheads, name);
      n_x = hp::checked_count(B, L, dm, name);
      mc::Mamba2State state(B, w.dims);
      // x is a copy, so a y that shares memory with it cannot change the input while the block is
      // reading.
      const std::vector<float> x = hp::copy_f32(call.at<const float>(As::read, a[0], n_x), n_x);
      float* const y = call.at<float>(As::write, a[10], n_x);
      const deruzo::core::PlacedScope scope(call.reads_first().placement());
      const mc::Mamba2Stages st = mc::mamba2_block_oracle(w, x, B, L, dt_lo, dt_hi, state);
      _write(y, st.out, n_x);
    }
    return PyLong_FromSsize_t(n_x);
  });
}

PyObject* mamba3_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba3_entry(args, nargs, false);
}
PyObject* mamba3_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return mamba3_entry(args, nargs, true);
}

// Reuses the shared Mamba-3 run by widening its own 15 addresses to the 25-slot layout that
// mamba3_entry passes.
PyObject* mamba3_forward_fresh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const char* name = "mamba3_forward_fresh";
    check_arity(nargs, 2);
    const char* lengths = "mamba3_forward_fresh: expected 15 addresses and 3 parameters (B, L, d_model)";
    // Both lengths are checked before either list is converted, so a wrong count in either one
    // gives the same message.
    deruzo::bindings::require_count(args[0], {15, lengths, false});
    deruzo::bindings::require_count(args[1], {3, lengths, false});
    const Addrs given = _addrs(args[0], 15, name);
    // Given items 0 to 9 keep their slots, slots 10 to 19 become 0, and given items 10 to 14 land
    // in slots 20 to 24. The zeros are added after _addrs has refused null addresses, so a
    // caller's own null cannot pass for one of them.
    Addrs a(given.begin(), given.begin() + 10);
    a.resize(20, 0);
    a.insert(a.end(), given.begin() + 10, given.end());
    const std::int64_t B = _index_item(args[1], 0), L = _index_item(args[1], 1),
                       dm = _index_item(args[1], 2);
    if (B < 1 || L < 1 || dm < 1) throw Refusal("mamba3_forward_fresh: B, L and d_model must be positive");
    std::int64_t out = 0;
    {
      Unlocked nogil;
      // With no caller-held buffers to describe, buf_len and pending are both passed as 0, and the
      // true marks the call as fresh.
      out = runs::_mamba3_run(a, B, L, dm, 0, 0, true, name);
    }
    return PyLong_FromSsize_t(out);
  });
}

}  // namespace deruzo_nets
