/*
 * Fits a Gaussian mixture by alternating between responsibilities and parameter updates, then
 * returns labels and the fitted state. The model lives as float32 pairs in one state buffer, which
 * bgmm_fit fills from priors, warm state and initial values and then advances through numbered
 * steps; _state_of unpacks the result. In an iteration the exported float32 model gives log
 * responsibilities, these give counts, means and covariances, and the steps renew parameters,
 * factors, constants and the bound. Steps read what earlier ones left in the buffer, so the order
 * 1, 2, 3, 6, 7, 8, 9 matters. The restart with the highest bound is kept in a second buffer.
 */
#include "x_cluster/bgmm.hpp"

#include <bit>
#include <string>

#include "checks/soft_f64.hpp"
#include "common/refusal.hpp"
#include "core/splitmix64.hpp"
#include "x_cluster/bgmm_device.hpp"
#include "x_cluster/common.hpp"
#include "x_cluster/post_bodies.hpp"
#include "x_linear/ff.hpp"

namespace deruzo::x_cluster::bgmm {

using bgmm_device::bgmm_host_step;
using bgmm_device::bgmm_layout;

namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

const char* const kIllDefined =
    "Fitting the mixture model failed because some components have ill-defined empirical covariance (for "
    "instance caused by singleton or collapsed samples). Try to decrease the number of components, increase "
    "reg_covar, or scale the input data.";

// Float64 into an entry: hi = v rounded to float32, lo = (v − hi) rounded to float32. Not
// flushed here: the entry keeps what the caller gave (a subnormal prior reads back as
// itself), and every step operation flushes its operands at use.
void set_ff(float* p, std::int64_t i, double v) {
  namespace sf = checks::soft_f64;
  const std::uint64_t b = std::bit_cast<std::uint64_t>(v);
  const float hi = sf::sf64_to_f32(b);
  // For v = 0.1, hi is about 0.10000000149 and lo about -1.49e-9, so the pair restores far more of
  // v than hi alone.
  p[2 * i] = hi;
  p[2 * i + 1] = sf::sf64_to_f32(sf::sf64_sub(b, sf::sf64_from_f32(hi)));
}

}  // namespace

std::vector<float> _scalars(const BgmmPriors& priors, float reg_covar, double tol, std::int64_t n,
                            double lower_bound, bool bound_valid) {
  std::vector<float> h(20, 0.0f);
  set_ff(h.data(), 0, priors.weight_concentration_prior);
  set_ff(h.data(), 1, priors.mean_precision_prior);
  set_ff(h.data(), 2, priors.degrees_of_freedom_prior);
  // Entry i covers floats 2i and 2i + 1, so these two floats are entry 3, between the priors in
  // entries 0 to 2 and tol in entry 4.
  h[6] = reg_covar;
  // Zero for a finite reg_covar, NaN for an infinite or NaN one.
  h[7] = reg_covar - reg_covar;
  set_ff(h.data(), 4, tol);
  set_ff(h.data(), 5, lower_bound);
  set_ff(h.data(), 6, static_cast<double>(n));
  // Step 9 tests for convergence only when this is set; while it is clear, the first bound is
  // stored without a comparison.
  h[18] = bound_valid ? 1.0f : 0.0f;
  return h;
}

void _put(std::vector<float>& list, std::int64_t i, double v) { set_ff(list.data(), i, v); }

double _ff64(const std::vector<float>& list, std::int64_t i) {
  return static_cast<double>(list[sz(2 * i)]) + static_cast<double>(list[sz(2 * i + 1)]);
}

// The offsets count two-float entries and must agree with bgmm_layout and with the Region and
// Block orders in the device code: R0 + 10 * K is region 10, the weights. Step 11 writes that
// region, so it must have run on the buffer first.
BgmmState _state_of(const std::vector<float>& buffer, std::int64_t K, std::int64_t d, bool variational) {
  const auto L = bgmm_layout(K, d);
  const auto region = [&](std::int64_t first, std::int64_t count) {
    std::vector<double> v(sz(count));
    for (std::int64_t i = 0; i < count; ++i) v[sz(i)] = _ff64(buffer, first + i);
    return v;
  };
  const std::int64_t dd = d * d;
  BgmmState s;
  s.counts = region(L.R0, K);
  s.weight_conc_a = region(L.R0 + K, K);
  if (variational) s.weight_conc_b = region(L.R0 + 2 * K, K);
  s.mean_precision = region(L.R0 + 3 * K, K);
  s.means = region(L.M, K * d);
  s.degrees_of_freedom = region(L.R0 + 4 * K, K);
  s.covariances = region(L.Q, K * dd);
  s.precision_chol = region(L.Q + K * dd, K * dd);
  s.weights = region(L.R0 + 10 * K, K);
  s.log_prob_const.resize(sz(K));
  for (std::int64_t k = 0; k < K; ++k) {
    const std::int64_t e = L.R0 + 8 * K + k;
    // Uses the same rounding to float32 as step 8, so the returned constants equal those used for
    // scoring.
    s.log_prob_const[sz(k)] = x_linear::ff_to_f32({buffer[sz(2 * e)], buffer[sz(2 * e + 1)]});
  }
  s.mean_prior = region(10, d);
  s.covariance_prior = region(10 + d, dd);
  return s;
}

std::int64_t at(std::int64_t i, const std::vector<std::int64_t>& keys, const std::vector<std::int64_t>& values) {
  for (std::size_t j = 0; j < keys.size(); ++j)
    if (keys[j] == i) return values[j];
  return i;
}

// Overwrites an existing key instead of appending a second one, which lets at stop at the first
// match.
void put(std::int64_t i, std::int64_t v, std::vector<std::int64_t>& keys, std::vector<std::int64_t>& values) {
  for (std::size_t j = 0; j < keys.size(); ++j) {
    if (keys[j] == i) {
      values[j] = v;
      return;
    }
  }
  keys.push_back(i);
  values.push_back(v);
}

// Keeps only the touched positions of the virtual array 0 .. n−1, so memory grows with K and not
// with n. With n = 5, K = 2 and draws 7 and 5: i = 0 gives j = 2, takes 2 and leaves 0 at position
// 2; i = 1 gives j = 1 + 5 % 4 = 2 and takes that 0, so the result is {2, 0}.
std::vector<std::int64_t> _distinct_rows(SplitMix64& g, std::int64_t n, std::int64_t K) {
  std::vector<std::int64_t> keys, values, out;
  for (std::int64_t i = 0; i < K; ++i) {
    const std::int64_t t = at(i, keys, values);
    const std::uint64_t u = g.next();
    // n == i is reached only when K > n; the test then avoids a modulo by zero.
    const std::int64_t j = n == i ? i : i + static_cast<std::int64_t>(u % static_cast<std::uint64_t>(n - i));
    const std::int64_t w = at(j, keys, values);
    // t and w were both read before either write, so the swap is complete; with j == i both writes
    // store the same value.
    put(i, w, keys, values);
    put(j, t, keys, values);
    out.push_back(w);
  }
  return out;
}

namespace {

// The fit's slots and the step call with pointers fetched right before it.
struct Fit {
  HostOps& ops;
  std::int64_t n, d, K, flags;
  std::int64_t state, best, data, resp, logr, row, count, first, second, mean, factor, constant, fold;

  void step(std::int64_t op, std::int64_t p0, std::int64_t p1, std::int64_t p2, std::int64_t p3,
            std::int64_t arg = 0) {
    bgmm_host_step(op, ops._fp(p0), ops._fp(p1), ops._fp(p2), ops._fp(p3), K, d, flags, arg);
  }
  // Reads the header; refuses an ill-defined covariance; returns the converged flag.
  bool header_check() {
    const std::vector<float> h = ops.get(state, 20);
    const float ill = h[bgmm_device::kIllDefinedPos], conv = h[bgmm_device::kConvergedPos];
    // NaN differs from itself, so a NaN flag counts as set here and in the converged test.
    if (ill != 0.0f || ill != ill) throw Refusal(kIllDefined);
    return conv != 0.0f || conv != conv;
  }
  // Log responsibilities of the exported model into logr, normalisers into row.
  void log_resp() {
    // gauss_q leaves squared distances in logr and resp turns them into log responsibilities in
    // place. Both read the slots step 8 exports, so step 8 must follow any parameter change before
    // this call.
    ops.gauss_q(data, n, d, mean, factor, K, logr);
    ops.resp(logr, n, K, constant, row);
  }
};

// Expects a slot of zeros: the hard-assignment branches write only the ones.
void initial_resp(HostOps& ops, std::int64_t slot, const std::vector<float>& x, std::int64_t n, std::int64_t d,
                  std::int64_t K, std::int64_t init, SplitMix64& g) {
  float* r = nullptr;
  if (init == 1) {
    ops.rand_resp(slot, n, K, g.state);
    // rand_resp gets the state by value and leaves g alone. Adding n · K increments, modulo 2^64,
    // puts g where n · K single draws would, so the next restart does not reuse them.
    g.state += static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(K) * core::kSplitMix64Gamma;
    return;
  }
  if (init == 2 || init == 3) {
    const std::vector<std::int64_t> idx =
        init == 2 ? common::greedy_kmeans_pp_indices(ops, x, n, d, K, g, {}) : _distinct_rows(g, n, K);
    r = ops._fp(slot);
    // Only K rows receive a 1, so each component starts from a single row. With K = 2 and idx =
    // {4, 1}, the ones land at r[8] and r[3].
    for (std::int64_t k = 0; k < K; ++k) r[static_cast<std::int32_t>(idx[sz(k)]) * K + k] = 1.0f;
    return;
  }
  // The shift clears the top bit, so the seed also fits a signed 64-bit integer.
  const std::uint64_t seed = g.next() >> 1;
  std::vector<float> centres;
  std::vector<std::int32_t> labels;
  ops.kmeans(x, n, d, K, 300, 1e-4, seed, 1, 0, centres, labels, {});
  r = ops._fp(slot);
  for (std::int64_t i = 0; i < n; ++i) r[i * K + labels[sz(i)]] = 1.0f;
}

}  // namespace

BgmmFitResult bgmm_fit(HostOps& ops, const std::vector<float>& x, std::int64_t n, std::int64_t d,
                       const BgmmPriors& priors, float reg_covar, double tol, std::int64_t max_iter,
                       std::int64_t n_init, std::int64_t init, std::uint64_t seed, BgmmState& state, bool warm,
                       double previous_bound, const std::vector<double>& weights_init,
                       const std::vector<double>& means_init, const std::vector<double>& precisions_init) {
  const std::int64_t K = priors.n_components;
  if (K < 1 || K > n) {
    throw Refusal("Expected n_samples >= n_components but got n_components = " + std::to_string(K) +
                  ", n_samples = " + std::to_string(n));
  }
  // A fit without a restart would return an all-zero model as a success.
  if (!warm && n_init < 1) {
    throw Refusal("x_cluster entry 8: n_init must be >= 1 without a warm state, got " + std::to_string(n_init));
  }
  const auto L = bgmm_layout(K, d);
  const std::int64_t dd = d * d;
  std::vector<float> buf(sz(2 * L.T), 0.0f);
  const std::vector<float> head = _scalars(priors, reg_covar, tol, n, warm ? previous_bound : 0.0, warm);
  std::copy(head.begin(), head.end(), buf.begin());
  if (!priors.mean_prior.empty() && d > 0)
    for (std::int64_t j = 0; j < d; ++j) _put(buf, 10 + j, priors.mean_prior[sz(j)]);
  if (!priors.covariance_prior.empty() && dd > 0)
    for (std::int64_t j = 0; j < dd; ++j) _put(buf, 10 + d + j, priors.covariance_prior[sz(j)]);
  // The vectors must have the sizes of the same K and d. Weights and log_prob_const are not
  // loaded, because steps 11 and 7 compute them again from the other fields.
  if (warm) {
    for (std::int64_t k = 0; k < K; ++k) {
      _put(buf, L.R0 + k, state.counts[sz(k)]);
      _put(buf, L.R0 + K + k, state.weight_conc_a[sz(k)]);
      if (k < static_cast<std::int64_t>(state.weight_conc_b.size())) _put(buf, L.R0 + 2 * K + k, state.weight_conc_b[sz(k)]);
      _put(buf, L.R0 + 3 * K + k, state.mean_precision[sz(k)]);
      _put(buf, L.R0 + 4 * K + k, state.degrees_of_freedom[sz(k)]);
    }
    for (std::int64_t j = 0; j < K * d; ++j) _put(buf, L.M + j, state.means[sz(j)]);
    for (std::int64_t j = 0; j < K * dd; ++j) _put(buf, L.Q + j, state.covariances[sz(j)]);
    for (std::int64_t j = 0; j < K * dd; ++j) _put(buf, L.Q + K * dd + j, state.precision_chol[sz(j)]);
  }
  // Initial values, expected as K, K · d and K · d · d numbers, get regions of their own that the
  // steps only read, so they are still intact for each later restart.
  for (std::size_t j = 0; j < weights_init.size(); ++j) _put(buf, L.R0 + 11 * K + static_cast<std::int64_t>(j), weights_init[j]);
  for (std::size_t j = 0; j < means_init.size(); ++j) _put(buf, L.M + K * d + static_cast<std::int64_t>(j), means_init[j]);
  for (std::size_t j = 0; j < precisions_init.size(); ++j)
    _put(buf, L.Q + 3 * K * dd + static_cast<std::int64_t>(j), precisions_init[j]);

  // The steps tell only 0, 1, 2 and "any other code" (spherical) apart; folding the other
  // codes into 3 keeps 4 · code from overflowing for huge or very negative codes.
  const std::int64_t ct = priors.covariance_type;
  const std::int64_t type_code = ct >= 0 && ct <= 3 ? ct : 3;
  // Bit 0 is stick breaking, bit 1 variational, and the type starts at bit 2: both set with a
  // diagonal covariance gives 1 + 2 + 8 = 11, and 11 >> 2 returns 2.
  const std::int64_t flags = (priors.stick_breaking ? 1 : 0) + 2 * (priors.variational ? 1 : 0) + 4 * type_code;
  Fit f{ops, n, d, K, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  f.state = ops.put(std::move(buf));
  f.best = ops.zeros(2 * L.T);
  f.data = ops.put(x);
  f.resp = ops.zeros(n * K);
  f.logr = ops.zeros(n * K);
  f.row = ops.zeros(n);
  f.count = ops.zeros(K);
  f.first = ops.zeros(K * d);
  f.second = ops.zeros(K * dd);
  f.mean = ops.zeros(K * d);
  f.factor = ops.zeros(K * dd);
  f.constant = ops.zeros(K);
  f.fold = ops.zeros(2);

  const bool has_mean = !priors.mean_prior.empty(), has_cov = !priors.covariance_prior.empty();
  if (!has_mean || !has_cov) {
    // With unit weights and one component, the moments are those of the whole data; the zero
    // regulariser keeps reg_covar out of the prior.
    const std::int64_t ones = ops.put(std::vector<float>(sz(n), 1.0f));
    const std::int64_t c1 = ops.zeros(1), m1 = ops.zeros(d), s1 = ops.zeros(dd);
    ops.moments(ones, f.data, n, d, 1, 0.0f, c1, m1, s1);
    f.step(0, f.state, m1, s1, f.state, (has_mean ? 1 : 0) + 2 * (has_cov ? 1 : 0) + 4 * (priors.covariance_type == 3 ? 1 : 0));
  }

  const std::int64_t restarts = warm ? 1 : n_init;
  SplitMix64 g{seed};
  bool have = false, best_conv = false;
  double best = 0.0;
  std::int64_t best_iter = 0;
  const std::int64_t w_m = (weights_init.empty() ? 0 : 1) + 2 * (means_init.empty() ? 0 : 1);
  for (std::int64_t rs = 0; rs < restarts; ++rs) {
    if (!warm) {
      const std::int64_t init_r = ops.zeros(n * K);
      initial_resp(ops, init_r, x, n, d, K, init, g);
      // Clears the flags and the bound of the previous restart; otherwise step 9 would compare
      // this restart's first bound with the last one's.
      ops.set(f.state, _scalars(priors, reg_covar, tol, n, 0.0, false));
      ops.moments(init_r, f.data, n, d, K, reg_covar, f.count, f.first, f.second);
      ops.shrink(init_r);
      // Step 2 divides by the mean precisions and degrees of freedom that step 1 writes, and step
      // 3 factors the covariances of step 2.
      f.step(1, f.state, f.count, f.state, f.state);
      f.step(2, f.state, f.first, f.second, f.state);
      f.step(3, f.state, f.state, f.state, f.state);
      // Must come after steps 1 and 2, which write the same entries and would overwrite the given
      // values.
      if (w_m != 0) f.step(5, f.state, f.state, f.state, f.state, w_m);
      if (!precisions_init.empty()) {
        // Given precisions are factored, inverted into the covariance block by step 4, and then
        // factored again like an estimated covariance.
        f.step(3, f.state, f.state, f.state, f.state, 1);
        f.step(4, f.state, f.state, f.state, f.state);
        f.step(3, f.state, f.state, f.state, f.state);
      }
    }
    // Step 7 reads the digamma and log-gamma terms of step 6, and step 8 exports the result for
    // the first log_resp. A warm start joins here.
    f.step(6, f.state, f.state, f.state, f.state);
    f.step(7, f.state, f.state, f.state, f.state);
    f.step(8, f.state, f.mean, f.factor, f.constant);
    std::int64_t iters = 0;
    bool conv = false;
    for (std::int64_t t = 1; t <= max_iter; ++t) {
      f.log_resp();
      ops.exp(f.logr, n * K, f.resp);
      ops.moments(f.resp, f.data, n, d, K, reg_covar, f.count, f.first, f.second);
      f.step(1, f.state, f.count, f.state, f.state);
      f.step(2, f.state, f.first, f.second, f.state);
      f.step(3, f.state, f.state, f.state, f.state);
      f.step(6, f.state, f.state, f.state, f.state);
      f.step(7, f.state, f.state, f.state, f.state);
      f.step(8, f.state, f.mean, f.factor, f.constant);
      // In plain mode the row normalisers belong to the parameters before this iteration's update.
      // The variational bound combines these responsibilities with the terms step 7 has just
      // renewed, so step 9 has to come last.
      const x_linear::FF s = priors.variational
                                 ? post_bodies::ff_fold_host(2, ops._fp(f.resp), ops._fp(f.logr), nullptr, n * K)
                                 : post_bodies::ff_fold_host(0, ops._fp(f.row), nullptr, nullptr, n);
      ops.set(f.fold, {s.hi, s.lo});
      f.step(9, f.state, f.fold, f.state, f.state);
      iters = t;
      if (f.header_check()) {
        conv = true;
        break;
      }
    }
    // With max_iter below 1 the loop does not run, and this is the only check of the starting
    // factors.
    f.header_check();
    const double b = _ff64(ops.get(f.state, 20), 5);
    // The first restart is always stored, so step 11 has a model to work on; a later one must be
    // strictly higher, so a tie keeps the earlier.
    if (!have || b > best) {
      best = b;
      best_iter = iters;
      best_conv = conv;
      f.step(10, f.state, f.best, f.state, f.state);
    }
    have = true;
  }
  f.step(11, f.best, f.best, f.best, f.best);
  // The exported slots still hold the last restart's model. Exporting the best one again makes the
  // labels agree with the returned state.
  f.step(8, f.best, f.mean, f.factor, f.constant);
  f.log_resp();
  const std::int64_t labels = ops.zeros_i(n);
  ops.argmax_rows(f.logr, n, K, labels);
  BgmmFitResult out;
  std::vector<float> values;
  ops.get_if(labels, n, f.best, 2 * L.T, out.labels, values);
  // Assigned only after the last header check, so a refusal leaves the caller's state as it was.
  state = _state_of(values, K, d, priors.variational);
  out.lower_bound = best;
  out.n_iter = best_iter;
  out.converged = best_conv;
  return out;
}

}  // namespace deruzo::x_cluster::bgmm
