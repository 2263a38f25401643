// deruzo_factorize: factor analysis, factor rotation, FastICA and partial least squares.
// Every entry reads and checks its arguments with the interpreter lock held, computes on
// owned copies without it and writes the caller's buffers only after a successful fit.
#include "bindings/deruzo_factorize/latent.hpp"

#include <algorithm>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/module.hpp"
#include "core/placement.hpp"
#include "bindings/deruzo_factorize/mats.hpp"
#include "x_decomp/fa_em.hpp"
#include "x_decomp/ica.hpp"
#include "x_decomp/pls.hpp"
#include "x_decomp/rotation.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;
using kit::Mat;

}  // namespace

// fa_em_main(x, psi, comps, trace, (n_samples, n_features, n_components, max_iter, rows), (tol,
// llconst)) -> iterations. psi supplies the starting values and receives the fitted ones; comps is
// output only.
PyObject* fa_em_main_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    fa_em::FaArgs a;
    a.n_samples = _n(args[4], 0);
    a.n_features = _n(args[4], 1);
    a.n_components = _n(args[4], 2);
    a.max_iter = ssize_truncating_item(args[4], 3);
    a.tol = bindings::f64_item(args[5], 0);
    a.llconst = bindings::f64_item(args[5], 1);
    // The row count of the matrix passed in x is separate from n_samples; it alone, with p, sizes
    // the read of x.
    const std::int64_t rows = _n(args[4], 4), p = a.n_features;
    std::int64_t cells = 0;
    // Together the two component tests also force p >= 1. For p = 2, n_components may be 1 or 2.
    if (a.n_components < 1 || a.n_components > p || !product_fits(rows, p, cells))
      throw Refusal("x_decomp: factor analysis shape out of range");
    const std::int64_t x = _f(args[0]), psi = _f(args[1]), comps = _f(args[2]);
    // The history is written once per iteration: a null one is refused when any will run.
    const std::int64_t trace = a.max_iter >= 1 ? _d(args[3]) : ssize_truncating(args[3]);
    _fits(a.max_iter, 8);
    bindings::Buffers call(kArgs, "x_decomp");
    // Set before any buffer is registered. The fit works on copies made by mat_from and stores
    // results at the end, so an output that overlaps an input cannot alter what the fit reads.
    call.reads_first();
    const float* const x_p = call.at<const float>(bindings::As::read, x, cells);
    float* const psi_p = call.at<float>(bindings::As::update, psi, p);
    float* const comps_p = call.at<float>(bindings::As::write, comps, a.n_components * p);
    double* const trace_p = call.at<double>(bindings::As::write, trace, a.max_iter);
    std::int64_t iters;
    {
      Unlocked nogil;
      const Mat X = kit::mat_from(x_p, rows, p);
      Mat Psi = kit::mat_from(psi_p, 1, p);
      Mat W(a.n_components, p);
      std::vector<double> loglike;
      iters = fa_em::fa_em(X, Psi, W, loglike, a);
      // The scope covers just the stores, because the fit itself never works in the caller's
      // memory.
      const core::PlacedScope scope(call.placement());
      write(Psi, psi_p);
      write(W, comps_p);
      // trace_p was sized for max_iter values, so the fit must not record more than that. When
      // none were recorded the address may be null and is left alone.
      if (!loglike.empty()) std::copy(loglike.begin(), loglike.end(), trace_p);
    }
    return PyLong_FromSsize_t(iters);
  });
}

// dsum_f32(x, n) -> the sum of n float32 values as a Python float. For n < 1 it gives 0.0 without
// looking at the address.
PyObject* dsum_f32_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t n = ssize_truncating(args[1]);
    if (n < 1) return PyFloat_FromDouble(0.0);
    bindings::Buffers call(kArgs, "x_decomp");
    const float* x = call.read<float>(args[0], kF32, n);
    _fits(n);
    // Summed in double, in index order. A float32 total would stall at 16777216, where adding 1
    // changes nothing; here the result is 16777217.
    double s = 0.0;
    for (std::int64_t i = 0; i < n; ++i) s += static_cast<double>(x[i]);
    return PyFloat_FromDouble(s);
  });
}

// ortho_rotation(a, out, (p, k, varimax, max_iter), (tol,)) -> k. a is only read; the rotated p ×
// k matrix goes to out, which may be the same buffer since a is copied first.
PyObject* ortho_rotation_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t p = _n(args[2], 0), k = _n(args[2], 1);
    std::int64_t cells = 0;
    if (k < 1 || !product_fits(p, k, cells)) throw Refusal("x_decomp: rotation shape out of range");
    const bool varimax = ssize_truncating_item(args[2], 2) != 0;
    const std::int64_t max_iter = ssize_truncating_item(args[2], 3);
    const double tol = bindings::f64_item(args[3], 0);
    const std::int64_t a = _f(args[0]), out = _f(args[1]);
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* const a_p = call.at<const float>(bindings::As::read, a, cells);
    float* const out_p = call.at<float>(bindings::As::write, out, cells);
    {
      Unlocked nogil;
      const Mat res = rotation::ortho_rotation(kit::mat_from(a_p, p, k), varimax, tol, max_iter);
      const core::PlacedScope scope(call.placement());
      write(res, out_p);
    }
    return PyLong_FromSsize_t(k);
  });
}

// ica_solve(x, w, (k, rows, cols, deflation, fun, max_iter), (alpha, tol)) -> iterations. w holds
// the k × k starting matrix on entry and the solved one on return.
PyObject* ica_solve_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t k = _n(args[2], 0), rows = _n(args[2], 1), cols = _n(args[2], 2);
    const bool deflation = ssize_truncating_item(args[2], 3) != 0;
    const std::int64_t fun = ssize_truncating_item(args[2], 4), max_iter = ssize_truncating_item(args[2], 5);
    std::int64_t cells = 0, kk = 0;
    if (!product_fits(rows, cols, cells) || k < 1 || !product_fits(k, k, kk))
      throw Refusal("x_decomp: fastica shape out of range");
    const double alpha = bindings::f64_item(args[3], 0), tol = bindings::f64_item(args[3], 1);
    const std::int64_t x = _f(args[0]), w = _f(args[1]);
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* const x_p = call.at<const float>(bindings::As::read, x, cells);
    float* const w_p = call.at<float>(bindings::As::update, w, kk);
    std::int64_t iters;
    {
      Unlocked nogil;
      const Mat X = kit::mat_from(x_p, rows, cols);
      Mat W = kit::mat_from(w_p, k, k);
      // Both solvers return the matrix with its iteration count. The parallel branch moves W away,
      // so W must not be read after this statement; use res.
      auto [res, n] = deflation ? ica::ica_def(X, W, fun, alpha, max_iter, tol)
                                : ica::ica_par(X, std::move(W), fun, alpha, max_iter, tol);
      const core::PlacedScope scope(call.placement());
      write(res, w_p);
      // n ends with this block, so the count is copied out for the return after the lock is
      // retaken.
      iters = n;
    }
    return PyLong_FromSsize_t(iters);
  });
}

// pls_fit(x, y, six result addresses, counts, (n, p, q, n_components, max_iter, mode_b,
// norm_y_weights, canonical, use_svd), (tol,)) -> (components fitted, counts written).
PyObject* pls_fit_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = _n(args[4], 0), p = _n(args[4], 1), q = _n(args[4], 2);
    pls::PlsArgs a;
    a.n_components = _n(args[4], 3);
    a.max_iter = ssize_truncating_item(args[4], 4);
    a.tol = bindings::f64_item(args[5], 0);
    a.mode_b = ssize_truncating_item(args[4], 5) != 0;
    a.norm_y_weights = ssize_truncating_item(args[4], 6) != 0;
    a.canonical = ssize_truncating_item(args[4], 7) != 0;
    a.use_svd = ssize_truncating_item(args[4], 8) != 0;
    std::int64_t np = 0, nq = 0;
    if (!product_fits(n, p, np) || !product_fits(n, q, nq) || a.n_components <= 0)
      throw Refusal("x_decomp: pls shape out of range");
    const std::int64_t x = _f(args[0]), y = _f(args[1]);
    // Every result buffer and the count buffer (when NIPALS writes counts) is written: none may be null.
    std::int64_t out[6];
    for (Py_ssize_t r = 0; r < 6; ++r) {
      bindings::Item item(args[2], r);
      out[r] = _f(item.get());
    }
    // With use_svd a zero address is let through, since that path has no iteration counts to
    // store.
    const std::int64_t iters = a.use_svd ? ssize_truncating(args[3]) : _i(args[3]);
    // X and Y are copied in; the vectors and counts are stored after the fit.
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* const x_p = call.at<const float>(bindings::As::read, x, np);
    const float* const y_p = call.at<const float>(bindings::As::read, y, nq);
    // Vector length for each of the six results, in the order of the address list: 0 and 4 have p
    // entries, 1 and 5 have q, 2 and 3 have n. Each buffer holds that many rows of n_components
    // values.
    const std::int64_t rows[6] = {p, q, n, n, p, q};
    float* out_p[6];
    for (int r = 0; r < 6; ++r) out_p[r] = call.at<float>(bindings::As::write, out[r], rows[r] * a.n_components);
    std::int32_t* const counts = call.at<std::int32_t>(bindings::As::write, iters, a.n_components);
    pls::PlsResult res;
    {
      Unlocked nogil;
      const kit::Kit<> kt;
      res = pls::pls_components(kt, kit::mat_from(x_p, n, p), kit::mat_from(y_p, n, q), a);
      const core::PlacedScope scope(call.placement());
      const std::int64_t m = a.n_components;
      // The fit may stop with fewer components than asked for. Columns from res.fitted on are not
      // written, so the caller must go by the returned count.
      for (std::int64_t c = 0; c < res.fitted; ++c)
        for (int r = 0; r < 6; ++r) {
          // The vectors lie in one flat list, six per component: component 2, result 1 is at index
          // 13.
          const Mat& v = res.vectors[static_cast<std::size_t>(c * 6 + r)];
          float* const dst = out_p[r];
          // Each component becomes a column of a row-major matrix that is m wide. With m = 3,
          // entry j = 2 of component c = 1 goes to dst[7].
          for (std::int64_t j = 0; j < v.size(); ++j) dst[c + m * j] = v.data[static_cast<std::size_t>(j)];
        }
      // Driven by the number of recorded counts rather than by res.fitted, so with none recorded a
      // null counts pointer is never touched.
      for (std::size_t i = 0; i < res.iterations.size(); ++i) counts[i] = static_cast<std::int32_t>(res.iterations[i]);
    }
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(res.fitted), static_cast<Py_ssize_t>(res.iterations.size()));
  });
}

}  // namespace deruzo::x_decomp::api
