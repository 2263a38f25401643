/*
 * Fits a full-covariance Gaussian mixture by expectation-maximisation on the host and scores rows
 * against given parameters. gmmh_fit validates its input, takes logs of the starting
 * responsibilities and runs one M step and one factorisation before its loop. Each iteration then
 * passes the E step's log responsibilities to the M step, whose means and factors the next E step
 * reads. Bad arguments throw Refusal, while spans shorter than their shape abort through need.
 */
#include "mixture/host/gmm_host_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "cluster/host/host_gemm_cells.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/philox.hpp"
#include "mixture/chol_order.hpp"
#include "mixture/host/gmm_rows.hpp"
#include "mixture/host/moments_gemm.hpp"
#include "mixture/meanll_order.hpp"
#include "mixture/nk_order.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mixture::host {
namespace {

namespace nm = checks::numerics;

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }
std::string dec(std::int64_t v) { return std::to_string(v); }

constexpr float kLn2Pi = 1.8378770f;
constexpr float kInf = std::numeric_limits<float>::infinity();
// A d of exactly 256 still goes through gmm_chol_order; larger ones use the general factorisation
// and a triangular solve.
constexpr std::int64_t kOrderedCholMax = 256;

// Callers pass the last index they will touch, so one check covers the unchecked loops that
// follow. With n = 3, d = 2 and five floats, the message names index 5 and the range 0 to 4.
void need(bool ok, std::size_t index, std::size_t size) {
  if (!ok) {
    DERUZO_ABORT("index " + std::to_string(index) + " is out of bounds, valid range is 0 to " +
                 std::to_string(static_cast<std::int64_t>(size) - 1));
  }
}

// The largest of a row by strict comparison from column 0 (a NaN after it never wins).
std::int64_t row_argmax(const float* v, std::int64_t k) {
  // Ties keep the lowest column. A NaN in column 0 stays the winner, because no comparison with it
  // holds.
  std::int64_t best = 0;
  for (std::int64_t j = 1; j < k; ++j)
    if (v[j] > v[best]) best = j;
  return best;
}

}  // namespace

std::string gmmh_hex32(float x) { return "0x" + cholesky::host::chol_host_hex32_bits(x); }

void gmmh_validate_data(std::span<const float> x, std::int64_t n, std::int64_t d) {
  if (n < 1) throw Refusal("GaussianMixture: X must have at least one row, got " + dec(n));
  if (d < 1) throw Refusal("GaussianMixture: X must have at least one column, got " + dec(d));
  const std::int64_t len = static_cast<std::int64_t>(x.size());
  // The 128-bit product cannot wrap, so a huge n and d cannot match the length by accident.
  const __int128 need_len = static_cast<__int128>(n) * d;
  if (len != need_len) {
    throw Refusal("GaussianMixture: X holds " + dec(len) + " floats, " + dec(n) + " x " + dec(d) + " needs " +
                  fmt_i128(need_len));
  }
  // Reports the first non-finite value in row-major order: t = 7 with d = 3 is row 2, column 1.
  for (std::int64_t t = 0; t < len; ++t) {
    const float v = x[sz(t)];
    if (std::isfinite(v)) continue;
    const std::string at = "at row " + dec(t / d) + " column " + dec(t % d);
    if (std::isnan(v)) {
      throw Refusal("GaussianMixture: X contains NaN " + at + "; refused by name before any upload (DEVIATION 1738)");
    }
    throw Refusal("GaussianMixture: X contains an infinity " + at + " (" + gmmh_hex32(v) +
                  "); refused by name before any upload (DEVIATION 1738)");
  }
}

// Returns the one id that check_params accepts. Known but unavailable names and unknown names get
// different messages.
std::int64_t gmmh_covariance_type_from_name(const std::string& name) {
  if (name == "full") return 0;
  if (name == "tied" || name == "diag" || name == "spherical") {
    throw Refusal("GaussianMixture: covariance_type='" + name +
                  "' is NOT IMPLEMENTED. Only 'full' is implemented here; mixture/NOT_IMPLEMENTED.tsv carries it");
  }
  throw Refusal("GaussianMixture: covariance_type='" + name +
                "' is not one of scikit-learn's four ('full', 'tied', 'diag', 'spherical'). Only 'full' is "
                "implemented here");
}

// The ids returned here select the branch in start_responsibilities: 1 draws random rows, 0 runs
// k-means.
std::int64_t gmmh_init_params_from_name(const std::string& name) {
  if (name == "kmeans") return 0;
  if (name == "random") return 1;
  if (name == "k-means++" || name == "random_from_data") {
    throw Refusal("GaussianMixture: init_params='" + name +
                  "' is NOT IMPLEMENTED. 'kmeans' and 'random' are implemented here; mixture/NOT_IMPLEMENTED.tsv "
                  "carries it");
  }
  throw Refusal("GaussianMixture: init_params='" + name +
                "' is not one of scikit-learn's four ('kmeans', 'k-means++', 'random', 'random_from_data'). "
                "'kmeans' and 'random' are implemented here");
}

// Rebuilds the parameters from log responsibilities: exponentiates them, sums each component's
// column into nk, then lets moments_gemm fill means and covariances. by_n chooses the divisor of
// the weights. The first M step of a fit divides by the row count; those inside the loop divide by
// the sum of nk, which absorbs rounding in the responsibilities.
GmmHostMStep gmmh_m_step(std::span<const float> x, std::span<const float> log_resp, std::int64_t n, std::int64_t d,
                         std::int64_t k, float reg_covar, bool by_n) {
  need(static_cast<std::int64_t>(x.size()) >= n * d, sz(n * d - 1), x.size());
  need(static_cast<std::int64_t>(log_resp.size()) >= n * k, sz(n * k - 1), log_resp.size());
  GmmHostMStep r;
  std::vector<float> resp(sz(n * k));
  gmm_for_items(n * k, 4096, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) resp[sz(t)] = flush(nm::portable_expf(flush(log_resp[sz(t)])));
  });
  std::vector<float> nk(sz(k));
  gmm_for_items(k, 1, [&](std::int64_t j0, std::int64_t j1) {
    for (std::int64_t j = j0; j < j1; ++j) nk_levels_cell(resp.data(), n, k, nk.data(), j);
  });
  float t = 0.0f;
  if (by_n) {
    t = static_cast<float>(n);
  } else {
    // Added serially in component order, because rounded and flushed additions give other bits in
    // another order.
    for (std::int64_t j = 0; j < k; ++j) t = flush(t + flush(nk[sz(j)]));
  }
  t = flush(t);
  r.weights.resize(sz(k));
  r.log_weights.resize(sz(k));
  for (std::int64_t j = 0; j < k; ++j) {
    // With nk = {3, 1} and t = 4 the weights are 0.75 and 0.25. The logs are kept because the next
    // E step reads them instead of the weights.
    r.weights[sz(j)] = flush(flush(nk[sz(j)]) / t);
    r.log_weights[sz(j)] = flush(nm::portable_logf(r.weights[sz(j)]));
  }
  r.means.resize(sz(k * d));
  r.covariances.resize(sz(k * d * d));
  moments_gemm(resp, x, n, d, k, nk, reg_covar, r.means, r.covariances);
  return r;
}

// Turns each covariance into the upper triangular (L⁻¹)ᵀ and the log-determinant of that factor.
// It stops at the first component that fails and returns its index with a non-zero info; that
// component and the later ones still hold zeros, so callers must test info before using the
// factors.
GmmHostPrecision gmmh_precision_cholesky(std::span<const float> covariances, std::int64_t d, std::int64_t k) {
  need(static_cast<std::int64_t>(covariances.size()) >= k * d * d, sz(k * d * d - 1), covariances.size());
  GmmHostPrecision r;
  r.precisions_chol.assign(sz(k * d * d), 0.0f);
  r.log_det_chol.assign(sz(k), 0.0f);
  const std::size_t dd = sz(d * d);
  for (std::int64_t j = 0; j < k; ++j) {
    const std::span<const float> cov = covariances.subspan(sz(j) * dd, dd);
    const std::span<float> prec = std::span<float>(r.precisions_chol).subspan(sz(j) * dd, dd);
    if (d <= kOrderedCholMax) {
      const CholOrderResult c = gmm_chol_order(cov, d, prec);
      if (c.info != 0) return {c.info, j, std::move(r.precisions_chol), std::move(r.log_det_chol)};
      r.log_det_chol[sz(j)] = c.log_det_chol;
      continue;
    }
    const cholesky::host::CholHostFactor f = cholesky::host::chol_host_factor_lower(cov, d, 0.0f);
    if (f.info != 0) return {f.info, j, std::move(r.precisions_chol), std::move(r.log_det_chol)};
    // The factor -0.5 brings the value to the scale gmm_chol_order returns, minus the sum of log
    // L[i][i], so the E step can treat both paths alike.
    r.log_det_chol[sz(j)] = flush(-0.5f * f.logdet);
    std::vector<float> eye(dd, 0.0f);
    for (std::int64_t i = 0; i < d; ++i) eye[sz(i * d + i)] = 1.0f;
    const std::vector<float> z = cholesky::host::chol_host_trsm_lower(f.lower, std::move(eye), d, d);
    for (std::int64_t a = 0; a < d; ++a)
      for (std::int64_t b = 0; b < d; ++b) prec[sz(a * d + b)] = z[sz(b * d + a)];
  }
  return r;
}

// Computes each row's log density under every component. level sets how far it goes: 0 fills
// weighted_log_prob only, 1 adds the row norms, 2 the log responsibilities and 3 the mean
// log-likelihood. Distances are taken between x·U and μ·U, so each mean is multiplied by its
// factor only once, ahead of the row loop.
GmmHostEStep gmmh_e_step(std::span<const float> x, std::span<const float> means,
                         std::span<const float> precisions_chol, std::span<const float> log_det_chol,
                         std::span<const float> log_weights, std::int64_t n, std::int64_t d, std::int64_t k,
                         std::int64_t level) {
  need(static_cast<std::int64_t>(x.size()) >= n * d, sz(n * d - 1), x.size());
  need(static_cast<std::int64_t>(means.size()) >= k * d, sz(k * d - 1), means.size());
  need(static_cast<std::int64_t>(precisions_chol.size()) >= k * d * d, sz(k * d * d - 1), precisions_chol.size());
  need(static_cast<std::int64_t>(log_det_chol.size()) >= k, sz(k - 1), log_det_chol.size());
  need(static_cast<std::int64_t>(log_weights.size()) >= k, sz(k - 1), log_weights.size());
  GmmHostEStep r;
  // mu·U per component, in the product's leaf-and-fold order.
  std::vector<float> mu_u(sz(k * d));
  for (std::int64_t j = 0; j < k; ++j) {
    const std::vector<float> row = cluster::host::host_gemm_oracle(
        means.subspan(sz(j * d), sz(d)), precisions_chol.subspan(sz(j * d * d), sz(d * d)), 0, 1, d, d);
    std::copy(row.begin(), row.end(), mu_u.begin() + j * d);
  }
  const float c = flush(static_cast<float>(d) * kLn2Pi);
  r.weighted_log_prob.resize(sz(n * k));
  if (level >= 1) r.log_prob_norm.resize(sz(n));
  if (level >= 2) r.log_resp.resize(sz(n * k));
  // Every row on its own: its products with each factor, then its log-probabilities.
  const std::int64_t grain = std::max<std::int64_t>(16, 32768 / std::max<std::int64_t>(1, k * d * std::max<std::int64_t>(d, 1)));
  // The grain shrinks as the cost of a row, about k·d², grows: k = 2 and d = 4 give 32768 / 32 =
  // 1024, and beyond k·d² = 2048 it stays at 16.
  gmm_for_items(n, grain, [&](std::int64_t i0, std::int64_t i1) {
    const std::int64_t rows = i1 - i0;
    const std::span<const float> xs = x.subspan(sz(i0 * d), sz(rows * d));
    std::vector<float> sq(sz(rows * k));
    for (std::int64_t j = 0; j < k; ++j) {
      const std::vector<float> y =
          cluster::host::host_gemm_oracle(xs, precisions_chol.subspan(sz(j * d * d), sz(d * d)), 0, rows, d, d);
      const float* mu = mu_u.data() + j * d;
      for (std::int64_t i = 0; i < rows; ++i) {
        // Accumulates the squared Mahalanobis distance, the squared length of (x - μ)·U, over the
        // features in order.
        float acc = 0.0f;
        for (std::int64_t f = 0; f < d; ++f) {
          const float t = flush(flush(y[sz(i * d + f)]) - flush(mu[f]));
          acc = flush(std::fma(t, t, acc));
        }
        sq[sz(i * k + j)] = acc;
      }
    }
    for (std::int64_t i = 0; i < rows; ++i) {
      float* w = r.weighted_log_prob.data() + (i0 + i) * k;
      for (std::int64_t j = 0; j < k; ++j) {
        // This is -½(d ln 2π + distance) + log-determinant + log weight. For d = 1, unit
        // precision, distance 1 and weight 1 it gives -½(1.8378770 + 1), about -1.4189.
        w[j] = flush(flush(flush(-0.5f * flush(c + flush(sq[sz(i * k + j)]))) + flush(log_det_chol[sz(j)])) +
                     flush(log_weights[sz(j)]));
      }
      if (level < 1) continue;
      // The row maximum is taken out before exponentiating, so the largest term is exp(0) = 1 and
      // a row far from every component does not underflow to a zero sum. For w = {-1000, -1000}, m
      // = -1000 and s = 2, so norm is about -999.307.
      const float m = w[row_argmax(w, k)];
      float norm = -kInf;
      // When every component is at minus infinity, w[j] - m would be NaN, so norm keeps its
      // starting value.
      if (!(m == -kInf)) {
        float s = 0.0f;
        for (std::int64_t j = 0; j < k; ++j) s = flush(s + flush(nm::portable_expf(flush(w[j] - m))));
        norm = flush(m + nm::portable_logf(s));
      }
      r.log_prob_norm[sz(i0 + i)] = norm;
      if (level < 2) continue;
      float* lr = r.log_resp.data() + (i0 + i) * k;
      // Subtracting the norm normalises the row in log space: two equal components each get about
      // -0.693, which is ln 0.5.
      for (std::int64_t j = 0; j < k; ++j) lr[j] = flush(flush(w[j]) - flush(norm));
    }
  });
  // Needs the norms of all rows, so it comes after the row loop.
  if (level >= 3) r.mean_log_likelihood = gmm_meanll_host(r.log_prob_norm, n);
  return r;
}

// Scoring starts from plain weights, so their logs are taken here first. The data gets the same
// validation as in a fit; the remaining spans are checked inside gmmh_e_step.
GmmHostEStep _score_e_step(std::span<const float> weights, std::span<const float> means,
                           std::span<const float> precisions_chol, std::span<const float> log_det_chol, std::int64_t k,
                           std::int64_t d, std::span<const float> x, std::int64_t n, std::int64_t level) {
  gmmh_validate_data(x, n, d);
  need(static_cast<std::int64_t>(weights.size()) >= k, sz(k - 1), weights.size());
  std::vector<float> log_weights(sz(k));
  for (std::int64_t j = 0; j < k; ++j) log_weights[sz(j)] = nm::portable_logf(weights[sz(j)]);
  return gmmh_e_step(x, means, precisions_chol, log_det_chol, log_weights, n, d, k, level);
}

// Level 1 stops after the row norms, so no responsibilities are allocated or computed.
std::vector<float> gmmh_score_samples(std::span<const float> weights, std::span<const float> means,
                                      std::span<const float> precisions_chol, std::span<const float> log_det_chol,
                                      std::int64_t k, std::int64_t d, std::span<const float> x, std::int64_t n) {
  return _score_e_step(weights, means, precisions_chol, log_det_chol, k, d, x, n, 1).log_prob_norm;
}

// Iteration 0 stands for the M step that gmmh_fit runs before its loop; loop iterations count from
// 1.
std::string _collapse_message(std::int64_t iteration, std::int64_t info, std::int64_t component, float reg_covar) {
  const std::string place = iteration <= 0 ? std::string("initialization") : "EM iteration " + dec(iteration);
  return "GaussianMixture: fitting the mixture model failed because some components have ill-defined empirical "
         "covariance (for instance caused by singleton or collapsed samples). Try to decrease the number of "
         "components, increase reg_covar, or scale the input data. FAILED AT " +
         place + ", COMPONENT " + dec(component) + ", LAPACK info=" + dec(info) + ". reg_covar was " +
         gmmh_hex32(reg_covar) + ". THE COMPONENT IS NOT RESET AND THE FIT IS NOT CONTINUED (DEVIATION 1723)";
}

namespace {

// The first failing check decides the message, so changing the order changes what a caller with
// several bad values sees. It expects n to have passed gmmh_validate_data.
void check_params(std::int64_t n, const GmmHostParams& p) {
  const std::int64_t k = p.n_components;
  if (p.covariance_type != 0) {
    throw Refusal("GaussianMixture: only covariance_type='full' is implemented (got type id " + dec(p.covariance_type) +
                  ")");
  }
  // The unsigned cast lets one comparison refuse negative ids too: -1 becomes 2^64 - 1.
  if (static_cast<std::uint64_t>(p.init_params) > 1) {
    throw Refusal("GaussianMixture: init_params id " + dec(p.init_params) +
                  " is not implemented; only 'kmeans' and 'random' are");
  }
  if (k < 1) throw Refusal("GaussianMixture: n_components must be at least 1, got " + dec(k));
  if (k > n) {
    throw Refusal("GaussianMixture: n_components=" + dec(k) + " exceeds n_samples=" + dec(n) +
                  ". Every component would need at least one point to have a covariance at all, so the fit is "
                  "guaranteed to collapse (DEVIATION 1723)");
  }
  if (p.max_iter < 0) throw Refusal("GaussianMixture: max_iter must be at least 0, got " + dec(p.max_iter));
  // NaN needs its own test, since tol < 0 is false for it. A finite tol also matters to the
  // stopping test in gmmh_fit.
  if (std::isnan(p.tol)) throw Refusal("GaussianMixture: tol is NaN; refused by name");
  if (p.tol < 0.0f) throw Refusal("GaussianMixture: tol must be non-negative, got " + gmmh_hex32(p.tol));
  if (std::isnan(p.reg_covar)) throw Refusal("GaussianMixture: reg_covar is NaN; refused by name");
  if (p.reg_covar < 0.0f) {
    throw Refusal("GaussianMixture: reg_covar must be non-negative, got " + gmmh_hex32(p.reg_covar));
  }
  if (p.reg_covar == kInf) throw Refusal("GaussianMixture: reg_covar is +inf; refused by name");
  if (p.tol == kInf) throw Refusal("GaussianMixture: tol is +inf; refused by name");
}

// Initial responsibilities, n × k.
std::vector<float> start_responsibilities(std::span<const float> x, std::int64_t n, std::int64_t d,
                                          const GmmHostParams& p) {
  const std::int64_t k = p.n_components;
  std::vector<float> r(sz(n * k), 0.0f);
  // Each draw depends only on its row, its component and the seed, not on loop order. Rows are
  // then divided by their sum: draws 0.2 and 0.6 become 0.25 and 0.75.
  if (p.init_params == 1) {
    const auto seed = static_cast<std::uint64_t>(p.random_state);
    std::vector<float> u(sz(k));
    for (std::int64_t i = 0; i < n; ++i) {
      const auto iu = static_cast<std::uint64_t>(i);
      float s = 0.0f;
      for (std::int64_t j = 0; j < k; ++j) {
        const core::PhiloxWords w = core::philox4x32_10(
            {static_cast<std::uint32_t>(iu), static_cast<std::uint32_t>(iu >> 32), static_cast<std::uint32_t>(j), 0u},
            static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32));
        u[sz(j)] = static_cast<float>(w[0] >> 8) * 0x1p-24f;
        s = flush(s + u[sz(j)]);
      }
      // Draws can be exactly zero, so a whole row can be, most easily with k = 1; dividing by that
      // sum would give NaN.
      if (!(s > 0.0f)) {
        throw Refusal("GaussianMixture: init_params='random' produced a row of responsibilities summing to " +
                      gmmh_hex32(s) + " at row " + dec(i) + ", which has no normalizer; refused by name");
      }
      for (std::int64_t j = 0; j < k; ++j) r[sz(i * k + j)] = flush(u[sz(j)] / s);
    }
    return r;
  }
  std::vector<float> centroids(sz(k * d), 0.0f);
  std::vector<std::uint32_t> labels(sz(n), 0u);
  const cluster::host::KMeansParams kp{.max_iter = 300,
                                       .tol = 1e-4,
                                       .seed = static_cast<std::uint64_t>(p.random_state),
                                       .n_init = 1,
                                       .init = cluster::host::INIT_KMEANS_PLUS_PLUS,
                                       .metric = cluster::host::L2Expanded,
                                       .oversampling_factor = 0.0};
  cluster::host::host_kmeans_fit(x, n, d, k, centroids, labels, {}, 0, kp);
  // Turns the k-means labels into hard assignments: with k = 3, label 1 gives the row {0, 1, 0}.
  // The centroids are not used further.
  for (std::int64_t i = 0; i < n; ++i) r[sz(i * k + labels[sz(i)])] = 1.0f;
  return r;
}

}  // namespace

// Alternates E and M steps until the mean log-likelihood settles or max_iter is reached. The
// returned parameters come from the last M step, while lower_bound was measured by the E step
// before it and so belongs to the preceding parameters. With max_iter = 0 the model holds the
// initial M step's parameters and a lower_bound of minus infinity.
GmmHostModel gmmh_fit(std::span<const float> x, std::int64_t n, std::int64_t d, const GmmHostParams& params) {
  gmmh_validate_data(x, n, d);
  check_params(n, params);
  const std::int64_t k = params.n_components;
  const std::vector<float> resp = start_responsibilities(x, n, d, params);
  std::vector<float> log_resp(resp.size());
  // Hard zeros, which the k-means start produces for k > 1, are mapped to minus infinity
  // explicitly instead of going through portable_logf.
  for (std::size_t t = 0; t < resp.size(); ++t)
    log_resp[t] = resp[t] == 0.0f ? -kInf : flush(nm::portable_logf(flush(resp[t])));
  GmmHostMStep m = gmmh_m_step(x, log_resp, n, d, k, params.reg_covar, true);
  GmmHostPrecision pc = gmmh_precision_cholesky(m.covariances, d, k);
  if (pc.info != 0) throw Refusal(_collapse_message(0, pc.info, pc.component, params.reg_covar));
  GmmHostModel model;
  model.n_components = k;
  model.n_features = d;
  model.lower_bound = -kInf;
  float prev = -kInf;
  for (std::int64_t it = 1; it <= params.max_iter; ++it) {
    // Level 3 is required: the M step needs log_resp and the stopping test needs the mean.
    GmmHostEStep e = gmmh_e_step(x, m.means, pc.precisions_chol, pc.log_det_chol, m.log_weights, n, d, k, 3);
    const float cur = e.mean_log_likelihood;
    m = gmmh_m_step(x, e.log_resp, n, d, k, params.reg_covar, false);
    pc = gmmh_precision_cholesky(m.covariances, d, k);
    // A failed factorisation ends the fit by throwing, so no partial model is returned.
    if (pc.info != 0) throw Refusal(_collapse_message(it, pc.info, pc.component, params.reg_covar));
    model.lower_bound = cur;
    model.n_iter = it;
    const float change = flush(cur - prev);
    // The first iteration has no earlier value to compare with, so the change counts as infinite
    // and a finite tol cannot stop the loop there.
    const float a = prev <= -kInf ? kInf : std::fabs(change);
    // The comparison is strict: tol = 0 runs all max_iter iterations, and a NaN change does not
    // count as convergence. With tol = 0.001, going from -2.5 to -2.4995 stops the loop.
    if (params.tol > a) {
      model.converged = true;
      break;
    }
    prev = cur;
  }
  model.weights = std::move(m.weights);
  model.means = std::move(m.means);
  model.covariances = std::move(m.covariances);
  model.precisions_chol = std::move(pc.precisions_chol);
  model.log_det_chol = std::move(pc.log_det_chol);
  return model;
}

}  // namespace deruzo::mixture::host
