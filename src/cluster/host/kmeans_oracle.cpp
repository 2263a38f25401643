/*
 * Runs a complete k-means fit on the host: it checks the request, plans the fixed-point scales,
 * runs the restarts and keeps the centroids of the lowest inertia. Each restart fills the current
 * centroids from the chosen initialisation, then alternates assignment and update until the shift
 * falls below the tolerance or the iterations run out. The work buffers, the random stream and the
 * caller's labels are shared by the restarts, so each one overwrites the labels of the one before.
 * The scalable initialisation calls the same driver again on its small candidate pool, in the form
 * that accepts only given centroids.
 */
#include "cluster/host/kmeans_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>

#include "checks/fixed_point.hpp"
#include "cluster/host/kmeans_internal.hpp"
#include "common/refusal.hpp"
#include "core/large_floats.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::cluster::host {

void host_validate_params(std::int64_t metric, std::int64_t n_clusters, double tol, double oversampling_factor) {
  // The unsigned cast folds both bounds into one test: -1 becomes a huge value and is refused like
  // 2.
  if (static_cast<std::uint64_t>(metric) > 1) {
    throw Refusal(
        "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=" +
        std::to_string(metric));
  }
  if (n_clusters <= 0) throw Refusal("invalid parameter (n_clusters<=0)");
  if (tol <= 0.0) throw Refusal("invalid parameter (tol<=0)");
  if (oversampling_factor < 0.0) throw Refusal("invalid parameter (oversampling_factor<0)");
}

// Checks the shape only, ahead of any size product or allocation in host_kmeans_fit; the numeric
// parameters are checked later, in host_fit_main.
void host_kmeans_validate(std::int64_t n_samples, std::int64_t n_features, std::int64_t n_clusters,
                          std::int64_t n_weights) {
  if (n_samples < 1 || n_features < 1 || n_clusters < 1) {
    throw Refusal("kmeans_fit needs n_samples, n_features and n_clusters >= 1: got " + std::to_string(n_samples) +
                  ", " + std::to_string(n_features) + ", " + std::to_string(n_clusters));
  }
  if (n_weights != 0 && n_weights != n_samples) {
    throw Refusal("kmeans_fit needs n_weights == 0 (unit weights) or == n_samples: got " +
                  std::to_string(n_weights) + " for " + std::to_string(n_samples) + " samples");
  }
  if (n_clusters > n_samples) {
    throw Refusal("kmeans_fit cannot form more clusters than samples: " + std::to_string(n_clusters) + " > " +
                  std::to_string(n_samples));
  }
}

// The entry name goes into the message so that several entry points can share the check. Unlike
// host_kmeans_validate, it lets k > n through.
void host_kmeans_check_sizes(const char* entry, std::int64_t n, std::int64_t d, std::int64_t k) {
  if (n < 1 || d < 1 || k < 1) {
    throw Refusal(std::string(entry) + " needs n_samples, n_features and n_clusters >= 1: got " + std::to_string(n) +
                  ", " + std::to_string(d) + ", " + std::to_string(k));
  }
}

// ---- restart driver -----------------------------------------------------------------------

namespace {

// Buffers allocated once per fit and reused by its restarts. The two centroid arrays trade places
// after an update, so their contents, not their names, tell which is newer.
struct Work {
  std::vector<float> current;
  std::vector<float> next;
  std::vector<float> min_dist;
  std::vector<std::int32_t> sums;
  std::vector<std::int32_t> weight_sums;
  // Filled during the assignment and turned into the two sum arrays by host_finish_sums, so the
  // two calls must stay paired within an iteration.
  SumParts parts;
};

struct RestartResult {
  float inertia;
  std::int64_t n_iter;
};

// Holds views and references into the locals and arguments of host_fit_main, so it must not
// outlive that call. Although it is passed as const, the label span is written through.
struct FitInputs {
  std::span<const float> x;
  std::int64_t n;
  std::int64_t d;
  std::span<const float> weights;
  std::int64_t k;
  std::span<const float> x_norm;
  std::span<std::uint32_t> labels;
  const AssignRows& rows;  // x laid out for the repeated assignments
  const KMeansParams& params;
  float feature_scale;
  float weight_scale;
};

// Lloyd iterations, final assignment and inertia of one restart from work.current.
RestartResult run_lloyd(const FitInputs& in, Work& w, KMeansHostTrace& trace, const std::string& restart_prefix) {
  const std::int64_t n = in.n, d = in.d, k = in.k;
  const bool take_sqrt = in.params.metric != 0;
  const std::int64_t max_iter = in.params.max_iter;
  const std::int64_t kd = k * d;
  // The value kept when the tolerance is never met: with max_iter = 300 such a run reports 301,
  // while one that stops in iteration 7 reports 7.
  std::int64_t n_iter = max_iter + 1;
  for (std::int64_t it = 1; it <= max_iter; ++it) {
    const std::string tag = restart_prefix + "iter" + _trace_pad2(it) + ".";
    // Recomputed in each iteration because the swap at the end of the last one changed the
    // centroids these norms belong to.
    const std::vector<float> cn = host_row_norms(w.current, k, d, false);
    // The assignment also gathers the rows' fixed-point terms; the sums, and a refusal of a
    // row without a label, come after the records as when the sums are a pass of their own.
    host_assign_sums(in.x, n, in.x_norm, w.current, k, cn, d, take_sqrt, in.labels, w.min_dist, in.rows,
                     in.weights, in.feature_scale, in.weight_scale, w.parts);
    trace = record_f32(trace, tag + "centroid_norm", cn);
    trace = record_u32(trace, tag + "labels", in.labels.first(sz(n)));
    trace = record_f32(trace, tag + "min_dist", w.min_dist);
    host_finish_sums(w.parts, in.labels, n, k, d, w.sums, w.weight_sums);
    host_update_centroids(w.current, w.sums, w.weight_sums, k, d, in.feature_scale, in.weight_scale, w.next);
    trace = record_i32(trace, tag + "sums_i32", w.sums);
    trace = record_i32(trace, tag + "weight_i32", w.weight_sums);
    trace = record_f32(trace, tag + "new_centroids", w.next);
    // With the sparse check the shift is computed only now and then: for max_iter = 10, in
    // iterations 4, 8 and 10. A run may therefore go on a little past the point where it first met
    // the tolerance. Tracing forces the test in each iteration so that each shift is recorded.
    const bool test =
        !in.params.sparse_shift_check || trace.enabled || it % 4 == 0 || it == max_iter;
    if (!test) {
      // The swap is needed on this path too: the next assignment reads w.current, and the settled
      // test after the loop relies on w.next holding the older centroids.
      w.current.swap(w.next);
      continue;
    }
    const float shift = host_sum_device(w.current, w.next, kd, 2);
    w.current.swap(w.next);
    if (trace.enabled) trace = record_f32(trace, tag + "shift", std::span<const float>(&shift, 1));
    // Strict, so a shift equal to tol goes on. A shift of 0 does stop the loop, since tol has been
    // checked to be positive.
    if (in.params.tol > static_cast<double>(shift)) {
      n_iter = it;
      break;
    }
  }
  // After an iteration w.next holds the centroids its assignment used. When the update
  // left them bit for bit as they were, the labels and distances already are those of the
  // final assignment.
  const bool settled = max_iter >= 1 && std::equal(w.current.begin(), w.current.end(), w.next.begin(),
                                                   [](float a, float b) {
                                                     return std::bit_cast<std::uint32_t>(a) ==
                                                            std::bit_cast<std::uint32_t>(b);
                                                   });
  // Otherwise the labels and distances still refer to the centroids before the last update, and
  // the inertia below would not match the centroids kept.
  if (!settled) {
    const std::vector<float> cn = host_row_norms(w.current, k, d, false);
    host_assign(in.x, n, in.x_norm, w.current, k, cn, d, take_sqrt, in.labels, w.min_dist, in.rows);
  }
  const float inertia = host_sum_device(w.min_dist, in.weights, n, 1);
  trace = record_u32(trace, restart_prefix + "final.labels", in.labels.first(sz(n)));
  trace = record_f32(trace, restart_prefix + "final.centroids", w.current);
  if (trace.enabled) trace = record_f32(trace, restart_prefix + "final.inertia", std::span<const float>(&inertia, 1));
  return {inertia, n_iter};
}

// Scalable k-means++ into `start` (k·d): oversampled candidate rounds, then the weighted
// re-fit of the pool when it holds more than k rows.
void scalable_start(const FitInputs& in, std::span<float> start, HostRngReplay& rng, KMeansHostTrace& trace,
                    const std::string& restart_prefix, std::int64_t init_max_iter) {
  const std::int64_t n = in.n, d = in.d, k = in.k;
  // Positions in the pool come from a running count in float. At 2^24 adding 1 rounds back to the
  // same value, so two selected rows could get the same position.
  if (n >= 16777216) {
    throw Refusal(
        "scalable k-means++ selection scan counts in Float32 and is exact only below 2^24 rows; got " +
        std::to_string(n));
  }
  const bool take_sqrt = in.params.metric != 0;
  // Marks the rows already in the pool, so no row joins twice.
  std::vector<std::uint8_t> selected(sz(n), 0);
  std::vector<float> pool;
  const std::int64_t first = rng.index(n);
  selected[sz(first)] = 1;
  pool.insert(pool.end(), in.x.begin() + first * d, in.x.begin() + (first + 1) * d);
  std::int64_t pool_rows = 1;

  std::vector<float> dist(sz(n));
  std::vector<std::uint32_t> labels(sz(n));
  // Refreshes labels and dist against the pool as it stands; pool_rows must agree with the pool's
  // length when it is called.
  auto assign_pool = [&] {
    const std::vector<float> pn = host_row_norms(pool, pool_rows, d, false);
    host_assign(in.x, n, in.x_norm, pool, pool_rows, pn, d, take_sqrt, labels, dist, in.rows);
  };
  assign_pool();
  float psi = host_sum_device(dist, dist, n, 0);
  std::int64_t rounds = 0;
  // A zero psi means that no row lies away from the first pick, so there is nothing to sample.
  // Otherwise the rounds are ceil(log psi) held to 0..8: psi = 100 gives 5, 0.5 gives 0 and 5000
  // gives 8 instead of 9.
  if (psi > 0.0f) {
    const double lam = std::ceil(host_init_log(static_cast<double>(psi)));
    rounds = lam >= 8.0 ? 8 : std::max<std::int64_t>(0, static_cast<std::int64_t>(lam));
  }
  // The expected number of rows joining per round is at most about this value, since the
  // probabilities below are shares of psi times ell: a factor of 2 with k = 8 aims at 16.
  const float ell = static_cast<float>(in.params.oversampling_factor * static_cast<double>(k));
  std::vector<float> flags(sz(n));
  for (std::int64_t round = 0; round < rounds; ++round) {
    // Brings in the rows that joined in the previous round; psi has to be recomputed from the same
    // distances, or the probabilities would not be shares of it.
    assign_pool();
    psi = host_sum_device(dist, dist, n, 0);
    const std::uint64_t z = rng.next();
    // When bit 31 is set the upper half becomes all ones; otherwise z is used unchanged. For
    // example, 0x1234567880000001 becomes 0xFFFFFFFF80000001.
    const std::uint64_t key = (z & 0x80000000ull) ? (z | 0xFFFFFFFF00000000ull) : z;
    for (std::int64_t i = 0; i < n; ++i) {
      // Only bits 40..63 of the mixed word are kept; the mix's last xor-shift leaves bits
      // 33 and up as they were.
      const std::uint64_t b = core::splitmix64_mix(key + static_cast<std::uint64_t>(i) * core::kSplitMix64Gamma);
      // 24 bits fit a float exactly, so ui lies in [0, 1) and never rounds up to 1.
      const float ui = static_cast<float>(b >> 40) * 0x1p-24f;
      // A row far from the pool can get p above 1 and then joins for certain. If psi has dropped
      // to 0, p is 0/0, the comparison with NaN is false and no row joins.
      const float p = (ell * dist[sz(i)]) / psi;
      flags[sz(i)] = selected[sz(i)] ? 0.0f : (ui < p ? 1.0f : 0.0f);
    }
    // The running count gives each flagged row its place: flags {0, 1, 0, 1} scan to {0, 1, 1, 2},
    // so rows 1 and 3 take positions 0 and 1, and the last entry is the number of joining rows.
    const std::vector<float> running = host_inclusive_scan(flags, n);
    const std::int64_t count = static_cast<std::int64_t>(running[sz(n - 1)]);
    // An empty round leaves the pool alone but has still used its draw.
    if (count < 1) continue;
    std::vector<std::int64_t> joined(sz(count), -1);
    for (std::int64_t i = 0; i < n; ++i) {
      if (flags[sz(i)] == 0.0f) continue;
      const std::int64_t pos = static_cast<std::int64_t>(running[sz(i)]) - 1;
      require(pos >= 0 && pos < count, "scalable k-means++: selection position out of range");
      joined[sz(pos)] = i;
      selected[sz(i)] = 1;
    }
    for (std::int64_t row : joined) {
      require(row >= 0, "scalable k-means++: selection hole");
      pool.insert(pool.end(), in.x.begin() + row * d, in.x.begin() + (row + 1) * d);
    }
    pool_rows += count;
  }

  if (pool_rows == k) {
    std::copy(pool.begin(), pool.end(), start.begin());
    return;
  }
  // Random rows fill the front and the pool follows them: with k = 8 and 5 pool rows, rows 0 to 2
  // are random and rows 3 to 7 come from the pool.
  if (pool_rows < k) {
    host_init_random(in.x, n, d, k - pool_rows, start, rng);
    std::copy(pool.begin(), pool.end(), start.begin() + (k - pool_rows) * d);
    return;
  }
  // Re-cluster the pool, each candidate weighted by the rows nearest to it.
  {
    // The last round may have added rows after its assignment, so the labels are made anew before
    // they are counted.
    const std::vector<float> pn = host_row_norms(pool, pool_rows, d, false);
    host_assign(in.x, n, in.x_norm, pool, pool_rows, pn, d, take_sqrt, labels, dist, in.rows);
  }
  std::vector<float> cand_weight(sz(pool_rows), 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t l = host_checked_label(labels, i, pool_rows);
    // Counts in float stay exact because n is below 2^24. A candidate that is nearest to no row
    // keeps weight 0.
    cand_weight[sz(l)] = cand_weight[sz(l)] + 1.0f;
  }
  const std::vector<float> pool_norm = host_row_norms(pool, pool_rows, d, false);
  host_kmeans_plus_plus(pool, pool_norm, pool_rows, d, k, take_sqrt, start, rng);
  // The largest weighted sum of absolute values in a single feature. No cluster's sum in that
  // feature can exceed it in magnitude, whatever the assignment, which makes it the bound for
  // choosing the feature scale.
  double top = 0.0;
  for (std::int64_t j = 0; j < d; ++j) {
    double acc = 0.0;
    for (std::int64_t a = 0; a < pool_rows; ++a) {
      acc = std::fma(std::fabs(static_cast<double>(pool[sz(a * d + j)])), static_cast<double>(cand_weight[sz(a)]),
                     acc);
    }
    if (acc > top) top = acc;
  }
  const float fs = scale_to_f32(checks::fixed_point::choose_scale(top, 0), "feature");
  // Each row added 1 to one candidate, so the candidate weights total n, the most one cluster can
  // collect.
  const float ws = scale_to_f32(checks::fixed_point::choose_scale(static_cast<double>(n), 0), "weight");
  std::vector<std::uint32_t> pool_labels(sz(pool_rows), 0);
  // An init_max_iter below 1 stands for 300 iterations. The centroids are given, so the re-fit
  // makes one restart and draws nothing from its seed.
  const KMeansParams refit{.max_iter = init_max_iter >= 1 ? init_max_iter : 300,
                           .tol = 0.0001,
                           .seed = 0,
                           .n_init = 1,
                           .init = INIT_ARRAY,
                           .metric = 0,
                           .oversampling_factor = 2.0,
                           .sparse_shift_check = in.params.sparse_shift_check};
  // The false form refuses all initialisations except given centroids, so this call cannot come
  // back here and the recursion is one level deep.
  FitMainResult r = host_fit_main<false>(pool, pool_rows, d, cand_weight, k,
                                         std::vector<float>(start.begin(), start.begin() + k * d), pool_labels,
                                         refit, fs, ws, trace, restart_prefix + "init.par.", 0);
  // The trace went in by value; taking back the returned one keeps the re-fit's records ahead of
  // those that follow.
  trace = std::move(r.trace);
  std::copy(r.centroids.begin(), r.centroids.begin() + k * d, start.begin());
}

}  // namespace

template <bool with_init>
FitMainResult host_fit_main(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                            std::span<const float> weights, std::int64_t n_clusters, std::vector<float> centroids,
                            std::span<std::uint32_t> labels, const KMeansParams& params, float feature_scale,
                            float weight_scale, KMeansHostTrace trace, const std::string& trace_prefix,
                            std::int64_t init_max_iter) {
  const std::int64_t n = n_samples, d = n_features, k = n_clusters;
  // Given centroids would lead each restart to the same result, so one is enough. An n_init of 0
  // or less runs none and returns the centroids as passed in.
  const std::int64_t restarts = params.init == INIT_ARRAY ? 1 : std::max<std::int64_t>(params.n_init, 0);
  host_validate_params(params.metric, k, params.tol, params.oversampling_factor);
  // Callers that plan their own scales may hand in a narrowed +inf; refuse it by name here too.
  scale_to_f32(static_cast<double>(feature_scale), "feature");
  scale_to_f32(static_cast<double>(weight_scale), "weight");
  require(n >= 0 && d >= 0 && static_cast<std::int64_t>(x.size()) >= n * d &&
              static_cast<std::int64_t>(weights.size()) >= n && static_cast<std::int64_t>(labels.size()) >= n &&
              static_cast<std::int64_t>(centroids.size()) >= k * d,
          "host_fit_main: list shorter than its shape");
  // Nested fits pass a prefix, so only the outermost one writes the header.
  if (trace.enabled && trace_prefix.empty()) {
    trace = header(trace, "kmeans n=" + std::to_string(n) + " d=" + std::to_string(d) + " k=" + std::to_string(k) +
                              " metric=" + std::to_string(params.metric) + " seed=" + std::to_string(params.seed) +
                              " n_init=" + std::to_string(params.n_init) +
                              " max_iter=" + std::to_string(params.max_iter));
  }
  // The row norms come with the rows' packed copy where one is made (the same pass).
  std::vector<float> x_norm(sz(std::max<std::int64_t>(n, 0)), 0.0f);
  const AssignRows rows = restarts > 0 ? host_prepare_rows(x, n, d, x_norm) : AssignRows{};
  // No packed copy was made, or there are no restarts, so the norms need a pass of their own. This
  // must come before FitInputs takes its view of x_norm, because the assignment replaces the
  // vector's storage.
  if (rows.empty()) x_norm = host_row_norms(x, n, d, false);
  trace = record_f32(trace, trace_prefix + "fit.x_norm", x_norm);

  Work w;
  w.current.assign(sz(k * d), 0.0f);
  w.next.assign(sz(k * d), 0.0f);
  w.min_dist = core::large_zeros(n);
  w.sums.assign(sz(k * d), 0);
  w.weight_sums.assign(sz(k), 0);
  const FitInputs in{x,      n, d, weights.first(sz(n)), k, x_norm, labels.first(sz(n)), rows, params,
                     feature_scale, weight_scale};
  // One stream serves all restarts: the start of a later restart depends on how many draws the
  // earlier ones used.
  HostRngReplay rng{params.seed};
  FitMainResult out;
  out.centroids = std::move(centroids);
  for (std::int64_t r = 0; r < restarts; ++r) {
    const std::string prefix = trace_prefix + "restart" + _trace_pad2(r) + ".";
    if (params.init == INIT_ARRAY) {
      std::copy_n(out.centroids.begin(), k * d, w.current.begin());
    } else if constexpr (!with_init) {
      throw Refusal("host_fit_main[with_init=False] takes INIT_ARRAY only");
    } else if (params.init == INIT_RANDOM) {
      host_init_random(x, n, d, k, w.current, rng);
    } else if (params.init == INIT_KMEANS_PLUS_PLUS && params.oversampling_factor != 0.0) {
      // An oversampling factor of exactly 0 selects the plain greedy k-means++ in the last branch
      // instead.
      scalable_start(in, w.current, rng, trace, prefix, init_max_iter);
    } else {
      host_kmeans_plus_plus(x, x_norm, n, d, k, params.metric != 0, w.current, rng);
    }
    trace = record_f32(trace, prefix + "init.centroids", w.current);
    const RestartResult rr = run_lloyd(in, w, trace, prefix);
    const double wide = static_cast<double>(rr.inertia);
    // Strict, so a tie keeps the earlier restart and a NaN inertia never wins.
    if (wide < out.best_inertia) {
      out.best_n_iter = rr.n_iter;
      if (k * d > 0) std::copy(w.current.begin(), w.current.end(), out.centroids.begin());
      out.best_inertia = wide;
    }
  }
  trace = record_f32(trace, trace_prefix + "fit.centroids", out.centroids);
  // These are the labels of the last restart, which need not be the one whose centroids were kept;
  // host_kmeans_fit makes them anew when there were several.
  trace = record_u32(trace, trace_prefix + "fit.labels", labels.first(sz(n)));
  out.trace = std::move(trace);
  return out;
}

template FitMainResult host_fit_main<true>(std::span<const float>, std::int64_t, std::int64_t,
                                           std::span<const float>, std::int64_t, std::vector<float>,
                                           std::span<std::uint32_t>, const KMeansParams&, float, float,
                                           KMeansHostTrace, const std::string&, std::int64_t);
template FitMainResult host_fit_main<false>(std::span<const float>, std::int64_t, std::int64_t,
                                            std::span<const float>, std::int64_t, std::vector<float>,
                                            std::span<std::uint32_t>, const KMeansParams&, float, float,
                                            KMeansHostTrace, const std::string&, std::int64_t);

// The centroids are both input and output: they are copied in as the start for INIT_ARRAY and
// replaced by the best result. Labels are written directly during the fit.
KMeansFitResult host_kmeans_fit(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                                std::int64_t n_clusters, std::span<float> centroids,
                                std::span<std::uint32_t> labels, std::span<const float> weights,
                                std::int64_t n_weights, const KMeansParams& params) {
  host_kmeans_validate(n_samples, n_features, n_clusters, n_weights);
  const std::int64_t n = n_samples, d = n_features, k = n_clusters;
  require(static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(centroids.size()) >= k * d &&
              static_cast<std::int64_t>(labels.size()) >= n && static_cast<std::int64_t>(weights.size()) >= n_weights,
          "host_kmeans_fit: list shorter than its shape");
  // Empty when no weights were given; the fit itself needs n entries, so a vector of ones is built
  // for it below.
  const std::span<const float> given = n_weights != 0 ? weights.first(sz(n)) : std::span<const float>();
  const impl::SumScales scales = host_fit_scales(x, n, d, given);
  std::vector<float> w = n_weights != 0 ? std::vector<float>(given.begin(), given.end())
                                        : std::vector<float>(sz(n), 1.0f);
  // The scales are narrowed to float for the fit, while the caller gets the double values back.
  FitMainResult r = host_fit_main<true>(x, n, d, w, k, std::vector<float>(centroids.begin(), centroids.begin() + k * d),
                                        labels, params, static_cast<float>(scales.feature_scale),
                                        static_cast<float>(scales.weight_scale), trace_from_env(), std::string(), 0);
  // Reached only when the fit returns, so a refusal thrown inside it leaves the caller's centroids
  // untouched.
  std::copy(r.centroids.begin(), r.centroids.begin() + k * d, centroids.begin());
  if (params.init != INIT_ARRAY && params.n_init >= 2) {
    // The labels left by the last restart need not match the kept centroids.
    const std::vector<float> xn = host_row_norms(x, n, d, false);
    const std::vector<float> cn = host_row_norms(r.centroids, k, d, false);
    // The distances of this extra assignment are dropped; only the labels are wanted, since the
    // inertia already belongs to the kept centroids.
    std::vector<float> scratch(sz(n), 0.0f);
    host_assign(x, n, xn, r.centroids, k, cn, d, params.metric != 0, labels, scratch);
  }
  return {r.best_inertia, r.best_n_iter, scales.feature_scale, scales.weight_scale};
}

}  // namespace deruzo::cluster::host
