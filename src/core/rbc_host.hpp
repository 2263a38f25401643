#pragma once
// Ball-cover k-NN and radius queries on the host. They are served by an exact, exhaustive
// scan of every (query, index row) pair over the packed index: no landmarks, no pruning,
// nothing kept between calls. Admitted codes (checked by the callers): 3 (L1, tile sum),
// 5 (sum of squared differences, compared squared), 7 (Linf) and 9 (Minkowski root of
// the power sum, p >= 1). Results do not depend on the worker count.
#include <cstdint>
#include <span>

namespace deruzo::core {

// Largest k of the ball-cover k-NN query.
inline constexpr std::int64_t RBC_KNN_MAX_K = 128;

// Scan modes of _rbc_scan_rows.
inline constexpr int kRbcCount = 0;
inline constexpr int kRbcFill = 1;
inline constexpr int kRbcKnn = 2;

// Scans query rows row0..row1-1 of qp (d float32 per row) against all n_index rows of the
// packed index pan (host_pack_index). Each query meets the index rows in ascending order.
// Compared value per pair: the tile sum of the metric's kind (codes 3, 5, 7), or for
// code 9 its Minkowski root with rp = flush(1 / flush(p)).
//  Mode 0: cp[r] = number of index rows with value <= eps_cmp (NaN never counts).
//  Mode 1: the same count into cp[r]; the hits, in index order, go to colp (int32 index)
//          and dp (value, or portable_sqrtf of it for code 5 when sqrt_distances) at
//          positions ipp[r] .. ipp[r+1]-1, as many as fit; the rest of that range is untouched.
//  Mode 2: colp/dp are n_queries x k (row-major): row r gets the k smallest values by
//          ordered float comparisons, ties by lower index (code 5 reports portable_sqrtf).
// Writes only rows row0..row1-1 (mode 1: only their ranges of the layout). Preconditions:
// d >= 1, n_index >= 1, n_index < 2^31; mode 2: 1 <= k <= min(n_index, 128); mode 1:
// ipp non-decreasing, inside colp and dp. A broken precondition on the buffers aborts.
template <int Mode>
void _rbc_scan_rows(std::span<const float> pan, std::int64_t n_index, std::span<const float> qp,
                    std::int64_t row0, std::int64_t row1, std::int64_t d, std::int64_t metric, float p,
                    float eps_cmp, bool sqrt_distances, std::int64_t k, std::span<std::int32_t> cp,
                    std::span<const std::int32_t> ipp, std::span<std::int32_t> colp, std::span<float> dp);

extern template void _rbc_scan_rows<kRbcCount>(std::span<const float>, std::int64_t, std::span<const float>,
                                               std::int64_t, std::int64_t, std::int64_t, std::int64_t, float, float,
                                               bool, std::int64_t, std::span<std::int32_t>,
                                               std::span<const std::int32_t>, std::span<std::int32_t>,
                                               std::span<float>);
extern template void _rbc_scan_rows<kRbcFill>(std::span<const float>, std::int64_t, std::span<const float>,
                                              std::int64_t, std::int64_t, std::int64_t, std::int64_t, float, float,
                                              bool, std::int64_t, std::span<std::int32_t>,
                                              std::span<const std::int32_t>, std::span<std::int32_t>,
                                              std::span<float>);
extern template void _rbc_scan_rows<kRbcKnn>(std::span<const float>, std::int64_t, std::span<const float>,
                                             std::int64_t, std::int64_t, std::int64_t, std::int64_t, float, float,
                                             bool, std::int64_t, std::span<std::int32_t>,
                                             std::span<const std::int32_t>, std::span<std::int32_t>,
                                             std::span<float>);

// k-NN driver. x: n_index x n_features, q: n_queries x n_features (float32 row-major);
// out_idx (int32) and out_dist (float32): n_queries x k, every element written, nearest
// first, equal distances by ascending index. workers 0 lets the driver choose. Assumes
// the entry's checks have passed (admitted metric, 1 <= k <= min(n_index, 128),
// n_index < 2^31); never refuses.
void host_rbc_knn_search(std::span<const float> x, std::int64_t n_index, std::span<const float> q,
                         std::int64_t n_queries, std::int64_t n_features, std::int64_t k, std::int64_t metric,
                         float p, std::span<std::int32_t> out_idx, std::span<float> out_dist,
                         std::int64_t workers);

// Radius count driver: counts[i] (n_queries int32) = number of index rows within `radius`
// of query i (code 5 compares the sum of squares with the float32 radius * radius). Same
// assumptions as host_rbc_knn_search; never refuses.
void host_rbc_radius_counts(std::span<const float> x, std::int64_t n_index, std::span<const float> q,
                            std::int64_t n_queries, std::int64_t n_features, float radius, std::int64_t metric,
                            float p, std::span<std::int32_t> counts, std::int64_t workers);

// Radius fill driver: indptr (n_queries + 1, non-decreasing, indptr[n_queries] <= the
// length of cols and dists) gives each query its range; the hits go there in ascending
// index order, counts[i] gets the true number of hits of query i (which may differ from
// the range's length; the caller compares). Never refuses.
void host_rbc_radius_fill_rows(std::span<const float> x, std::int64_t n_index, std::span<const float> q,
                               std::int64_t n_queries, std::int64_t n_features, float radius, bool sqrt_distances,
                               std::int64_t metric, float p, std::span<const std::int32_t> indptr,
                               std::span<std::int32_t> counts, std::span<std::int32_t> cols,
                               std::span<float> dists, std::int64_t workers);

}  // namespace deruzo::core
