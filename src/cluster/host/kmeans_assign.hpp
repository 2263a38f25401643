#pragma once
// Nearest-centroid assignment of the k-means package, and the predict and transform
// entries built on it. Matrices are row-major float32; x is n × d, centroids k × d.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/kept_floats.hpp"

namespace deruzo::cluster::host {

inline constexpr std::uint32_t kNoLabel = 0xFFFFFFFFu;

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

// The rows of x (n × d) laid out once for several assignments against changing centroids
// (the Lloyd iterations): where core::wide_kernels() holds, a flushed copy in transposed
// blocks of 64 rows with two flags per block (its chains may skip their flushes; it holds no
// subnormal, so the copy keeps the bits of x); empty elsewhere (host_assign then reads x).
// The copy lives in storage the calling thread keeps between fits (no page faults when a fit
// of the same size follows), so it is dropped on the thread that prepared it.
struct AssignRows {
  std::unique_ptr<core::KeptFloats> store;
  std::int64_t floats = 0;  // the copy's length: block count · 64 · d
  std::vector<std::uint8_t> safe;
  std::vector<std::uint8_t> exact;

  const float* blocks() const { return store ? store->data() : nullptr; }
  bool empty() const { return floats == 0; }
};
// With `norms` (n values) not empty and the copy made, it also receives
// host_row_norms(x, n, d, false) (and is left as it was when the copy is empty).
AssignRows host_prepare_rows(std::span<const float> x, std::int64_t n, std::int64_t d,
                             std::span<float> norms = {});

// host_assign with the rows also read from `rows` (host_prepare_rows of the same x, n and
// d) where it holds them: the same labels and distances.
void host_assign(std::span<const float> x, std::int64_t n, std::span<const float> x_norm,
                 std::span<const float> c, std::int64_t k, std::span<const float> c_norm, std::int64_t d,
                 bool take_sqrt, std::span<std::uint32_t> labels, std::span<float> min_dist, const AssignRows& rows);

struct SumParts;

// host_assign with the prepared rows, and beside it the task half of host_accumulate over
// the labels it writes (weights: n values; s_f, s_w: the scales) into `parts`: the same
// labels and distances, and after host_finish_sums the same sums (or refusal) as
// host_accumulate run after the assignment. The rows are summed while they are at hand.
void host_assign_sums(std::span<const float> x, std::int64_t n, std::span<const float> x_norm,
                      std::span<const float> c, std::int64_t k, std::span<const float> c_norm, std::int64_t d,
                      bool take_sqrt, std::span<std::uint32_t> labels, std::span<float> min_dist,
                      const AssignRows& rows, std::span<const float> weights, float s_f, float s_w, SumParts& parts);

// labels[row] when it is below k; otherwise refuses with "kmeans host: row <row> has no
// nearest centroid (label <label> of <k>); a distance was not finite, so the input or the
// centroids carry a NaN, an infinity or an overflowing value".
std::int64_t host_checked_label(std::span<const std::uint32_t> labels, std::int64_t row, std::int64_t k);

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

}  // namespace deruzo::cluster::host
