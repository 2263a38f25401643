/*
 * Turns labelled, weighted rows into new centroids by summing fixed-point terms. Each task adds
 * truncated int32 terms into its own buffer inside a SumParts, so tasks share no sums while they
 * run. A finishing step then refuses on a bad label or folds the buffers into the caller's lists,
 * and a last step divides the totals by the same scales to get centroids. The finishing step must
 * see the same n, k, d and labels that filled the parts.
 */
#include "cluster/host/kmeans_centroid_sums.hpp"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "cluster/host/kmeans_assign.hpp"
#include "cluster/host/kmeans_internal.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"

namespace deruzo::cluster::host {

namespace {

constexpr std::int64_t kSumChunk = 8192;

// A plain cast of NaN or an out-of-range float is undefined in C++. This intrinsic gives the same
// result as the eight-lane conversion, so a column's term does not depend on which loop handles
// it.
inline std::int32_t trunc_i32(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

// Adds as unsigned because signed overflow is undefined: 2147483647 + 1 becomes -2147483648, as in
// the vector add.
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

void SumParts::shape(std::int64_t task_count, std::int64_t k, std::int64_t d) {
  tasks = std::max<std::int64_t>(task_count, 1);
  width = std::max<std::int64_t>(k, 0) * (std::max<std::int64_t>(d, 0) + 1);
  // Rounds up to 16 int32 values (64 bytes): k = 3 and d = 5 give width 18 and stride 32.
  stride = (width + 15) / 16 * 16;
  // Grows only, so old sums may remain and each task has to zero its own buffer.
  if (buffers.size() < sz(stride * tasks)) buffers.resize(sz(stride * tasks));
  first_bad.resize(sz(tasks));
}

void host_finish_sums(const SumParts& parts, std::span<const std::uint32_t> labels, std::int64_t n, std::int64_t k,
                      std::int64_t d, std::span<std::int32_t> sums_i32, std::span<std::int32_t> weight_i32) {
  require(parts.width == k * d + k && static_cast<std::int64_t>(sums_i32.size()) >= k * d &&
              static_cast<std::int64_t>(weight_i32.size()) >= k,
          "host_finish_sums: lists shorter than the parts");
  // Each task records its lowest bad row, so the minimum over tasks is the lowest overall,
  // whatever the split.
  std::int64_t first = n;
  for (std::int64_t t = 0; t < parts.tasks; ++t) first = std::min(first, parts.first_bad[sz(t)]);
  // Called for its refusal alone; it must come before the fills so that the outputs stay
  // untouched.
  if (first < n) host_checked_label(labels, first, k);
  std::fill(sums_i32.begin(), sums_i32.begin() + k * d, 0);
  std::fill(weight_i32.begin(), weight_i32.begin() + k, 0);
  for (std::int64_t t = 0; t < parts.tasks; ++t) {
    const std::int32_t* f = parts.buffer(t);
    for (std::int64_t e = 0; e < k * d; ++e) sums_i32[sz(e)] = wrap_add(sums_i32[sz(e)], f[e]);
    for (std::int64_t c = 0; c < k; ++c) weight_i32[sz(c)] = wrap_add(weight_i32[sz(c)], f[k * d + c]);
  }
}

void host_accumulate_parts(std::span<const float> x, std::int64_t n, std::int64_t d,
                           std::span<const std::uint32_t> labels, std::span<const float> weights, std::int64_t k,
                           float s_f, float s_w, SumParts& parts) {
  n = std::max<std::int64_t>(n, 0);
  d = std::max<std::int64_t>(d, 0);
  k = std::max<std::int64_t>(k, 0);
  require(static_cast<std::int64_t>(x.size()) >= n * d && static_cast<std::int64_t>(labels.size()) >= n &&
              static_cast<std::int64_t>(weights.size()) >= n,
          "host_accumulate: list too short");
  // Rounds up: 20000 rows make 3 chunks. Zero rows make none, yet one task still runs and zeroes
  // its buffer, so the totals come out as zero.
  const std::int64_t chunks = (n + kSumChunk - 1) / kSumChunk;
  // One wrapping buffer per task; integer sums make any grouping of rows give the same bits.
  const std::int64_t tasks = chunks < 2 ? 1 : std::min(core::host_task_count(chunks), work_cap(n, d * 2));
  // Must precede the tasks, since resizing would invalidate the buffer pointers they hold.
  parts.shape(tasks, k, d);
  const __m256 sf8 = _mm256_set1_ps(s_f);
  auto run = [&](std::int64_t task) {
    auto [c0, c1] = core::task_range(task, chunks, parts.tasks);
    std::int32_t* f = parts.buffer(task);
    std::fill(f, f + parts.width, 0);
    std::int32_t* wsum = f + k * d;
    // The first row of the task whose label is not below k (n when none): such rows add
    // nothing, and the refusal names the first of them once every task is done.
    std::int64_t bad = n;
    for (std::int64_t i = c0 * kSumChunk; i < std::min(n, c1 * kSumChunk); ++i) {
      // Widening from unsigned keeps kNoLabel at 4294967295, so the test against k catches it
      // instead of seeing -1.
      const std::int64_t label = labels[sz(i)];
      if (label >= k) {
        if (bad == n) bad = i;
        continue;
      }
      const float w = weights[sz(i)];
      const float* row = x.data() + sz(i * d);
      std::int32_t* dst = f + label * d;
      const __m256 w8 = _mm256_set1_ps(w);
      std::int64_t j = 0;
      for (; j + 8 <= d; j += 8) {
        // The weight is applied before the scale, in the same order as the scalar tail, because
        // regrouping could change the rounding and so the truncated term.
        const __m256 v = _mm256_mul_ps(sf8, _mm256_mul_ps(w8, _mm256_loadu_ps(row + j)));
        const __m256i q = _mm256_cvttps_epi32(v);
        __m256i* out = reinterpret_cast<__m256i*>(dst + j);
        _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), q));
      }
      // Takes the last d % 8 features; with d = 10 these are columns 8 and 9.
      for (; j < d; ++j) dst[j] = wrap_add(dst[j], trunc_i32(s_f * (w * row[j])));
      wsum[label] = wrap_add(wsum[label], trunc_i32(s_w * w));
    }
    parts.first_bad[sz(task)] = bad;
  };
  if (parts.tasks == 1) {
    run(0);
  } else {
    core::host_parallelize(run, parts.tasks);
  }
}

void host_accumulate(std::span<const float> x, std::int64_t n, std::int64_t d,
                     std::span<const std::uint32_t> labels, std::span<const float> weights, std::int64_t k,
                     float s_f, float s_w, std::span<std::int32_t> sums_i32, std::span<std::int32_t> weight_i32) {
  n = std::max<std::int64_t>(n, 0);
  d = std::max<std::int64_t>(d, 0);
  k = std::max<std::int64_t>(k, 0);
  require(static_cast<std::int64_t>(sums_i32.size()) >= k * d && static_cast<std::int64_t>(weight_i32.size()) >= k,
          "host_accumulate: list too short");
  SumParts parts;
  host_accumulate_parts(x, n, d, labels, weights, k, s_f, s_w, parts);
  host_finish_sums(parts, labels, n, k, d, sums_i32, weight_i32);
}

void host_update_centroids(std::span<const float> current, std::span<const std::int32_t> sums_i32,
                           std::span<const std::int32_t> weight_i32, std::int64_t k, std::int64_t d, float s_f,
                           float s_w, std::span<float> out) {
  require(static_cast<std::int64_t>(current.size()) >= k * d && static_cast<std::int64_t>(out.size()) >= k * d &&
              static_cast<std::int64_t>(sums_i32.size()) >= k * d && static_cast<std::int64_t>(weight_i32.size()) >= k,
          "host_update_centroids: list too short");
  for (std::int64_t c = 0; c < k; ++c) {
    // Weights whose terms all truncated to zero also give wq = 0, so such a cluster counts as
    // empty.
    const float wq = flush(static_cast<float>(weight_i32[sz(c)]) / s_w);
    for (std::int64_t j = 0; j < d; ++j) {
      const std::size_t e = sz(c * d + j);
      // With s_f = s_w = 256, a sum of 384 and a weight sum of 512 give 1.5 / 2 = 0.75. The zero
      // test also prevents a division by zero.
      out[e] = wq == 0.0f ? current[e] : flush(flush(static_cast<float>(sums_i32[e]) / s_f) / wq);
    }
  }
}

}  // namespace deruzo::cluster::host
