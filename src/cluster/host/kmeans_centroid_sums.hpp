#pragma once
// Fixed-point centroid sums of the k-means package: exact wrapping int32 sums, so the
// result does not depend on how rows are split over tasks.
#include <cstdint>
#include <span>

namespace deruzo::cluster::host {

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

}  // namespace deruzo::cluster::host
