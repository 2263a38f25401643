// x_linear_spearman_sign: the sign of a Spearman rank correlation.
#include "bindings/deruzo_linmodels/module.hpp"
#include "bindings/hostptr.hpp"
#include "x_linear/spearman.hpp"

using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;

namespace deruzo_linmodels {

// Turns the two addresses and the length into plain integers, refuses unusable ones, then ranks
// outside the lock.
PyObject* x_linear_spearman_sign_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = deruzo::bindings::int_truncating(args[2]);
    const std::int64_t a = deruzo::bindings::int_truncating(args[0]);
    const std::int64_t b = deruzo::bindings::int_truncating(args[1]);
    // One message covers an empty length and either null address, so the casts below never see 0.
    if (n < 1 || a == 0 || b == 0) throw deruzo::Refusal("x_linear spearman: n > 0 and two buffers required");
    deruzo::bindings::hostptr::checked_count(n, 1, "x_linear");
    int sign = 0;
    {
      // The lock is released for this block only: the inputs are already plain integers, while
      // making the result object needs the lock again. That is why sign is declared outside.
      deruzo::bindings::Unlocked nogil;
      sign = deruzo::x_linear::spearman_sign_host(deruzo::bindings::hostptr::caller_ptr<const float>(a),
                                                  deruzo::bindings::hostptr::caller_ptr<const float>(b), n);
    }
    return PyLong_FromLong(sign);
  });
}

}  // namespace deruzo_linmodels
