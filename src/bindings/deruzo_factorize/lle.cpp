// deruzo_factorize: the local-embedding entries (per-point alignment rows, weight maps and
// the iterative embedding step).
#include <algorithm>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/manifold.hpp"
#include "bindings/deruzo_factorize/mats.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/indices.hpp"
#include "x_decomp/lle_iter.hpp"

namespace deruzo::x_decomp::api {

namespace {

using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;

}  // namespace

// x_decomp_lle_local(X, NBR, OUT, (method, n, d, k, m), (tol,)) -> n.
PyObject* lle_local_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* p = args[3];
    const std::int64_t method = _n(p, 0), n = _n(p, 1), d = _n(p, 2), k = _n(p, 3), m = _n(p, 4);
    const float tol = bindings::f32_item(args[4], 0);
    if (method > 2 || n < 1 || d < 1 || k < 1 || m < 1 || (method == 1 && k <= m + 1))
      throw Refusal(
          "x_decomp: lle_local needs method 0..2, n, d, n_neighbors, n_components >= 1 (hessian: n_neighbors > "
          "n_components + 1)");
    // Alignment rows use the m leading local eigenvectors, which exist only up to k.
    if (method == 0 && m > k) throw Refusal("x_decomp: lle_local ltsa needs n_components <= n_neighbors");
    // Exact products (each size is below 2^31, so 128 bits hold them). The Hessian design
    // matrix has 1 + m + m(m+1)/2 columns per neighbour row.
    using Wide = __int128;
    const Wide wn = n, wk = k, wm = m;
    const Wide hessian_cells = method == 1 ? wn * wk * (1 + wm + wm * (wm + 1) / 2) : 0;
    if (wn * wn * wk > kInt32Max || wn * wk * wk > kInt32Max || n >= 16777216 || hessian_cells > kInt32Max)
      throw Refusal("x_decomp: lle_local exceeds the Int32 index bound");
    bindings::Buffers call(kArgs, "x_decomp");
    const float* x = call.read<const float>(args[0], kF32, n * d);
    const float* nbr = call.read<const float>(args[1], kF32, n * k);
    float* out = call.write<float>(args[2], kF32, n * k * n);
    {
      Unlocked nogil;
      const bool shared = !call.apart();
      // The rows run on the neighbour indices checked, whatever the output overwrites.
      const core::HeldInput<float> held(nbr, n * k, shared);
      indices::require_indices(held.get(), n * k, n, false, "x_decomp: lle_local neighbour index out of range");
      const core::PlacedScope scope(shared);
      host::HostExec::lle_local(x, held.get(), out, method, n, d, k, m, tol);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_lle_apply(Wt, NBR, Y, OUT, (n, n_fit, k, c)) -> n.
PyObject* lle_apply_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = _n(args[4], 0), n_fit = _n(args[4], 1), k = _n(args[4], 2), c = _n(args[4], 3);
    // Each size is below 2^31: the products are exact.
    const std::int64_t nc = n * c, fc = n_fit * c, nk = n * k;
    if (nc > kInt32Max || fc > kInt32Max || nk > kInt32Max)
      throw Refusal("x_decomp: lle_apply exceeds the Int32 index bound");
    bindings::Buffers call(kArgs, "x_decomp");
    const float* wt = call.read<const float>(args[0], kF32, nk);
    const float* nbr = call.read<const float>(args[1], kF32, nk);
    const float* y = call.read<const float>(args[2], kF32, fc);
    float* out = call.write<float>(args[3], kF32, nc);
    {
      Unlocked nogil;
      const bool shared = !call.apart();
      // The rows run on the neighbour indices checked, whatever the output overwrites.
      const core::HeldInput<float> held(nbr, c > 0 ? nk : 0, shared);
      if (c > 0)
        indices::require_indices(held.get(), nk, n_fit, false, "x_decomp: lle_apply neighbour index out of range");
      const core::PlacedScope scope(shared);
      host::HostExec::lle_apply(wt, held.get(), y, out, n, k, c);
    }
    return PyLong_FromSsize_t(n);
  });
}

}  // namespace deruzo::x_decomp::api

namespace deruzo::x_decomp::lle_iter {

// x_decomp_lle_iterate(M, LU, perm, iperm, u, (X, W, ritz), (N, N-1, k, p, max_iter, seed),
// (value_tol, change_tol, stall_tol)) -> (status, change).
PyObject* lle_iterate_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return bindings::guarded([&]() -> PyObject* {
    bindings::check_arity(nargs, 8);
    PyObject* p = args[6];
    LleArgs a;
    a.n = api::_n(p, 0);
    a.n_reduced = api::_n(p, 1);
    a.n_wanted = api::_n(p, 2);
    a.block = api::_n(p, 3);
    a.max_iter = ssize_truncating_item(p, 4);
    a.seed = api::_u32(p, 5);
    const std::int64_t n = a.n;
    if (a.n_reduced != n - 1 || a.n_wanted > a.block || a.block > a.n_reduced || n * n >= 2147483648)
      throw Refusal("x_decomp: lle iterate shape out of range");
    std::int64_t in[5];
    for (int i = 0; i < 5; ++i) in[i] = api::_f(args[i]);
    std::int64_t out[3];
    double* tols[3] = {&a.value_tol, &a.change_tol, &a.stall_tol};
    for (Py_ssize_t i = 0; i < 3; ++i) {
      bindings::Item item(args[5], i);
      out[i] = api::_f(item.get());
      *tols[i] = bindings::f64_item(args[7], i);
    }
    // Every input is copied in (after the row numbers are checked) before the fit; the three
    // results are stored after it.
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* src[5];
    for (int i = 0; i < 5; ++i) src[i] = call.at<const float>(bindings::As::read, in[i], i < 2 ? n * n : n);
    const std::int64_t out_cells[3] = {a.n_reduced * a.block, a.n_reduced * a.n_wanted, a.block};
    float* dst[3];
    for (int i = 0; i < 3; ++i) dst[i] = call.at<float>(bindings::As::write, out[i], out_cells[i]);
    std::int64_t status;
    double change;
    {
      bindings::Unlocked nogil;
      for (int i : {2, 3})
        indices::require_indices(src[i], n, n, false, "x_decomp: lle iterate row number out of range");
      auto mat = [&](int i, std::int64_t cols) { return kit::mat_from(src[i], n, cols); };
      kit::Mat x, w;
      auto [st, ritz, c] = lle_iterate(mat(0, n), mat(1, n), mat(2, 1), mat(3, 1), mat(4, 1), a, x, w, 0.0);
      const core::PlacedScope scope(call.placement());
      for (int i = 0; i < 3; ++i) {
        const kit::Mat& m = i == 0 ? x : i == 1 ? w : ritz;
        std::copy(m.cells(), m.cells() + m.size(), dst[i]);
      }
      status = st;
      change = c;
    }
    return Py_BuildValue("(nd)", static_cast<Py_ssize_t>(status), change);
  });
}

}  // namespace deruzo::x_decomp::lle_iter
