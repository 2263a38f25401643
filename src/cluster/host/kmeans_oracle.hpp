#pragma once
// The shared k-means host package: the fit entry, the restart driver with its Lloyd
// iterations and the parameter checks. This header also brings in the package's other
// units (identity trace, fixed-order reductions, assignment, fixed-point centroid sums,
// initialisations), so callers include only it. Every result is defined to the bit: sums
// run in fixed orders, fused multiply-adds stand where named, subnormals are flushed on the
// bits; nothing depends on the worker count (DERUZO_CPU_THREADS).
// Matrices are row-major float32; x is n × d, centroids k × d.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cluster/host/kmeans_assign.hpp"
#include "cluster/host/kmeans_centroid_sums.hpp"
#include "cluster/host/kmeans_init.hpp"
#include "cluster/host/kmeans_ordered_sums.hpp"
#include "cluster/host/kmeans_trace.hpp"
#include "cluster/impl/kmeans_params.hpp"
#include "cluster/impl/sum_scale_plan.hpp"
#include "core/knn_host_search.hpp"

namespace deruzo::cluster::host {

using impl::INIT_ARRAY;
using impl::INIT_KMEANS_PLUS_PLUS;
using impl::INIT_RANDOM;
using impl::KMeansParams;
using impl::L2Expanded;
using impl::L2SqrtExpanded;

using core::host_row_norm;
using core::host_row_norms;
using impl::host_fit_scales;
using impl::host_plan_sum_scale;
using impl::scale_to_f32;

// ---------------------------------------------------------------------------------------
// Parameter and size checks.

// Checks in order: metric 0 or 1 ("kmeans supports only the L2Expanded (0) and
// L2SqrtExpanded (1) distance metrics; got metric=<m>"), "invalid parameter
// (n_clusters<=0)", "invalid parameter (tol<=0)", "invalid parameter
// (oversampling_factor<0)". A NaN tol or oversampling_factor passes.
void host_validate_params(std::int64_t metric, std::int64_t n_clusters, double tol, double oversampling_factor);

// The fit's size checks, in order: "kmeans_fit needs n_samples, n_features and n_clusters
// >= 1: got n, d, k", "kmeans_fit needs n_weights == 0 (unit weights) or == n_samples: got
// w for n samples", "kmeans_fit cannot form more clusters than samples: k > n".
void host_kmeans_validate(std::int64_t n_samples, std::int64_t n_features, std::int64_t n_clusters,
                          std::int64_t n_weights);

// The size check of the predict and transform entries: "<entry> needs n_samples,
// n_features and n_clusters >= 1: got n, d, k" (entry "kmeans_predict" or "kmeans_transform").
void host_kmeans_check_sizes(const char* entry, std::int64_t n_samples, std::int64_t n_features,
                             std::int64_t n_clusters);

// ---------------------------------------------------------------------------------------
// Restart driver and fit entry.

struct FitMainResult {
  std::vector<float> centroids;  // k·d: the best restart, or the given start when none won
  KMeansHostTrace trace;
  double best_inertia = 1e308;
  std::int64_t best_n_iter = 0;
};

// Runs the restarts (1 for INIT_ARRAY, else max(n_init, 0)) of initialisation plus Lloyd
// iterations and keeps the restart of strictly smallest inertia. x: n × d; weights: n
// values (unit weights as 1.0); centroids: k·d, the start for INIT_ARRAY; labels: n, left
// as the last restart's. feature_scale/weight_scale: the fixed-point scales. Records every
// intermediate tensor to `trace` under `trace_prefix` (a header only when the prefix is
// empty). with_init = false accepts only INIT_ARRAY ("host_fit_main[with_init=False] takes
// INIT_ARRAY only"). init_max_iter: iterations of the scalable k-means++ candidate re-fit
// (below 1 means 300). Refusals: host_validate_params, a scale above 2^127 (scale_to_f32),
// the scalable row limit
// ("scalable k-means++ selection scan counts in Float32 and is exact only below 2^24 rows;
// got <n>"), host_checked_label, scale and trace-file refusals.
template <bool with_init>
FitMainResult host_fit_main(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                            std::span<const float> weights, std::int64_t n_clusters, std::vector<float> centroids,
                            std::span<std::uint32_t> labels, const KMeansParams& params, float feature_scale,
                            float weight_scale, KMeansHostTrace trace, const std::string& trace_prefix,
                            std::int64_t init_max_iter);

struct KMeansFitResult {
  double inertia = 1e308;
  std::int64_t n_iter = 0;
  double feature_scale = 1.0;
  double weight_scale = 1.0;
};

// The k-means fit. x: n_samples × n_features; centroids (k·d): the start for INIT_ARRAY,
// replaced by the fitted centroids; labels (n): replaced by labels matching the returned
// centroids; weights: the first n_weights values (n_weights 0 = unit weights, else
// n_samples). Refusals, in order: host_kmeans_validate, the scale plans
// (host_fit_scales), then those of host_fit_main. The trace follows DERUZO_IDENTITY_TRACE.
// On a refusal centroids and labels hold unspecified values (callers pass copies).
KMeansFitResult host_kmeans_fit(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                                std::int64_t n_clusters, std::span<float> centroids,
                                std::span<std::uint32_t> labels, std::span<const float> weights,
                                std::int64_t n_weights, const KMeansParams& params);

}  // namespace deruzo::cluster::host
