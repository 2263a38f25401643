// deruzo_factorize: the chi-squared distribution, the LDA bound cells, the exact sum of
// squares and the PCA rank by maximum likelihood.
#include "bindings/deruzo_factorize/stats.hpp"

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/module.hpp"
#include "bindings/deruzo_factorize/mats.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "x_decomp/chi2.hpp"
#include "x_decomp/pca_mle.hpp"

namespace deruzo::x_decomp::chi2 {

std::int64_t _fp(PyObject* obj) { return kArgs.address(obj, kF32); }

}  // namespace deruzo::x_decomp::chi2

namespace deruzo::x_decomp::api {
namespace {

using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;

}  // namespace

PyObject* chi2_cdf_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const double k = bindings::float_arg(args[0]), x = bindings::float_arg(args[1]);
    return PyFloat_FromDouble(chi2::chi2_cdf(k, x));
  });
}

PyObject* chi2_quantile_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const double k = bindings::float_arg(args[0]), p = bindings::float_arg(args[1]);
    // The quantile is a float32 result; widening it to double is exact, so Python receives that
    // same rounded value.
    return PyFloat_FromDouble(static_cast<double>(chi2::chi2_quantile(k, p)));
  });
}

PyObject* lda_bound_host_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t docs = ssize_truncating_item(args[4], 0), topics = ssize_truncating_item(args[4], 1),
                       features = ssize_truncating_item(args[4], 2);
    // The expectation tables must be addressable too: their cell counts stay within int64.
    std::int64_t dt = 0, tf = 0;
    // Dividing instead of multiplying keeps the docs · features test itself from overflowing, and
    // the features != 0 term guards the division. With features = 1000, docs may go up to 2147483.
    // Zero docs or zero features pass and the call returns 0, while zero topics is refused. The
    // two overflow tests also fill dt and tf, which size theta and beta below.
    if (docs < 0 || features < 0 || topics <= 0 || (features != 0 && docs > kInt32Max / features) ||
        __builtin_mul_overflow(docs, topics, &dt) || __builtin_mul_overflow(topics, features, &tf))
      throw Refusal("x_decomp: lda_bound shape out of range");
    const float floor = bindings::f32_item(args[5], 0);
    bindings::Buffers call(kArgs, "x_decomp");
    const float* X = call.read<const float>(args[0], kF32, core::host_sat_mul(docs, features));
    const float* theta = call.read<const float>(args[1], kF32, dt);
    const float* beta = call.read<const float>(args[2], kF32, tf);
    float* out = call.write<float>(args[3], kF32, core::host_sat_mul(docs, features));
    // The scope stays open until the entry returns, so it covers the whole computation, which runs
    // with the interpreter lock held, unlike the sum in dsum_sq_py.
    const core::PlacedScope scope(call.placement());
    chi2::lda_bound_host(X, theta, beta, out, docs, topics, floor, features);
    // This product cannot overflow: the shape test above has already bounded it by kInt32Max.
    return PyLong_FromSsize_t(docs * features);
  });
}

PyObject* dsum_sq_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t count = ssize_truncating(args[1]);
    // An empty sum is answered before args[0] is looked at, so a null address is accepted when
    // count is zero or negative.
    if (count < 1) return PyFloat_FromDouble(0.0);
    bindings::Buffers call(kArgs, "x_decomp");
    const float* x = call.read<float>(args[0], kF32, count);
    _fits(count);
    // Declared outside the block so that the Python float is built after nogil has ended and the
    // lock is held again.
    double s;
    {
      Unlocked nogil;
      s = pca_mle::dsum_sq(x, count);
    }
    return PyFloat_FromDouble(s);
  });
}

PyObject* pca_mle_rank_host_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t n = _n(args[1], 0), n_samples = _n(args[1], 1);
    // With at most one value the rank is 0 and the spectrum address is not looked at, though both
    // shape items have been read by then.
    if (n <= 1) return PyLong_FromSsize_t(0);
    // float64 values, read by the module's float32 address rule (its null text).
    bindings::Buffers call(kArgs, "x_decomp");
    const double* lam = call.read<double>(args[0], kF32, n);
    return PyLong_FromSsize_t(pca_mle::pca_mle_rank(lam, n, n_samples));
  });
}

}  // namespace deruzo::x_decomp::api
