// Platt scaling, the portable binary64 exponential and logarithm, and the seeded row
// permutation of the SVC probability path.
#include <cstring>
#include <string>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_supportvec/module.hpp"
#include "bindings/hostptr.hpp"
#include "checks/soft_f64.hpp"
#include "svm/host/svc_proba.hpp"
#include "svm/impl/svc_rows.hpp"

namespace deruzo_supportvec {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::int_truncating;

}  // namespace

// Reads a count or a seed half through int_truncating and refuses anything below zero. Zero
// passes, so each caller must decide what an empty request means.
std::int64_t _ix(PyObject* obj) {
  const std::int64_t v = int_truncating(obj);
  if (v < 0) throw Refusal("svc epilogue: negative size");
  return v;
}

PyObject* svc_platt_train_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    const std::int64_t n = _ix(args[3]);
    // An empty fit is refused here, while the other two bindings in this file answer a zero count
    // with 0.
    if (n == 0) throw Refusal("svc_platt_train: no decision values");
    hp::checked_count(n, 1, "svc_platt_train");
    const std::int64_t dec = int_truncating(args[0]), y = int_truncating(args[1]), out = int_truncating(args[2]);
    for (const std::int64_t a : {dec, y, out}) hp::require_address(a, "float64");
    Buffers call(kArgs, "svc_platt_train");
    const double* decision = call.at<const double>(As::read, dec, n);
    const double* labels = call.at<const double>(As::read, y, n);
    double* ab = call.at<double>(As::write, out, 2);
    {
      deruzo::bindings::Unlocked nogil;
      // The placement is built from the buffers registered above, so every call.at has to come
      // first. Being declared after nogil, the scope ends before nogil does.
      const deruzo::core::PlacedScope scope(call.reads_first(deruzo::svm::host::platt_solve_reads_first).placement());
      const deruzo::svm::impl::HostPlatt rows(decision, labels, n);
      const auto [A, B] = deruzo::svm::host::platt_solve(rows, n);
      // The solver has returned both values into locals by now, so an output overlapping the
      // inputs cannot disturb the fit. A goes to ab[0] and B to ab[1].
      std::memcpy(ab, &A, 8);
      std::memcpy(ab + 1, &B, 8);
    }
    return PyLong_FromLongLong(n);
  });
}

PyObject* svc_portable_math_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    const std::int64_t n = _ix(args[2]);
    // Returning here means neither address is even converted, so an empty call may pass null
    // pointers.
    if (n == 0) return PyLong_FromLong(0);
    hp::checked_count(n, 1, "svc_portable_math");
    const std::int64_t which = int_truncating(args[3]);
    const std::int64_t src = int_truncating(args[0]), dst = int_truncating(args[1]);
    hp::require_address(src, "float64");
    hp::require_address(dst, "float64");
    // d[i] from s[i] alone: element lanes.
    Buffers call(kArgs, "svc_portable_math");
    const double* s = call.at<const double>(As::lane_read, src, n);
    double* d = call.at<double>(As::lane_write, dst, n);
    {
      deruzo::bindings::Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());
      namespace sf = deruzo::checks::soft_f64;
      for (std::int64_t i = 0; i < n; ++i) {
        std::uint64_t x;
        // The soft-float routines take and return raw bit patterns, so each value travels as a
        // uint64; 1.0 enters as 0x3FF0000000000000. Element i is loaded before its result is
        // stored, so src and dst may be the same array.
        std::memcpy(&x, s + i, 8);
        const std::uint64_t r = which != 0 ? sf::sf64_log(x) : sf::sp_exp(x);
        std::memcpy(d + i, &r, 8);
      }
    }
    return PyLong_FromLongLong(n);
  });
}

PyObject* svc_splitmix_perm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 4);
    const std::int64_t n = _ix(args[1]);
    if (n == 0) return PyLong_FromLong(0);
    // The output elements are int32, so the largest accepted n is 2147483647.
    if (n >= (std::int64_t{1} << 31)) throw Refusal("svc_splitmix_perm: n exceeds int32");
    const std::uint64_t lo = static_cast<std::uint64_t>(_ix(args[2]));
    const std::uint64_t hi = static_cast<std::uint64_t>(_ix(args[3]));
    const std::int64_t out = int_truncating(args[0]);
    hp::require_address(out, "int32");
    // Only the low 32 bits of lo are kept and hi fills the upper half, so the addition never
    // carries. For example, lo = 5 and hi = 1 give 4294967301. Bits of hi above its low 32 are
    // shifted out.
    const std::uint64_t seed = (hi << 32) + (lo & 0xFFFFFFFFu);
    Buffers call(kArgs, "svc_splitmix_perm");
    std::int32_t* perm = call.at<std::int32_t>(As::write, out, n);
    {
      deruzo::bindings::Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());
      deruzo::svm::host::shuffle_perm(n, seed, perm);
    }
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo_supportvec
