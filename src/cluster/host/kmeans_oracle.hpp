#pragma once
// The shared k-means host package: the fit entry, the restart driver with its Lloyd
// iterations and initialisations, nearest-centroid assignment, int32 fixed-point centroid
// sums, fixed-order float32 reductions and the identity trace. Every result is defined to
// the bit: sums run in fixed orders, fused multiply-adds stand where named, subnormals are
// flushed on the bits; nothing depends on the worker count (DERUZO_CPU_THREADS).
// Matrices are row-major float32; x is n × d, centroids k × d.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

inline constexpr std::uint32_t kNoLabel = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------------------
// Identity trace: a text file to which a fit appends one line per recorded tensor,
// "seq\ttag\tf32|u32|i32\tcount\tfnv1a64-hex". A writer's first record is preceded by
// "# format: deruzo-identity-trace v1". Every line goes through a fresh open-for-append,
// which first creates missing parent directories. A disabled writer touches nothing.
// A path that cannot be opened refuses with "Failed to open file '<path>': <reason>";
// the writer value the caller holds stays as it was.
struct KMeansHostTrace {
  bool enabled = false;
  std::string path;
  std::int64_t seq = 0;
};

// The writer of one fit: enabled exactly when DERUZO_IDENTITY_TRACE is set and not empty.
KMeansHostTrace trace_from_env();

// Appends "# <text>" (seq unchanged).
KMeansHostTrace header(KMeansHostTrace trace, std::string_view text);
KMeansHostTrace record_f32(KMeansHostTrace trace, std::string_view tag, std::span<const float> values);
KMeansHostTrace record_u32(KMeansHostTrace trace, std::string_view tag, std::span<const std::uint32_t> values);
KMeansHostTrace record_i32(KMeansHostTrace trace, std::string_view tag, std::span<const std::int32_t> values);
KMeansHostTrace _record_words(KMeansHostTrace trace, std::string_view tag, std::string_view dtype,
                              std::span<const std::uint32_t> words);

// FNV-1a 64 over the little-endian bytes of the words.
std::uint64_t trace_digest(std::span<const std::uint32_t> words);

// Decimal text of n with one leading "0" when n <= 9 (7 -> "07", 105 -> "105").
std::string _trace_pad2(std::int64_t n);

// ---------------------------------------------------------------------------------------
// Fixed-order float32 reductions (128-lane blocks folded by halving trees).

// Folds 128 lanes in place (s = 64 … 1: v[i] += v[i+s]) and returns lane 0. No flushing.
float _halving(float* lanes);

// Sum over the first n entries: mode 0 a[i] (as stored), mode 1 flush(flush(a)·flush(b)),
// mode 2 flush(δ·δ) with δ = flush(flush(a) − flush(b)). At most 256 blocks of 128 flushed
// lane sums, each block folded, then a 128-lane second level. n = 0 gives +0.
// a (and b for modes 1, 2) hold at least n values.
float host_sum_device(std::span<const float> a, std::span<const float> b, std::int64_t n, int mode);

// Four-warp Hillis–Steele prefix sums of the first 128 entries (values holds >= 128);
// returns a list of values.size() entries. No flushing.
std::vector<float> host_block_prefix_sum(std::span<const float> values, bool exclusive);

// Inclusive prefix sums of the first n values in the three-level block order; n < 1 gives
// an empty list. No flushing.
std::vector<float> host_inclusive_scan(std::span<const float> values, std::int64_t n);

// ---------------------------------------------------------------------------------------
// Assignment.

// Flushed transpose: T[j·rows + r] = flush(C[r·cols + j]); max(rows·cols, 1) elements.
std::vector<float> host_ftz_transpose(std::span<const float> c, std::int64_t rows, std::int64_t cols);

// Nearest centroid of every row of x (n × d) among c (k × d), with the squared norms
// x_norm (n) and c_norm (k) from host_row_norms. Distance ‖x‖² + ‖c‖² − 2x·c as a flushed
// fma chain; +0 when not positive, or when the stored norms are equal and its square is
// below 1e-6. Lowest index wins ties; NaN and +inf never win; a row with no finite distance
// keeps label 4294967295 and distance 3.4028235e38. With take_sqrt, min_dist holds the
// portable square root. Writes labels[0..n) and min_dist[0..n); never refuses. Rows may run
// in parallel; the bits equal the serial row loop.
void host_assign(std::span<const float> x, std::int64_t n, std::span<const float> x_norm,
                 std::span<const float> c, std::int64_t k, std::span<const float> c_norm, std::int64_t d,
                 bool take_sqrt, std::span<std::uint32_t> labels, std::span<float> min_dist);

// labels[row] when it is below k; otherwise refuses with "kmeans host: row <row> has no
// nearest centroid (label <label> of <k>); a distance was not finite, so the input or the
// centroids carry a NaN, an infinity or an overflowing value".
std::int64_t host_checked_label(std::span<const std::uint32_t> labels, std::int64_t row, std::int64_t k);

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

// Labels of x (n × d) against c (k × d) into labels (n): the checks of the predict entry
// ("kmeans_predict needs n_samples, n_features and n_clusters >= 1: got n, d, k", then the
// metric check of host_validate_params), then host_assign. The metric only gates codes.
void host_kmeans_predict(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                         std::span<const float> c, std::int64_t n_clusters, std::int64_t metric,
                         std::span<std::uint32_t> labels);

// Distances of every row to every centroid into out (n × k, row-major): the distance that
// host_assign compares, with metric 1 its portable square root. Checks as for predict with
// the "kmeans_transform needs ..." text. out[i·k + c].
void host_kmeans_transform(std::span<const float> x, std::int64_t n_samples, std::int64_t n_features,
                           std::span<const float> c, std::int64_t n_clusters, std::int64_t metric,
                           std::span<float> out);

// ---------------------------------------------------------------------------------------
// Fixed-point centroid sums.

// Fills sums_i32 (k·d) and weight_i32 (k) with the wrapping int32 sums over rows of
// trunc(s_f·(w·x)) and trunc(s_w·w) per label (NaN or out of range truncates to
// −2147483648). Refuses first, with host_checked_label, the first row whose label is not
// below k; nothing is written then. Chunks of 8192 rows may run in parallel; integer
// addition makes the result independent of the split.
void host_accumulate(std::span<const float> x, std::int64_t n, std::int64_t d,
                     std::span<const std::uint32_t> labels, std::span<const float> weights, std::int64_t k,
                     float s_f, float s_w, std::span<std::int32_t> sums_i32, std::span<std::int32_t> weight_i32);

// New centroids from the sums: wq = flush(float(weight_i32[c]) / s_w); an empty cluster
// (wq zero) keeps current; otherwise flush(flush(float(sum) / s_f) / wq). All k·d.
void host_update_centroids(std::span<const float> current, std::span<const std::int32_t> sums_i32,
                           std::span<const std::int32_t> weight_i32, std::int64_t k, std::int64_t d, float s_f,
                           float s_w, std::span<float> out);

// ---------------------------------------------------------------------------------------
// Initialisation.

// The replayable SplitMix64 stream of the initialisations.
struct HostRngReplay {
  std::uint64_t state = 0;
  std::uint64_t next();
  // next() mod m (unsigned) for m >= 1, 0 for m = 0; one draw either way.
  std::int64_t index(std::int64_t m);
  // (next() >> 11)·2^-53 rounded to float32 (may round to 1.0).
  float uniform();
};

// The float64 logarithm that sizes the methods (defined for x > 0).
double host_init_log(double x);
// Local trials of greedy k-means++: 2 + ceil(log k).
std::int64_t host_local_trials(std::int64_t k);

// k distinct random rows of x (n × d), in draw order, into centroid rows 0..k-1.
// Precondition: k <= n.
void host_init_random(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t k,
                      std::span<float> centroids, HostRngReplay& rng);

// Greedy k-means++ with 2 + ceil(log k) local trials per centre, into centroid rows
// 0..k-1. x_norm: squared norms of x. Products run in parallel (same bits for any split).
// Preconditions: 1 <= k <= n.
void host_kmeans_plus_plus(std::span<const float> x, std::span<const float> x_norm, std::int64_t n,
                           std::int64_t d, std::int64_t k, bool take_sqrt, std::span<float> centroids,
                           HostRngReplay& rng);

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
