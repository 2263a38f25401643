// The checked float32 GEMM entry: shape rules, null and overlap tests (the placement rule)
// with the lock held, then non-finite scans around the reference GEMM without it.
#include <bit>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "common/refusal.hpp"
#include "gemm/experiments/neural_profile.hpp"
#include "gemm/host/gemm_host_rows.hpp"

namespace deruzo_trainer {

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Unlocked;

namespace {

// Clearing the sign bit leaves infinity at 0x7f800000 and every NaN above it, so one integer
// comparison finds both. Negative infinity, 0xff800000, masks to 0x7f800000 and is caught; the
// largest finite float, 0x7f7fffff, is not. A count of zero gives false.
bool any_nonfinite(const float* p, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i)
    if ((std::bit_cast<std::uint32_t>(p[i]) & 0x7fffffffu) >= 0x7f800000u) return true;
  return false;
}

}  // namespace

PyObject* neural_gemm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t A = int_truncating(args[0]), B = int_truncating(args[1]), C = int_truncating(args[2]);
    deruzo::bindings::require_count(args[3], {4, "neural_gemm params must be [m,n,k,op]", false});
    const std::int64_t m = int_truncating_item(args[3], 0), n = int_truncating_item(args[3], 1),
                       k = int_truncating_item(args[3], 2), op = int_truncating_item(args[3], 3);
    // The shape is settled before any extent is multiplied out or any buffer listed.
    deruzo::gemm::experiments::neural_profile::neural_validate(m, n, k, op);
    if (m < 1 || n < 1 || k < 1) throw Refusal("neural_gemm requires positive matrix dimensions");
    if (A == 0 || B == 0 || C == 0) throw Refusal("neural_gemm refuses null borrowed buffers");
    Buffers call(kArgs, "neural_gemm");
    // The extents follow from m, n and k alone: with m = 2, n = 3, k = 4, a holds 8 floats, b 12
    // and c 6.
    const float* a = call.at<const float>(As::read, A, m * k);
    const float* b = call.at<const float>(As::read, B, n * k);
    float* c = call.at<float>(As::write, C, m * n);
    // This test covers the buffers listed so far, so it must come after all three.
    if (!call.apart()) throw Refusal("neural_gemm output must not overlap an input");
    {
      Unlocked nogil;
      // Both inputs are scanned before the GEMM starts, so this refusal leaves c as the caller
      // passed it.
      if (any_nonfinite(a, m * k) || any_nonfinite(b, n * k))
        throw Refusal("SmallMLPTrainer GEMM refuses nonfinite inputs");
      deruzo::gemm::host::gemm_host_rows_into(a, b, c, op, m, n, k, false, -1);
      // Finite inputs can still overflow float32: 1e30 * 1e30 is past its largest value, about
      // 3.4e38. By this point c has been written, so a caller that gets this refusal must not use
      // its contents.
      if (any_nonfinite(c, m * n)) throw Refusal("SmallMLPTrainer GEMM returned a nonfinite result");
    }
    return PyLong_FromLongLong(m * n);
  });
}

}  // namespace deruzo_trainer
