// deruzo_factorize: the factorisation entries that compute in the entry itself (Cholesky
// factor, sign normalisation of a triangular factor, relative rank count).
#include <algorithm>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/module.hpp"
#include "core/placement.hpp"

#include "x_decomp/cells.hpp"
#include "x_decomp/host.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::Buffers;
using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;

}  // namespace

// x_decomp_chol(a, info, (n,)) -> n: a becomes its lower Cholesky factor; info[0] = 0 or
// the 1-based column of the first non-positive pivot.
PyObject* chol_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = _n(args[2], 0);
    Buffers call(kArgs, "x_decomp");
    // Registered as an update because the input matrix and the resulting factor share this
    // storage, so the caller's matrix is gone after the call.
    float* a = call.update<float>(args[0], kF32, n * n);
    float* info = call.write<float>(args[1], kF32, 1);
    {
      // The lock is released once the pointers and n are plain C++ values, and the block ends
      // before PyLong_FromSsize_t, which needs the lock again.
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // A failed factorisation raises nothing and n is returned either way, so the caller has to
      // read info[0]. For [[1, 2], [2, 1]] the second pivot is 1 - 2 * 2 = -3, which gives info[0]
      // = 2.
      info[0] = cells::chol_lower(a, n);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_r_signs(r, dsign, (n,)) -> 0.
PyObject* r_signs_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = _n(args[2], 0);
    Buffers call(kArgs, "x_decomp");
    float* r = call.update<float>(args[0], kF32, n * n);
    // dsign is a full n × n buffer, not a vector of n signs.
    float* dsign = call.write<float>(args[1], kF32, n * n);
    _fits(n * n);  // n < 2^31: the product itself fits
    const core::PlacedScope scope(call.placement());
    cells::r_signs(r, dsign, n);
    return PyLong_FromSsize_t(0);
  });
}

// x_decomp_rank_above(s, (n,), tol) -> the number of s[i] > 0 above tol · s[0] (float64).
PyObject* rank_above_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = _n(args[1], 0);
    // Leaves before s[0] is read below; the address and tol are not examined in this case.
    if (n == 0) return PyLong_FromSsize_t(0);
    Buffers call(kArgs, "x_decomp");
    const float* s = call.read<float>(args[0], kF32, n);
    const double tol = bindings::float_arg(args[2]);
    // The cut is relative to the first entry, not to a maximum searched for, so s has to start
    // with its largest value for the count to be a relative rank. The product stays in double, so
    // the cut is not rounded to float32. With s = {4, 1, 0.001} and tol = 0.01, t is 0.04 and the
    // count is 2.
    const double t = tol * static_cast<double>(s[0]);
    std::int64_t count = 0;
    // The whole array is scanned without an early stop, so entries after s[0] may come in any
    // order. The test against zero matters when t is negative, where zeros would otherwise count.
    // A NaN entry fails both comparisons, and a NaN in s[0] makes t NaN and the count 0.
    for (std::int64_t i = 0; i < n; ++i)
      if (s[i] > 0.0f && static_cast<double>(s[i]) > t) ++count;
    return PyLong_FromSsize_t(count);
  });
}

}  // namespace deruzo::x_decomp::api

namespace deruzo::x_decomp::api {
namespace {

// Up to 2^24 = 16777216 float32 holds each integer exactly, while 2^24 + 1 rounds back to 2^24.
// Entries that use row numbers with float32 data refuse n at this bound, so the largest row number
// they admit is 16777214.
constexpr std::int64_t kF32Exact = std::int64_t{1} << 24;

// Every pivot in [0, n): the factorisations index rows with them unchecked.
void check_pivots(const std::int32_t* piv, std::int64_t n, const char* message) {
  // Only the range is tested: {2, 2, 2} passes for n = 3, and n = 0 passes without reading piv.
  for (std::int64_t i = 0; i < n; ++i)
    if (piv[i] < 0 || piv[i] >= n) throw Refusal(message);
}

}  // namespace

// x_decomp_lu(a, piv, info, (n,)) -> n.
PyObject* lu_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _n(args[3], 0);
    Buffers call(kArgs, "x_decomp");
    float* a = call.update<float>(args[0], kF32, n * n);
    std::int32_t* piv = call.write<std::int32_t>(args[1], kI32, n);
    float* info = call.write<float>(args[2], kF32, 1);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::lu(a, piv, info, n);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_lu_solve(lu, piv, b, (n, nrhs[, trans])) -> n.
PyObject* lu_solve_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _n(args[3], 0), nrhs = _n(args[3], 1);
    // A two-element shape means trans = 0; with a third element, a nonzero value selects the
    // transposed solve.
    const std::int64_t trans = bindings::seq_length(args[3]) >= 3 ? _n(args[3], 2) : 0;
    if (n >= kF32Exact) throw Refusal("x_decomp: lu_solve row numbers exceed float32's exact integers");
    Buffers call(kArgs, "x_decomp");
    const float* lu = call.read<const float>(args[0], kF32, n * n);
    const std::int32_t* piv = call.read<const std::int32_t>(args[1], kI32, n);
    float* b = call.update<float>(args[2], kF32, n * nrhs);
    // Has to follow the read above, which claims n entries of piv, and precede the solve, which
    // overwrites b in place.
    check_pivots(piv, n, "x_decomp: lu_solve pivot out of range");
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::lu_solve_rl(lu, piv, b, n, nrhs, trans != 0);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_trisolve(lu, perm, b, x, (n, nrhs, trans)) -> n.
PyObject* trisolve_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = _n(args[4], 0), nrhs = _n(args[4], 1), trans = _n(args[4], 2);
    if (n >= kF32Exact) throw Refusal("x_decomp: trisolve row numbers exceed float32's exact integers");
    Buffers call(kArgs, "x_decomp");
    const float* lu = call.read<const float>(args[0], kF32, n * n);
    const float* perm = call.read<const float>(args[1], kF32, n);
    const float* b = call.read<const float>(args[2], kF32, n * nrhs);
    float* x = call.write<float>(args[3], kF32, n * nrhs);
    // The test is a negated conjunction so that NaN, which fails both comparisons, is refused too.
    // The lower bound is -1 rather than 0 because integer conversion truncates toward zero: -0.5
    // becomes row 0, and for n = 3 a value of 2.9 becomes row 2.
    for (std::int64_t i = 0; i < n; ++i)
      if (!(perm[i] > -1.0f && perm[i] < static_cast<float>(n)))
        throw Refusal("x_decomp: trisolve row number out of range");
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // Work space private to this call, as large as x. It has at least one element, so data() is
      // a real pointer even when n or nrhs is 0.
      std::vector<float> scratch(static_cast<std::size_t>(std::max<std::int64_t>(n * nrhs, 1)));
      cells::trisolve_serial(lu, perm, b, x, scratch.data(), n, nrhs, trans != 0);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_lu_gesv(a, b, info, (n, nrhs)) -> n.
PyObject* lu_gesv_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _n(args[3], 0), nrhs = _n(args[3], 1);
    if (n >= kF32Exact) throw Refusal("x_decomp: lu_gesv row numbers exceed float32's exact integers");
    Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, n * n);
    float* b = call.update<float>(args[1], kF32, n * nrhs);
    float* info = call.write<float>(args[2], kF32, 1);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // a is passed as const and b is the updated buffer, so unlike lu_py this entry hands back no
      // factor or pivots, just the solution in b and the status in info.
      host::HostExec::lu_gesv(a, b, info, n, nrhs);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_lu_aux(lu, piv, perm, iperm, diag, stats, (n, lift)) -> n.
PyObject* lu_aux_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const std::int64_t n = _n(args[6], 0), lift = _n(args[6], 1);
    // Unlike the solves above, an empty matrix is refused here as well.
    if (n < 1 || n >= kF32Exact) throw Refusal("x_decomp: lu_aux needs 1 <= n < 2^24");
    Buffers call(kArgs, "x_decomp");
    float* lu = call.update<float>(args[0], kF32, n * n);
    const std::int32_t* piv = call.read<const std::int32_t>(args[1], kI32, n);
    float* out[4];
    // Arguments 2 to 5 in order: perm, iperm and diag with n floats each, then stats with 4
    // whatever n is.
    for (int i = 0; i < 4; ++i) out[i] = call.write<float>(args[2 + i], kF32, i < 3 ? n : 4);
    check_pivots(piv, n, "x_decomp: lu_aux pivot out of range");
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::lu_aux(lu, piv, out[0], out[1], out[2], out[3], n, lift != 0);
    }
    return PyLong_FromSsize_t(n);
  });
}

}  // namespace deruzo::x_decomp::api
