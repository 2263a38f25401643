#include "bindings/mixture_host_scoring.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "mixture/checks/sample.hpp"
#include "mixture/host/gmm_host_oracle.hpp"
#include "mixture/meanll_order.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::bindings::mixture_host_scoring {
namespace {

namespace mh = mixture::host;
using core::PlacedScope;

// Addresses go by int(); the reader only words the listing's count texts.
constexpr Readers kArgs{"gmm"};

// The buffer at the address in addrs[slot] listed, and `count` values copied from it (a
// null address lists nothing, so a refused copy leaves the list as it was).
std::vector<float> copy_listed(Buffers& call, PyObject* addrs, Py_ssize_t slot, std::int64_t count) {
  const std::int64_t at = int_truncating_item(addrs, slot);
  return hostptr::copy_f32(call.at<const float>(As::read, at, count), count);
}

struct GmmHostRebuilt {
  std::int64_t k = 0, d = 0, n = 0;
  std::vector<float> weights, means, precisions_chol, log_det_chol, x;
};

// The covariances (slot 2) are never read, so never listed.
GmmHostRebuilt _rebuild_model(Buffers& call, PyObject* addrs, PyObject* params, const std::string& name) {
  deruzo::bindings::require_count(
      addrs, {7, name + ": addrs must contain 7 addresses (weights, means, covariances, precisions_chol, "
                        "log_det_chol, x, out), got "});
  deruzo::bindings::require_count(
      params, {6, name + ": params must contain 6 values (k, d, n_iter, converged, lower_bound, n), got "});
  GmmHostRebuilt m;
  m.k = int_truncating_item(params, 0);
  m.d = int_truncating_item(params, 1);
  m.n = int_truncating_item(params, 5);
  const char* who = name.c_str();
  const std::int64_t ck = gmm_count(who, m.k, 1), ckd = gmm_count(who, m.k, m.d),
                     ckdd = gmm_count(who, m.k, m.d, m.d), cnd = gmm_count(who, m.n, m.d);
  // The outputs hold n values (n * k probabilities) and the scoring works on n * k log
  // probabilities.
  gmm_count(who, m.n, m.k);
  m.weights = copy_listed(call, addrs, 0, ck);
  m.means = copy_listed(call, addrs, 1, ckd);
  m.precisions_chol = copy_listed(call, addrs, 3, ckdd);
  m.log_det_chol = copy_listed(call, addrs, 4, ck);
  m.x = copy_listed(call, addrs, 5, cnd);
  return m;
}

// What a scoring call writes: its element type's name, and n values, n * k values, or
// three float64 scalars.
struct Output {
  const char* type;
  bool per_component;
  bool scalars;
};
constexpr Output kRowsI32{"int32", false, false}, kRowsF32{"float32", false, false},
    kCellsF32{"float32", true, false}, kScalarsF64{"float64", false, true};

// The common sequence: rebuild, the out address, the no-component refusal, then the
// kernel and its write with the lock released. The model and x are copied first and the
// one output (of T, as `output` names it) is written last: it meets nothing.
template <class T, class Run>
PyObject* scoring_call(PyObject* const* args, Py_ssize_t nargs, const char* name, Output output, Run run) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    Buffers call(kArgs, name);
    call.reads_first();
    const GmmHostRebuilt m = _rebuild_model(call, args[0], args[1], name);
    const std::int64_t out = int_truncating_item(args[0], 6);
    hostptr::require_address(out, output.type);
    const std::int64_t out_count = output.scalars ? 3 : output.per_component ? gmm_count(name, m.n, m.k) : m.n;
    T* const out_at = call.at<T>(As::write, out, out_count);
    if (m.k < 1) {
      throw Refusal(std::string(name) + ": the model has no components (k=" + std::to_string(m.k) +
                    "); refused by name");
    }
    {
      Unlocked nogil;
      const PlacedScope scope(call.placement());
      run(m, out_at);
    }
    return PyLong_FromLong(0);
  });
}

mh::GmmHostEStep score(const GmmHostRebuilt& m, std::int64_t level) {
  return mh::_score_e_step(m.weights, m.means, m.precisions_chol, m.log_det_chol, m.k, m.d, m.x, m.n, level);
}

}  // namespace

std::int64_t gmm_count(const char* who, std::int64_t a, std::int64_t b, std::int64_t c) {
  if (a < 0 || b < 0 || c < 0) return 0;
  return hostptr::checked_count(hostptr::checked_count(a, b, who), c, who);
}

PyObject* gmm_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const auto run = [](const GmmHostRebuilt& m, std::int32_t* out) {
    const mh::GmmHostEStep e = score(m, 0);
    std::vector<std::int32_t> labels(static_cast<std::size_t>(m.n));
    for (std::int64_t i = 0; i < m.n; ++i) {
      const float* v = e.weighted_log_prob.data() + i * m.k;
      std::int64_t best = 0;
      for (std::int64_t j = 1; j < m.k; ++j)
        if (v[j] > v[best]) best = j;
      labels[i] = static_cast<std::int32_t>(best);
    }
    hostptr::store(out, labels);
  };
  return scoring_call<std::int32_t>(args, nargs, "gmm_predict", kRowsI32, run);
}

PyObject* gmm_predict_proba_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return scoring_call<float>(args, nargs, "gmm_predict_proba", kCellsF32, [](const GmmHostRebuilt& m, float* out) {
    mh::GmmHostEStep e = score(m, 2);
    for (float& r : e.log_resp) r = flush(checks::numerics::portable_expf(flush(r)));
    hostptr::store(out, e.log_resp);
  });
}

PyObject* gmm_score_samples_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return scoring_call<float>(args, nargs, "gmm_score_samples", kRowsF32, [](const GmmHostRebuilt& m, float* out) {
    hostptr::store(out, mh::gmmh_score_samples(m.weights, m.means, m.precisions_chol, m.log_det_chol, m.k, m.d,
                                               m.x, m.n));
  });
}

PyObject* gmm_score_bic_aic_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  const auto run = [](const GmmHostRebuilt& m, double* out) {
    const std::vector<float> lpn =
        mh::gmmh_score_samples(m.weights, m.means, m.precisions_chol, m.log_det_chol, m.k, m.d, m.x, m.n);
    const float s = mixture::gmm_meanll_host(lpn, m.n);
    const float t = flush(flush(s * static_cast<float>(m.n)) * -2.0f);
    // Free parameters: k·d·(d+1)/2 covariance entries, k·d mean entries, k - 1 weights.
    const __int128 k = m.k, d = m.d;
    const float p = static_cast<float>(k + k * d + (k * d * (d + 1)) / 2 - 1);
    const float l = flush(checks::numerics::portable_logf(static_cast<float>(m.n)));
    const float bic = flush(t + flush(l * p));
    const float aic = flush(flush(p + p) + t);
    hostptr::store(out, std::vector<double>{s, bic, aic});
  };
  return scoring_call<double>(args, nargs, "gmm_score_bic_aic", kScalarsF64, run);
}

PyObject* gmm_sample_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    PyObject *addrs = args[0], *params = args[1], *sp = args[2];
    const Py_ssize_t na = seq_length(addrs), np = seq_length(params), ns = seq_length(sp);
    if (na != 7 || np != 6 || ns != 3) {
      throw Refusal("gmm_sample: needs 7 addresses, 6 params and 3 sample_params, got " + std::to_string(na) + ", " +
                    std::to_string(np) + ", " + std::to_string(ns));
    }
    const std::int64_t k = int_truncating_item(params, 0), d = int_truncating_item(params, 1);
    const std::int64_t n_samples = int_truncating_item(sp, 0), seed_hi = int_truncating_item(sp, 2),
                       seed_lo = int_truncating_item(sp, 1);
    // A negative d would turn k·d·d positive for a negative k; refused before any copy.
    if (d < 0) throw Refusal("gmm_sample: d must be non-negative, got " + std::to_string(d));
    const std::int64_t ck = gmm_count("gmm_sample", k, 1), ckd = gmm_count("gmm_sample", k, d),
                       ckdd = gmm_count("gmm_sample", k, d, d), cnd = gmm_count("gmm_sample", n_samples, d);
    const std::int64_t cn = gmm_count("gmm_sample", n_samples, 1);  // the labels
    // The model is copied before the samples and labels are written, by plain copies in that
    // order: only the two outputs meeting take the scope. Slots 2 and 4 are never read.
    Buffers call(kArgs, "gmm_sample");
    call.reads_first();
    const std::vector<float> weights = copy_listed(call, addrs, 0, ck);
    const std::vector<float> means = copy_listed(call, addrs, 1, ckd);
    const std::vector<float> prec = copy_listed(call, addrs, 3, ckdd);
    const std::int64_t x_out = int_truncating_item(addrs, 5);
    hostptr::require_address(x_out, "float32");
    float* const samples_at = call.at<float>(As::write, x_out, cnd);
    const std::int64_t labels_out = int_truncating_item(addrs, 6);
    hostptr::require_address(labels_out, "int32");
    std::int32_t* const labels_at = call.at<std::int32_t>(As::write, labels_out, cn);
    const std::uint64_t seed = static_cast<std::uint64_t>(seed_hi) << 32 | static_cast<std::uint64_t>(seed_lo);
    {
      Unlocked nogil;
      std::vector<std::int32_t> labels(static_cast<std::size_t>(std::max<std::int64_t>(n_samples, 0)), 0);
      const std::vector<float> samples = mixture::checks::gmm_sample_host(weights, means, prec, k, d, n_samples, seed, labels);
      if (static_cast<std::int64_t>(samples.size()) != cnd) DERUZO_ABORT("gmm_sample: sample count mismatch");
      const PlacedScope scope(call.placement());
      hostptr::store(samples_at, samples);
      hostptr::store(labels_at, labels);
    }
    return PyLong_FromLongLong(n_samples);
  });
}

PyObject* mixture_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_str(nargs, "cpu"); }
PyObject* mixture_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_int(nargs, 1); }
PyObject* mixture_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) { return probe_false(nargs); }

}  // namespace deruzo::bindings::mixture_host_scoring
