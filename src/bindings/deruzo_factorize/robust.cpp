// deruzo_factorize: the minimum covariance determinant fit. Shape and plan are checked with
// the interpreter lock held; the fit runs on a copy of X and writes the four outputs only on
// success.
#include "bindings/deruzo_factorize/robust.hpp"

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/module.hpp"
#include "core/placement.hpp"
#include "bindings/deruzo_factorize/mats.hpp"
#include "bindings/hostptr.hpp"
#include "x_decomp/mcd.hpp"

namespace deruzo::x_decomp::api {

PyObject* mcd_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bindings::guarded([&]() -> PyObject* {
    bindings::check_arity(nargs, 6);
    std::int64_t p[11];
    for (Py_ssize_t i = 0; i < 11; ++i) p[i] = ssize_truncating_item(args[5], i);
    const std::int64_t n = p[0], d = p[1], h = p[2];
    std::int64_t cells = 0;
    if (n < 1 || d < 2 || n > kInt32Max || d > kInt32Max || !product_fits(n, d, cells) || h < 1 || h > n)
      throw Refusal("x_decomp: mcd needs n >= 1, d >= 2 and 1 <= h <= n");
    if (n > 500) {
      // Every stage needs a candidate and every support must fit the rows it is drawn from.
      std::int64_t rows;
      const bool bad = p[4] < 1 || __builtin_mul_overflow(p[4], p[5], &rows) || rows > n || p[8] < 1 || p[8] > n ||
                       p[10] < 1 || p[7] < 1 || p[6] < 1 || p[6] > p[5] || p[9] < 1 || p[9] > p[8];
      if (bad) throw Refusal("x_decomp: mcd subset plan out of range");
      // The pool holds n_trials estimates per subset, each with its h_subset support rows.
      bindings::hostptr::checked_count(p[4], p[7], p[6], "x_decomp");
    }
    // X is copied in first; the four results are stored at the end.
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* x = call.read<const float>(args[0], kF32, cells);
    float* loc = call.write<float>(args[1], kF32, d);
    float* cov = call.write<float>(args[2], kF32, d * d);
    std::int32_t* support = call.write<std::int32_t>(args[3], kI32, n);
    float* dist = call.write<float>(args[4], kF32, n);
    {
      bindings::Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      mcd::fast_mcd(kit::mat_from(x, n, d), p, loc, cov, support, dist);
    }
    return PyLong_FromSsize_t(n);
  });
}

}  // namespace deruzo::x_decomp::api
