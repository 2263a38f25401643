#pragma once
// Fixed-point centroid sums of the k-means package: exact wrapping int32 sums, so the
// result does not depend on how rows are split over tasks.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::cluster::host {

// Per-task partial sums of host_accumulate, filled by tasks that may also assign the rows
// (host_assign_sums): `tasks` buffers of `width` = k·d + k wrapping int32 sums (feature sums
// then weight sums), `stride` apart (whole cache lines), and, per task, the first row of its
// rows whose label is not below k (n when none). The storage is kept between calls.
struct SumParts {
  std::int64_t tasks = 0;
  std::int64_t width = 0;
  std::int64_t stride = 0;
  std::vector<std::int32_t> buffers;
  std::vector<std::int64_t> first_bad;

  // Sizes the parts for `tasks` buffers of k·d + k (contents unspecified until the tasks run).
  void shape(std::int64_t task_count, std::int64_t k, std::int64_t d);
  std::int32_t* buffer(std::int64_t task) { return buffers.data() + stride * task; }
  const std::int32_t* buffer(std::int64_t task) const { return buffers.data() + stride * task; }
};

// The end of an accumulation from parts: refuses with host_checked_label for the first row
// (of n, over all tasks) whose label is not below k, writing nothing; else sums_i32 (k·d)
// and weight_i32 (k) become the wrapping sums of the task buffers.
void host_finish_sums(const SumParts& parts, std::span<const std::uint32_t> labels, std::int64_t n, std::int64_t k,
                      std::int64_t d, std::span<std::int32_t> sums_i32, std::span<std::int32_t> weight_i32);

// Fills sums_i32 (k·d) and weight_i32 (k) with the wrapping int32 sums over rows of
// trunc(s_f·(w·x)) and trunc(s_w·w) per label (NaN or out of range truncates to
// −2147483648). Refuses first, with host_checked_label, the first row whose label is not
// below k; nothing is written then. Chunks of 8192 rows may run in parallel; integer
// addition makes the result independent of the split.
void host_accumulate(std::span<const float> x, std::int64_t n, std::int64_t d,
                     std::span<const std::uint32_t> labels, std::span<const float> weights, std::int64_t k,
                     float s_f, float s_w, std::span<std::int32_t> sums_i32, std::span<std::int32_t> weight_i32);

// The task half of host_accumulate: the same terms into `parts` (reshaped), no check and no
// sums yet; host_finish_sums completes it.
void host_accumulate_parts(std::span<const float> x, std::int64_t n, std::int64_t d,
                           std::span<const std::uint32_t> labels, std::span<const float> weights, std::int64_t k,
                           float s_f, float s_w, SumParts& parts);

// New centroids from the sums: wq = flush(float(weight_i32[c]) / s_w); an empty cluster
// (wq zero) keeps current; otherwise flush(flush(float(sum) / s_f) / wq). All k·d.
void host_update_centroids(std::span<const float> current, std::span<const std::int32_t> sums_i32,
                           std::span<const std::int32_t> weight_i32, std::int64_t k, std::int64_t d, float s_f,
                           float s_w, std::span<float> out);

}  // namespace deruzo::cluster::host
