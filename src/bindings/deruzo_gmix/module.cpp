// The deruzo_gmix module: the full-covariance Gaussian mixture fit by EM, with the scoring
// and sampling entries it shares with deruzo_gmixpred.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "bindings/mixture_host_scoring.hpp"
#include "mixture/host/gmm_host_oracle.hpp"

#define DERUZO_GMIX_ENTRIES(X)                                                                       \
  X(mixture_host_numeric_mode, sc::mixture_numeric_mode) X(mixture_host_vendor, sc::mixture_vendor)  \
  X(mixture_host_column, sc::mixture_vendor) X(mixture_host_sabotage, sc::mixture_sabotage)          \
  X(mixture_vendor, sc::mixture_vendor) X(mixture_numeric_mode, sc::mixture_numeric_mode) X(gmm_fit) \
  X(gmm_score_samples, sc::gmm_score_samples) X(gmm_predict_proba, sc::gmm_predict_proba)            \
  X(gmm_predict, sc::gmm_predict) X(gmm_score_bic_aic, sc::gmm_score_bic_aic)                        \
  X(gmm_sample, sc::gmm_sample)

namespace deruzo_gmix {
namespace {
DERUZO_GMIX_ENTRIES(DERUZO_DECLARE_ENTRY)

using namespace deruzo::bindings;
namespace mh = deruzo::mixture::host;
using deruzo::core::PlacedScope;

constexpr Readers kArgs{"gmm_fit"};

// str(seq[i]) as UTF-8 text.
std::string text_item(PyObject* seq, Py_ssize_t i) {
  Item it(seq, i);
  Owned s(PyObject_Str(it.get()));
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &len);
  if (!utf8) throw PyFailure{};
  return std::string(utf8, static_cast<std::size_t>(len));
}

// Runs the fit and copies the model out only when it succeeded; returns n_iter. x is a
// copy and the model is written by plain copies in this order: only outputs over outputs
// take the scope.
std::int64_t _gmm_fit_run(const Buffers& call, const std::vector<float>& x, std::int64_t n, std::int64_t d,
                          const mh::GmmHostParams& params, float* weights_out, float* means_out,
                          float* covariances_out, float* precisions_chol_out, float* log_det_chol_out,
                          double* scalars_out) {
  const mh::GmmHostModel m = mh::gmmh_fit(x, n, d, params);
  const PlacedScope scope(call.placement());
  std::copy(m.weights.begin(), m.weights.end(), weights_out);
  std::copy(m.log_det_chol.begin(), m.log_det_chol.end(), log_det_chol_out);
  std::copy(m.means.begin(), m.means.end(), means_out);
  std::copy(m.covariances.begin(), m.covariances.end(), covariances_out);
  std::copy(m.precisions_chol.begin(), m.precisions_chol.end(), precisions_chol_out);
  scalars_out[0] = static_cast<double>(m.n_iter);
  scalars_out[1] = m.converged ? 1.0 : 0.0;
  scalars_out[2] = static_cast<double>(m.lower_bound);
  return m.n_iter;
}

PyObject* gmm_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    deruzo::bindings::entry_head(
        nargs, args,
        {7,
         "gmm_fit: addrs must contain 7 addresses (x, weights_out, means_out, covariances_out, "
         "precisions_chol_out, log_det_chol_out, scalars_out), got "},
        {9,
         "gmm_fit: params must contain 9 values (n, d, n_components, covariance_type, tol, reg_covar, max_iter, "
         "init_params, random_state), got "});
    PyObject *addrs = args[0], *params = args[1];
    Buffers call(kArgs, "gmm_fit");
    call.reads_first();
    std::int64_t out[7] = {};
    for (Py_ssize_t s = 1; s <= 6; ++s) {
      out[s] = int_truncating_item(addrs, s);
      hostptr::require_address(out[s], s == 6 ? "float64" : "float32");
    }
    mh::GmmHostParams p;
    const std::int64_t n = int_truncating_item(params, 0), d = int_truncating_item(params, 1);
    p.n_components = int_truncating_item(params, 2);
    p.covariance_type = mh::gmmh_covariance_type_from_name(text_item(params, 3));
    const double tol = f64_item(params, 4), reg_covar = f64_item(params, 5);
    p.max_iter = int_truncating_item(params, 6);
    p.init_params = mh::gmmh_init_params_from_name(text_item(params, 7));
    p.random_state = int_truncating_item(params, 8);
    const std::int64_t x_addr = int_truncating_item(addrs, 0);
    // The model's k·d·d lists must be countable too (k <= n is checked by the fit). Without
    // them the fit refuses before it writes: the outputs are listed only with them.
    std::int64_t ck = 0, ckd = 0, ckdd = 0;
    if (n >= 1 && d >= 1) {
      ckdd = mixture_host_scoring::gmm_count("gmm_fit", p.n_components, d, d);
      mixture_host_scoring::gmm_count("gmm_fit", n, p.n_components);  // the responsibilities
      ck = mixture_host_scoring::gmm_count("gmm_fit", p.n_components, 1);
      ckd = mixture_host_scoring::gmm_count("gmm_fit", p.n_components, d);
    }
    const std::int64_t nd = n >= 1 && d >= 1 ? hostptr::checked_count(n, d, "gmm_fit") : 0;
    const std::vector<float> x = hostptr::copy_f32(call.at<const float>(As::read, x_addr, nd), nd);
    const std::int64_t counts[7] = {0, ck, ckd, ckdd, ckdd, ck, 0};
    float* model[7] = {};
    for (Py_ssize_t s = 1; s <= 5; ++s) model[s] = call.at<float>(As::write, out[s], counts[s]);
    double* scalars = call.at<double>(As::write, out[6], 3);
    p.tol = static_cast<float>(tol);
    p.reg_covar = static_cast<float>(reg_covar);
    std::int64_t n_iter = 0;
    {
      Unlocked nogil;
      n_iter = _gmm_fit_run(call, x, n, d, p, model[1], model[2], model[3], model[4], model[5], scalars);
    }
    return PyLong_FromLongLong(n_iter);
  });
}

}  // namespace
}  // namespace deruzo_gmix

PyMODINIT_FUNC PyInit_deruzo_gmix() {
  using namespace deruzo_gmix;
  namespace sc = deruzo::bindings::mixture_host_scoring;
  static const deruzo::bindings::Entry entries[] = {DERUZO_GMIX_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_gmix", entries, std::size(entries));
}
