// deruzo_factorize: the entries of the eigen-decompositions, the SVD, the QR forms, the
// tall-skinny QR with its kept factorization, and the Lanczos steps.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/module.hpp"
#include "core/placement.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/lanczos_host.hpp"
#include "x_decomp/qr_sliced_host.hpp"
#include "x_decomp/tsqr_host.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::Buffers;
using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;

// Inside this file the name hides the int32 address rule that module.hpp declares one namespace
// further out. A buffer of int32 values added here would have to name that rule with its
// namespace.
constexpr std::int64_t kI32 = std::int64_t{1} << 31;
// Largest column count the tall-skinny route takes. orth_py falls back to two passes above it,
// while the tsqr entries refuse.
constexpr std::int64_t kTsCols = 512;

// a·b·c >= 2^31 for non-negative factors, without overflowing.
bool at_least_2_31(std::int64_t a, std::int64_t b, std::int64_t c = 1) {
  // A zero factor makes the product 0, and leaving here also keeps the divisions below from
  // dividing by zero.
  if (a == 0 || b == 0 || c == 0) return false;
  // Each quotient test runs before the product it guards. Once a is at most kI32 / b, a * b is at
  // most 2^31 and can be formed; the following test catches equality, as with 65536 * 32768. The
  // same two steps then take in c. For 50000 * 50000 the first test already answers, since 2^31 /
  // 50000 + 1 is 42950.
  return a >= kI32 / b + 1 || a * b >= kI32 || a * b >= kI32 / c + 1 || a * b * c >= kI32;
}
// The same, `cells` given a·b·c when it is below 2^31 (the count the listings take).
bool at_least_2_31(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t& cells) {
  // On true, cells keeps its old value, so callers may use it only after a false answer.
  if (at_least_2_31(a, b, c)) return true;
  cells = a * b * c;
  return false;
}

}  // namespace

// x_decomp_eigh(a, w, v, (n[, uplo])) -> n, with the interpreter lock held.
PyObject* eigh_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _n(args[3], 0);
    if (n < 1) throw Refusal("x_decomp: eigh needs n >= 1");
    // The second entry is optional, and a one-element tuple means 0. Negative codes are already
    // refused by _n, so only the upper end is tested next.
    const std::int64_t uplo = bindings::seq_length(args[3]) >= 2 ? _n(args[3], 1) : 0;
    if (uplo > 2) throw Refusal("x_decomp: eigh uplo is 0, 1 (L) or 2 (U)");
    Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, n * n);
    float* w = call.write<float>(args[1], kF32, n);
    float* v = call.write<float>(args[2], kF32, n * n);
    const core::PlacedScope scope(call.placement());
    host::HostExec::eigh(a, w, v, n, uplo);
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_eigh_batch(a, w, v, (batch, n)) -> batch.
PyObject* eigh_batch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t batch = _n(args[3], 0), n = _n(args[3], 1);
    if (n < 1) throw Refusal("x_decomp: eigh_batch needs n >= 1, batch >= 0");
    std::int64_t cells = 0;
    // A batch of 0 passes with cells = 0. Because n is at least 1, batch * n is never larger than
    // cells, so the eigenvalue buffer needs no check of its own.
    if (at_least_2_31(batch, n, n, cells)) throw Refusal("x_decomp: eigh_batch exceeds the Int32 index bound");
    Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, cells);
    float* w = call.write<float>(args[1], kF32, batch * n);
    float* v = call.write<float>(args[2], kF32, cells);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::eigh_batch(a, w, v, batch, n);
    }
    return PyLong_FromSsize_t(batch);
  });
}

// x_decomp_svd(a, s, v, (m, n)) -> n, with the interpreter lock held.
PyObject* svd_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t m = _n(args[3], 0), n = _n(args[3], 1);
    if (n < 1 || m < n) throw Refusal("x_decomp: svd needs m >= n >= 1 (a tall matrix)");
    Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, m * n);
    float* s = call.write<float>(args[1], kF32, n);
    // v is n by n whatever m is, so only the input grows with the row count.
    float* v = call.write<float>(args[2], kF32, n * n);
    const core::PlacedScope scope(call.placement());
    host::HostExec::svd(a, m, n, s, v);
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_qr_r(a, r, (m, n)) -> n, with the interpreter lock held.
PyObject* qr_r_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t m = _n(args[2], 0), n = _n(args[2], 1);
    if (n < 1 || m < n) throw Refusal("x_decomp: qr_r needs m >= n >= 1");
    Buffers call(kArgs, "x_decomp");
    // Set before the buffers are declared, from a constant that the host code owns, so that the
    // overlap decision follows how _qr_r treats its input.
    call.reads_first(host::HostExec::_qr_r_reads_first);
    const float* a = call.read<const float>(args[0], kF32, m * n);
    float* r = call.write<float>(args[1], kF32, n * n);
    const core::PlacedScope scope(call.placement());
    const std::vector<float> R = host::HostExec::_qr_r(a, m, n);
    // The factor is built in its own vector and copied out once finished, so r receives nothing
    // while a is still being read.
    std::memcpy(r, R.data(), sizeof(float) * n * n);
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_geqrf(a, tau, (m, n)) -> min(m, n).
PyObject* geqrf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t m = _n(args[2], 0), n = _n(args[2], 1);
    if (m < 1 || n < 1) throw Refusal("x_decomp: geqrf needs m, n >= 1");
    Buffers call(kArgs, "x_decomp");
    // Declared as an update because the factorization reads a and leaves its result in the same
    // storage. tau gets one entry per reflector: a 3 by 5 matrix has 3.
    float* a = call.update<float>(args[0], kF32, m * n);
    float* tau = call.write<float>(args[1], kF32, std::min(m, n));
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      qr_sliced_host::qs_geqrf_host(a, tau, m, n, scope.shared());
    }
    return PyLong_FromSsize_t(std::min(m, n));
  });
}

// x_decomp_orgqr(a, tau, q, (m, n, kk, qc)) -> qc.
PyObject* orgqr_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t m = _n(args[3], 0), n = _n(args[3], 1), kk = _n(args[3], 2), qc = _n(args[3], 3);
    // qc cannot exceed m, since no more than m columns of length m can be orthonormal. kk may be
    // 0. Once these hold, the sizes declared below cover what the arguments describe.
    if (!(m >= 1 && n >= 1 && kk <= m && kk <= n && qc >= 1 && qc <= m))
      throw Refusal("x_decomp: orgqr needs 1 <= qc <= m and kk <= min(m, n)");
    Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, m * n);
    // tau is declared at the full length geqrf_py writes, min(m, n), even when kk asks for fewer
    // reflectors.
    const float* tau = call.read<const float>(args[1], kF32, std::min(m, n));
    float* q = call.write<float>(args[2], kF32, m * qc);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      qr_sliced_host::qs_orgqr_host(a, tau, q, m, n, kk, qc);
    }
    return PyLong_FromSsize_t(qc);
  });
}

// x_decomp_orth(x, (m, n)) -> n: the tall-skinny route for m >= n, 1 <= n <= 512 and
// m·n < 2^31, else two QR passes.
PyObject* orth_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t m = _n(args[1], 0), n = _n(args[1], 1);
    Buffers call(kArgs, "x_decomp");
    float* x = call.update<float>(args[0], kF32, m * n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // The size test comes last, after n is known to be at least 1. A 1000 by 600 matrix goes to
      // the passes for its width, and a 5000000 by 512 one because its 2560000000 cells exceed
      // 2^31. Wide and empty shapes go there too instead of being refused.
      if (m >= n && n >= 1 && n <= kTsCols && !at_least_2_31(m, n)) {
        tsqr_host::ts_orth_host(x, m, n);
      } else {
        // The caller has no diag buffer in this form, so a single local float fills that argument
        // and the last flag is false; orth_diag_py passes n entries and true.
        float one = 1.0f;
        host::HostExec::_orth_passes(x, m, n, &one, false);
      }
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_orth_diag(x, diag, (m, n)) -> n.
PyObject* orth_diag_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t m = _n(args[2], 0), n = _n(args[2], 1);
    Buffers call(kArgs, "x_decomp");
    float* x = call.update<float>(args[0], kF32, m * n);
    float* diag = call.write<float>(args[1], kF32, n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // diag is declared as output only, so whatever the caller left in it is replaced by ones
      // before the passes receive it.
      std::fill(diag, diag + n, 1.0f);
      host::HostExec::_orth_passes(x, m, n, diag, true);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_tsqr_r(a, rhs, r, (m, d, nrhs, keep)) -> d + nrhs.
PyObject* tsqr_r_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t m = _n(args[3], 0), d = _n(args[3], 1), nrhs = _n(args[3], 2);
    const std::int64_t keep = ssize_truncating_item(args[3], 3);
    // Both parts are below 2^31, so the sum is exact. With d = 10 and nrhs = 2, c is 12 and r
    // holds 144 floats.
    const std::int64_t c = d + nrhs;
    if (d < 1 || m < c || c > kTsCols)
      throw Refusal("x_decomp: tsqr_r needs 1 <= d, d + nrhs <= " + std::to_string(kTsCols) + " and m >= d + nrhs");
    // Bounding m * c also bounds m * d and m * nrhs, as neither part is larger than c.
    if (at_least_2_31(m, c)) throw Refusal("x_decomp: tsqr_r exceeds the Int32 index bound");
    Buffers call(kArgs, "x_decomp");
    const float* a = call.read<const float>(args[0], kF32, m * d);
    const float* rhs = call.read<const float>(args[1], kF32, m * nrhs);
    float* r = call.write<float>(args[2], kF32, c * c);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // A nonzero keep asks for the factorization to be retained in the host module, outside any
      // caller buffer. That is the state tsqr_q_py applies and releases, so a call with keep set
      // has to come before it.
      tsqr_host::ts_factor_host(a, rhs, r, m, d, nrhs, keep != 0);
    }
    return PyLong_FromSsize_t(c);
  });
}

// x_decomp_tsqr_q(c, q, (m, n, qc)) -> qc: q = Q·C from the kept factorization; qc = 0
// releases it.
PyObject* tsqr_q_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t m = _n(args[2], 0), n = _n(args[2], 1), qc = _n(args[2], 2);
    std::int64_t q_cells = 0;  // m·qc: 0 with qc, else given by the bound check
    // The explicit 1 selects the overload that also reports the product. With qc = 0 the check is
    // skipped and q_cells stays 0, which is the right size for a release.
    if (qc >= 1 && at_least_2_31(m, qc, 1, q_cells))
      throw Refusal("x_decomp: tsqr_q exceeds the Int32 index bound");
    Buffers call(kArgs, "x_decomp");
    const float* c = call.read<const float>(args[0], kF32, n * qc);
    float* q = call.write<float>(args[1], kF32, q_cells);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      // A release still passes through the buffer declarations above, so c and q need non-null
      // addresses even though no cell of them is used.
      if (qc == 0) tsqr_host::ts_free_host();
      else tsqr_host::ts_apply_host(c, q, m, n, qc);
    }
    return PyLong_FromSsize_t(qc);
  });
}

// x_decomp_ols_tsqr_r(x, y, r, x_mean, y_mean, (m, d)) -> d + 1.
PyObject* ols_tsqr_r_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t m = _n(args[5], 0), d = _n(args[5], 1);
    // The extra column is y, factored next to the d columns of x. With d = 3 there are 4 columns,
    // r holds 16 floats and m must be at least 4.
    if (d < 1 || d + 1 > kTsCols || m < d + 1)
      throw Refusal("x_decomp: ols_tsqr_r needs 1 <= d, d + 1 <= " + std::to_string(kTsCols) + " and m >= d + 1");
    if (at_least_2_31(m, d + 1)) throw Refusal("x_decomp: ols_tsqr_r exceeds the Int32 index bound");
    Buffers call(kArgs, "x_decomp");
    const float* x = call.read<const float>(args[0], kF32, m * d);
    const float* y = call.read<const float>(args[1], kF32, m);
    float* r = call.write<float>(args[2], kF32, (d + 1) * (d + 1));
    float* xmean = call.write<float>(args[3], kF32, d);
    // A single double, unlike the float column means before it, so it takes the float64 address
    // rule.
    double* ymean = call.write<double>(args[4], kF64, 1);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::ols_tsqr_factor(x, y, r, xmean, ymean, m, d);
    }
    return PyLong_FromSsize_t(d + 1);
  });
}

// x_decomp_lanczos(a, q, t, (n, k0, k1, kmax)) -> k1 - k0.
PyObject* lanczos_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    // These are read without the range check of _n, so the next condition has to refuse negative
    // and oversized values itself.
    const std::int64_t n = ssize_truncating_item(args[3], 0), k0 = ssize_truncating_item(args[3], 1),
                       k1 = ssize_truncating_item(args[3], 2), kmax = ssize_truncating_item(args[3], 3);
    std::int64_t q_cells = 0;
    // The order matters: the chain 0 <= k0 <= k1 <= kmax makes each value non-negative, and kmax
    // is held below 2^31 before 1 is added to it. With n = 1000 and kmax = 50, q_cells becomes
    // 51000.
    if (n < 1 || k0 < 0 || k1 < k0 || kmax < k1 || kmax >= kI32 || at_least_2_31(kmax + 1, n, 1, q_cells))
      throw Refusal("x_decomp: lanczos steps out of range");
    // No steps to run, so the call succeeds before the addresses are read.
    if (k1 == k0) return PyLong_FromSsize_t(0);
    // The steps work in q and t directly.
    Buffers call(kArgs, "x_decomp");
    // n * n is exact here: kmax is at least 1 after the early return, so 2 * n is below 2^31.
    const float* a = call.read<const float>(args[0], kF32, n * n);
    // q has kmax + 1 vectors of length n, one more than the steps, and is declared for reading as
    // well as writing. t has two values per step up to kmax, so both are sized by the full run and
    // not by k1 - k0.
    float* q = call.update<float>(args[1], kF32, q_cells);
    float* t = call.write<float>(args[2], kF32, 2 * kmax);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      lanczos_host::lanczos_host(a, q, t, n, k0, k1, kmax);
    }
    return PyLong_FromSsize_t(k1 - k0);
  });
}

}  // namespace deruzo::x_decomp::api
