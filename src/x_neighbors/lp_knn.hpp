#pragma once
// Label propagation and spreading on k-NN and dense affinity graphs. float32 throughout,
// subnormals flushed on the bits, products accumulated as flush(fma(flush(w), flush(y), acc))
// in fixed orders, so results are bit-reproducible. Serial on the calling thread.
//
// k-NN graph of n rows, k slots each: int32 indices and float32 weights (n × k, row-major);
// a row's distinct neighbours ascending, then empty slots (-1, 0). Readers stop at a row's
// first negative index. Label matrices F, Y and products are n × C row-major.
#include <cstdint>

namespace deruzo::x_neighbors::lp_knn {

// Builds the graph from neighbour lists nb (n × k, indices into n_ref rows, negative =
// none): variant 0 row-normalised, 1 symmetric normalisation without self-loops, 2
// connectivity. Refuses "lp_knn_graph: invalid variant or non-square fit graph" (variant
// above 2, or n ≠ n_ref with variant 0 or 1) and "lp_knn_graph: neighbor outside reference
// rows"; every row is checked before anything is written.
void op_lp_knn_graph(const std::int32_t* nb, std::int32_t* out_idx, float* out_w, std::int64_t n, std::int64_t n_ref,
                     std::int64_t k, std::int64_t variant);

// out (n × C) = graph (n × k over n_ref rows) · Y (n_ref × C). With every Y finite only the
// listed slots count (weights flushing to 0 skipped); otherwise every reference row is
// walked in order, absent rows weighing 0, so NaN and infinity spread as a dense product
// would. Refuses "lp_knn_product: neighbor outside reference rows" before writing.
void op_lp_knn_product(const std::int32_t* idx, const float* w, const float* Y, float* out, std::int64_t n,
                       std::int64_t n_ref, std::int64_t k, std::int64_t C);

// Propagation (mask 0 rows clamped to Y, others row-normalised) or spreading
// (F = Y + alpha·P) on the dense n × n affinity W; tolerance is the float64 with bits
// tol_high·2^32 | tol_low; stats = [passes, converged]. F is written once at the end.
// spreading: lowest bit 1 = spreading.
void op_lp_iterate(const float* W, float* F, const float* Y, const std::int32_t* mask, std::int32_t* stats,
                   std::int64_t n, std::int64_t C, std::int64_t max_iter, std::int64_t spreading,
                   std::int64_t tol_high, std::int64_t tol_low, float alpha);
// F is read whole at the start; F and stats, the only stores, come last, after every read.
inline constexpr bool op_lp_iterate_reads_first = true;

// The same iterations on a k-NN graph over its own n rows (spreading: nonzero). Refuses
// "lp_iterate_knn: neighbor outside the graph's rows" before anything is written.
void op_lp_iterate_knn(const std::int32_t* idx, const float* w, float* F, const float* Y, const std::int32_t* mask,
                       std::int32_t* stats, std::int64_t n, std::int64_t k, std::int64_t C, std::int64_t max_iter,
                       std::int64_t spreading, std::int64_t tol_high, std::int64_t tol_low, float alpha);
// The neighbour lists are checked and used, and F read whole, before F and stats are
// stored, last.
inline constexpr bool op_lp_iterate_knn_reads_first = true;

}  // namespace deruzo::x_neighbors::lp_knn
