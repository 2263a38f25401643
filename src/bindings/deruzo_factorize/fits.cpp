// deruzo_factorize: the dictionary-learning fits (batch and mini-batch) and implicit ALS.
#include <algorithm>
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/learn.hpp"
#include "core/placement.hpp"
#include "bindings/deruzo_factorize/mats.hpp"
#include "x_decomp/als.hpp"
#include "x_decomp/dictl.hpp"

namespace deruzo::x_decomp {
namespace {

using api::_f;
using api::_fits;
using api::_n;
using api::product_fits;
using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;
using kit::Mat;

// A history buffer of up to `entries` float64 values given as a plain integer, listed as
// written; 0 is refused only when the call will write there (entries >= 1), and so is a
// length no buffer can hold.
double* history_at(bindings::Buffers& call, PyObject* obj, std::int64_t entries) {
  const std::int64_t a = kArgs.address(obj, {kF64.null_message, kF64.conversion,
                                              entries >= 1 ? bindings::Nulls::refused : bindings::Nulls::allowed});
  _fits(entries, 8);
  return call.at<double>(bindings::As::write, a, entries);
}

}  // namespace

namespace dictl {

// Slots 3 .. 10 of params, then alpha and tol.
DlArgs _dl_args(PyObject* params, PyObject* fparams) {
  DlArgs a;
  a.algorithm = ssize_truncating_item(params, 3);
  a.max_iter = ssize_truncating_item(params, 4);
  a.cd_max_iter = ssize_truncating_item(params, 5);
  a.positive_dict = ssize_truncating_item(params, 6) != 0;
  a.positive_code = ssize_truncating_item(params, 7) != 0;
  a.seed = ssize_truncating_item(params, 8);
  a.n_nonzero = ssize_truncating_item(params, 9);
  a.max_no_improvement = ssize_truncating_item(params, 10);
  a.alpha = bindings::f64_item(fparams, 0);
  a.tol = bindings::f64_item(fparams, 1);
  return a;
}

// x_decomp_dict_learning(x, code, dict, cost_addr, params, fparams) -> (iterations, costs).
PyObject* dict_learning_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = _n(args[4], 0), f = _n(args[4], 1), k = _n(args[4], 2);
    // n = 0 leaves no data row to replace an unused atom from.
    std::int64_t nf = 0, nk = 0, kf = 0;
    if (n < 1 || !product_fits(n, f, nf) || k <= 0 || !product_fits(n, k, nk) || !product_fits(k, f, kf))
      throw Refusal("x_decomp: dict learning shape out of range");
    const DlArgs a = _dl_args(args[4], args[5]);
    // Copied in before the fit, stored after it.
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* x = call.read<const float>(args[0], kF32, nf);
    float* code = call.update<float>(args[1], kF32, nk);
    float* dict = call.update<float>(args[2], kF32, kf);
    double* costs_out = history_at(call, args[3], a.max_iter);
    std::int64_t iters;
    std::vector<double> costs;
    {
      Unlocked nogil;
      const Kit kit;
      const Mat X = kit::mat_from(x, n, f);
      Mat C = kit::mat_from(code, n, k), D = kit::mat_from(dict, k, f);
      iters = dict_learning_loop(kit, X, C, D, a, costs);
      const core::PlacedScope scope(call.placement());
      api::write(C, code);
      api::write(D, dict);
      std::copy(costs.begin(), costs.end(), costs_out);
    }
    return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(iters), static_cast<Py_ssize_t>(costs.size()));
  });
}

// x_decomp_dict_minibatch(x, dict, params, fparams) -> steps run.
PyObject* minibatch_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t n = _n(args[2], 0), f = _n(args[2], 1), k = _n(args[2], 2);
    const std::int64_t batch_size = _n(args[2], 11), n_steps = _n(args[2], 12);
    std::int64_t nf = 0, kf = 0;
    if (n < 1 || batch_size < 1 || k < 1 || !product_fits(n, f, nf) || !product_fits(k, f, kf))
      throw Refusal("x_decomp: minibatch dict shape out of range");
    const DlArgs a = _dl_args(args[2], args[3]);
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* x = call.read<const float>(args[0], kF32, nf);
    float* dict = call.update<float>(args[1], kF32, kf);
    std::int64_t steps;
    {
      Unlocked nogil;
      const Kit kit;
      const Mat X = kit::mat_from(x, n, f);
      Mat D = kit::mat_from(dict, k, f);
      steps = minibatch_loop(kit, X, D, a, batch_size, n_steps);
      const core::PlacedScope scope(call.placement());
      api::write(D, dict);
    }
    return PyLong_FromSsize_t(steps);
  });
}

}  // namespace dictl

namespace als {

// x_decomp_als_fit(r, u, v, loss_addr, (m, n, k, n_iter, use_cg, cg_steps, track_loss), (reg,))
// -> losses written.
PyObject* als_fit_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t m = _n(args[4], 0), n = _n(args[4], 1), k = _n(args[4], 2);
    std::int64_t mn = 0, mk = 0, nk = 0;
    if (!product_fits(m, n, mn) || !product_fits(m, k, mk) || !product_fits(n, k, nk))
      throw Refusal("x_decomp: als shape out of range");
    AlsArgs a;
    a.n_iter = ssize_truncating_item(args[4], 3);
    a.use_cg = ssize_truncating_item(args[4], 4) != 0;
    a.cg_steps = ssize_truncating_item(args[4], 5);
    a.track_loss = ssize_truncating_item(args[4], 6) != 0;
    a.reg = bindings::f64_item(args[5], 0);
    // Copied in before the fit, stored after it.
    bindings::Buffers call(kArgs, "x_decomp");
    call.reads_first();
    const float* r = call.read<const float>(args[0], kF32, mn);
    float* u = call.update<float>(args[1], kF32, mk);
    float* v = call.update<float>(args[2], kF32, nk);
    const std::int64_t losses = a.track_loss ? a.n_iter : 0;
    double* loss_out = history_at(call, args[3], losses);
    std::vector<double> history;
    {
      Unlocked nogil;
      const Mat R = kit::mat_from(r, m, n);
      Mat U = kit::mat_from(u, m, k), V = kit::mat_from(v, n, k);
      als_fit(R, U, V, a, history);
      const core::PlacedScope scope(call.placement());
      api::write(U, u);
      api::write(V, v);
      std::copy(history.begin(), history.end(), loss_out);
    }
    return PyLong_FromSsize_t(static_cast<Py_ssize_t>(history.size()));
  });
}

}  // namespace als
}  // namespace deruzo::x_decomp
