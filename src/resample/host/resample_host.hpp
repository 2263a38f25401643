#pragma once
// Bootstrap replicates, point estimates, jackknives and the unpaired bootstrap. A sample
// is n rows of d float32 features, row-major; statistic codes 0 mean, 1 std (ddof 1),
// 2 quantile, 3 pearson, 4 diff_means, 5 trimmed_mean. Every value is a pure function of
// the sample, the stream key and the replicate's global index, so any batch or worker
// count gives the same bits. Drivers check every argument before these run.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace deruzo::resample::host::resample_host {

// values[start .. start+n-1] ascending, -0.0 before +0.0 (an order on the bits, so NaN
// payloads sort by their patterns: negative NaNs first, positive last).
std::vector<float> host_sorted_by_key(std::span<const float> values, std::int64_t start, std::int64_t n);

// entry j = flush(x[col + rows[j] · d]).
std::vector<float> _replicate_column(std::span<const float> x, std::span<const std::int64_t> rows, std::int64_t n,
                                     std::int64_t d, std::int64_t col);

// dist[i] = the statistic of replicate r_first + i for i in [0, dist.size()), on parallel
// tasks; a fold statistic (codes 0, 1, 3, 4) comes out NaN as 0x7FC00000. Preconditions: x holds n·d values, d >= the statistic's columns, 1 <= n < 2^32,
// r_first + dist.size() <= 2^32, q_or_prop inside its range for codes 2 and 5.
void host_bootstrap_replicates(std::span<const float> x, std::int64_t n, std::int64_t d, std::uint64_t key,
                               std::int64_t r_first, std::int64_t statistic, float q_or_prop, std::span<float> dist);

// The statistic of the sample itself. Refuses pearson with a constant column (0/0) and a
// trimmed mean that leaves no observation; otherwise a NaN is returned as computed.
float host_point_estimate(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t statistic,
                          float q_or_prop);

// The statistic of the sample without row i (codes 0 and 4; every other code the std arm):
// all n slots take part, slot i holding +0.0, divided by n - 1 (n - 2 for the variance).
float host_jackknife_one(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t statistic,
                         std::int64_t i);
// host_jackknife_one for every i, on parallel tasks; entry i does not depend on the split.
std::vector<float> host_jackknife(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t statistic);

// What a bootstrap returns: the distribution in replicate order, its sorted copy, the
// point estimate, standard error, endpoints and level indices.
struct BootstrapResult {
  std::vector<float> dist, sorted;
  float theta = 0.0f, se = 0.0f, lo = 0.0f, hi = 0.0f;
  std::int64_t idx_lo = 0, idx_hi = 0;
};

// Levels of a run: tail = 1 - cl (halved when two-sided) and the upper level 1 - tail.
struct Levels {
  float tail, upper;
};
Levels bootstrap_levels(float confidence_level, std::int64_t alternative);

// The interval stage shared by both bootstraps, given the distribution and θ̂: method 1
// basic, 2 BCa (acceleration from `bca_accel`, called only then), else percentile; then
// the one-sided infinities, the level indices and the standard error. Refuses as the
// interval routines do; fills every field of `out` but dist.
void finish_bootstrap(BootstrapResult& out, std::int64_t method, float confidence_level, std::int64_t alternative,
                      const std::function<float()>& bca_accel);

// The difference of the means of two independent samples, each resampled under its own
// stream (tags 1 and 4). Refuses every bad argument before any replicate is drawn.
BootstrapResult host_bootstrap_unpaired(std::span<const float> x, std::int64_t n_x, std::span<const float> y,
                                        std::int64_t n_y, std::int64_t n_resamples, std::uint64_t seed,
                                        std::int64_t method, float confidence_level, std::int64_t alternative,
                                        std::int64_t r_first);

// The first position of a value that is NaN or of magnitude above 3.4e38 (bits
// 0x7F7FC99E), or -1.
std::int64_t first_nonfinite(std::span<const float> v, std::int64_t n);

}  // namespace deruzo::resample::host::resample_host

namespace deruzo::resample::host::resample_host {

// null[j] = the statistic (0 mean, 1 std with ddof 1, 4 diff_means) of relabelling
// r = r_first + j of the pooled sample (n_pooled values), on parallel tasks: the first group
// is the n_x positions with the smallest (position_key64(key, r, p), p) pairs. The masked
// group copies keep every value at its pooled position, so the sums' order never depends on
// the relabelling. A NaN comes out as 0x7FC00000. Preconditions: 1 <= n_x < n_pooled < 2^32,
// 0 <= r < 2^32.
void host_permutation_replicates(std::span<const float> pooled, std::uint64_t key, std::int64_t n_x,
                                 std::int64_t statistic, std::int64_t r_first, std::span<float> null);

// The statistic of the identity labelling (first group = positions 0 .. n_x-1), NaN kept.
float host_permutation_observed(std::span<const float> pooled, std::int64_t n_x, std::int64_t statistic);

// What both permutation tests return.
struct PermutationResult {
  float observed = 0.0f, p = 0.0f;
  std::int64_t count_le = 0, count_ge = 0;
  std::vector<float> null;
};

// The paired test: with y (has_y), replicate r swaps x[i] and y[i] where bit 63 of
// position_key64(key, r, i) is set and takes mean(first) - mean(second); without y it
// flips the sign of x[i] there and takes the mean. Tag 5. Refuses, in order: an empty x,
// y of another length, the position guard for n_resamples and r_first + n_resamples, a
// negative r_first, a NaN or |value| > 3.4e38 (x first, then y). Nothing is computed
// before every check has passed.
PermutationResult host_permutation_samples(std::span<const float> x, std::span<const float> y, bool has_y,
                                           std::int64_t n_resamples, std::uint64_t seed, std::int64_t alternative,
                                           std::int64_t r_first);
// The checks of host_permutation_samples that read no value (n and n_y only).
void permutation_samples_shape_checks(std::int64_t n, std::int64_t n_y, bool has_y, std::int64_t n_resamples,
                                      std::int64_t r_first);

// n_samples row indices in [0, n): with replacement the bounded index over n of position
// (0, j) under tag 6; without, the first n_samples rows ordered by (position_key64 of
// (0, row) under tag 7, row). Refuses n < 1, n_samples < 1, either above 2^31 - 1, and
// n_samples > n without replacement, in that order.
std::vector<std::int32_t> host_resample_indices(std::int64_t n, std::int64_t n_samples, bool replace,
                                                std::uint64_t seed);
// The checks of host_resample_indices alone.
void resample_indices_checks(std::int64_t n, std::int64_t n_samples, bool replace);

}  // namespace deruzo::resample::host::resample_host
