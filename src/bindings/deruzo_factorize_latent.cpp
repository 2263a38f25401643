// deruzo_factorize: factor analysis, factor rotation, FastICA and partial least squares.
// Every entry reads and checks its arguments with the interpreter lock held, computes on
// owned copies without it and writes the caller's buffers only after a successful fit.
#include "bindings/deruzo_factorize_latent.hpp"

#include <algorithm>
#include <vector>

#include "bindings/deruzo_factorize.hpp"
#include "x_decomp/fa_em.hpp"
#include "x_decomp/rotation.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;
using kit::Mat;

constexpr std::int64_t kInt32Max = 2147483647;

// a·b < 2^31 for a, b in [0, 2^31).
bool product_fits(std::int64_t a, std::int64_t b) { return a * b <= kInt32Max; }

void write(const Mat& m, float* dst) { std::copy(m.cells(), m.cells() + m.size(), dst); }

}  // namespace

PyObject* fa_em_main_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    fa_em::FaArgs a;
    a.n_samples = _n(args[4], 0);
    a.n_features = _n(args[4], 1);
    a.n_components = _n(args[4], 2);
    a.max_iter = _opt(args[4], 3);
    a.tol = bindings::f64_item(args[5], 0);
    a.llconst = bindings::f64_item(args[5], 1);
    const std::int64_t rows = _n(args[4], 4), p = a.n_features;
    if (a.n_components < 1 || a.n_components > p || !product_fits(rows, p))
      throw Refusal("x_decomp: factor analysis shape out of range");
    const std::int64_t x = _f(args[0]), psi = _f(args[1]), comps = _f(args[2]);
    // The history is written once per iteration: a null one is refused when any will run.
    const std::int64_t trace = a.max_iter >= 1 ? _d(args[3]) : _int(args[3]);
    std::int64_t iters;
    {
      Unlocked nogil;
      const Mat X = kit::mat_from(at<const float>(x), rows, p);
      Mat Psi = kit::mat_from(at<const float>(psi), 1, p);
      Mat W(a.n_components, p);
      std::vector<double> loglike;
      iters = fa_em::fa_em(X, Psi, W, loglike, a);
      write(Psi, at<float>(psi));
      write(W, at<float>(comps));
      if (!loglike.empty()) std::copy(loglike.begin(), loglike.end(), at<double>(trace));
    }
    return PyLong_FromSsize_t(iters);
  });
}

PyObject* dsum_f32_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t n = _int(args[1]);
    if (n < 1) return PyFloat_FromDouble(0.0);
    const float* x = at<const float>(_f(args[0]));
    double s = 0.0;
    for (std::int64_t i = 0; i < n; ++i) s += static_cast<double>(x[i]);
    return PyFloat_FromDouble(s);
  });
}

PyObject* ortho_rotation_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t p = _n(args[2], 0), k = _n(args[2], 1);
    if (k < 1 || !product_fits(p, k)) throw Refusal("x_decomp: rotation shape out of range");
    const bool varimax = _opt(args[2], 2) != 0;
    const std::int64_t max_iter = _opt(args[2], 3);
    const double tol = bindings::f64_item(args[3], 0);
    const std::int64_t a = _f(args[0]), out = _f(args[1]);
    {
      Unlocked nogil;
      const Mat res = rotation::ortho_rotation(kit::mat_from(at<const float>(a), p, k), varimax, tol, max_iter);
      write(res, at<float>(out));
    }
    return PyLong_FromSsize_t(k);
  });
}

}  // namespace deruzo::x_decomp::api
