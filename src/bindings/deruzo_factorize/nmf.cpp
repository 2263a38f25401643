// deruzo_factorize: the NMF solvers and the NNDSVD start.
#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/learn.hpp"
#include "core/large_floats.hpp"
#include "core/placement.hpp"
#include "bindings/deruzo_factorize/mats.hpp"
#include "x_decomp/nmf.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;
using kit::Mat;

nmf::NmfArgs _nmf_args(PyObject* params, PyObject* fparams) {
  nmf::NmfArgs a;
  double f[6];
  for (int i = 0; i < 6; ++i) f[i] = bindings::f64_item(fparams, i);
  if (!(f[0] == 2.0 || f[0] == 1.0 || f[0] == 0.0)) throw Refusal("x_decomp: nmf beta is 2, 1 or 0");
  a.beta = f[0];
  a.tol = f[1];
  a.l1_w = f[2];
  a.l1_h = f[3];
  a.l2_w = f[4];
  a.l2_h = f[5];
  a.update_h = ssize_truncating_item(params, 4) != 0;
  a.max_iter = ssize_truncating_item(params, 5);
  a.shuffle = ssize_truncating_item(params, 6) != 0;
  a.seed = ssize_truncating_item(params, 7);
  return a;
}

// X copied in for the fit, which reads it many times: a large X over parallel tasks onto
// huge pages, which a serial copy into fresh small pages costs several times over.
Mat x_copy(const float* x, std::int64_t n, std::int64_t m) {
  if (n * m * static_cast<std::int64_t>(sizeof(float)) < static_cast<std::int64_t>(core::kLargeBytes))
    return kit::mat_from(x, n, m);
  Mat X;
  X.data = core::large_copy(x, n * m);
  X.rows = n;
  X.cols = m;
  return X;
}

}  // namespace

// x_decomp_nmf_solve(x, w, h, (n, m, k, solver, update_h, max_iter, shuffle, seed),
// (beta, tol, l1_w, l1_h, l2_w, l2_h)) -> iterations (-1: the first error was exactly 0).
PyObject* nmf_solve_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = _n(args[3], 0), m = _n(args[3], 1), k = _n(args[3], 2);
    const bool mu = ssize_truncating_item(args[3], 3) != 0;
    // Each size is below 2^31: the products are exact.
    const std::int64_t nm = n * m, nk = n * k, km = k * m;
    if (nm > kInt32Max || nk > kInt32Max || km > kInt32Max) throw Refusal("x_decomp: nmf shape out of range");
    const nmf::NmfArgs a = _nmf_args(args[3], args[4]);
    if (!mu && a.beta != 2.0) throw Refusal("x_decomp: nmf cd takes beta 2");
    // X, W and H are copied in before the fit and W, H stored after it.
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* x = call.read<const float>(args[0], kF32, nm);
    float* w = call.update<float>(args[1], kF32, nk);
    float* h = call.update<float>(args[2], kF32, km);
    std::int64_t iters;
    {
      Unlocked nogil;
      const Mat X = x_copy(x, n, m);
      Mat W = kit::mat_from(w, n, k), H = kit::mat_from(h, k, m);
      iters = mu ? nmf::nmf_mu(X, W, H, a) : nmf::nmf_cd(X, W, H, a);
      const core::PlacedScope scope(call.placement());
      write(W, w);
      write(H, h);
    }
    return PyLong_FromSsize_t(iters);
  });
}

// x_decomp_nmf_nndsvd(u, s, vt, w, h, (n, m, r, k)) -> k.
PyObject* nmf_nndsvd_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = _n(args[5], 0), m = _n(args[5], 1), r = _n(args[5], 2), k = _n(args[5], 3);
    // Each size is below 2^31: the products are exact.
    const std::int64_t nr = n * r, mr = m * r, nk = n * k;
    if (nr > kInt32Max || mr > kInt32Max || nk > kInt32Max || k > r)
      throw Refusal("x_decomp: nndsvd shape out of range");
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* u = call.read<const float>(args[0], kF32, nr);
    const float* s = call.read<const float>(args[1], kF32, r);
    const float* vt = call.read<const float>(args[2], kF32, mr);
    float* w = call.write<float>(args[3], kF32, nk);
    float* h = call.write<float>(args[4], kF32, k * m);
    {
      Unlocked nogil;
      const auto [W, H] = nmf::nmf_nndsvd(kit::mat_from(u, n, r), kit::mat_from(s, 1, r), kit::mat_from(vt, r, m), k);
      const core::PlacedScope scope(call.placement());
      write(W, w);
      write(H, h);
    }
    return PyLong_FromSsize_t(k);
  });
}

}  // namespace deruzo::x_decomp::api
