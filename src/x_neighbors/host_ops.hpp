#pragma once
// The operations of the proximity module on caller buffers, and their item driver.
//
// Every operation computes each output value by one fixed sequence of float32 steps with
// subnormals flushed on the bits, so its result is the same for every worker count and
// with DERUZO_XN_HOST_SERIAL on or off. An operation with a Form has a blocked or packed
// fast path that reads its inputs ahead of the cells it stores; Form::plain runs the items
// one after another instead, each reading the caller's buffers as it runs, and
// Form::in_order gives the plain form's bits with the fast path's runs where the order allows
// (in_order.hpp): the forms for a call whose output shares memory with an input. Buffers are
// row-major; sizes are non-negative and the buffers hold what they imply (the entries check
// that the counts fit int64). Nothing here refuses: index contents named "trusted" are the
// caller's guarantee.
#include <cstdint>

#include "core/footprint.hpp"
#include "core/parallel.hpp"
#include "x_neighbors/in_order.hpp"

namespace deruzo::x_neighbors::host_ops {

// True exactly when DERUZO_XN_HOST_SERIAL is the one-character text "1"; read every call.
bool _xn_host_serial();

// Runs range(begin, end) over [0, count) split as core::parallel_ranges splits it (the
// requested worker count, at most 1024 tasks of ceil(count / tasks) items); each range
// computes its items in increasing order. Count 1 and a single worker run inline; the
// serial switch is read only when a parallel run would follow, and makes the run inline.
template <class Range>
void _items(std::int64_t count, Range&& range) {
  if (count < 1) return;
  if (count == 1) {
    range(std::int64_t{0}, std::int64_t{1});
    return;
  }
  const std::int64_t tasks = core::host_task_count(count);
  if (tasks < 2 || _xn_host_serial()) {
    range(std::int64_t{0}, count);
    return;
  }
  core::parallel_split(count, tasks, range);
}

// The task count _items would use for `count` items (1 when it runs inline).
std::int64_t _items_tasks(std::int64_t count);

// out (n × m) = squared Euclidean distances of the rows of X (n × d) and Y (m × d): per cell
// the flushed fused chain of flushed differences over the features in order (+0 for d = 0).
void op_sqdist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d,
               Form form = Form::fast);
// The NaN-aware cells: coordinates with a NaN on either side skipped, the sum scaled by
// d / present (divided first); -1 where no coordinate is present.
void op_nan_sqdist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d);
// Manhattan cells: flushed plain sums of |flushed difference| in feature order.
void op_l1dist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d);
// C (n × m) = A (n × k) · B (k × m): per cell the flushed fused chain over k in order.
void op_matmul(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k, std::int64_t m,
               Form form = Form::fast);
// out[0] = Σ|a[i] - b[i]| in 2048-blocks, 256 lanes and a fixed tree (absdiff_sum_item).
void op_absdiff_sum(const float* a, const float* b, float* out, std::int64_t N);
// Both vectors are folded whole before the one sum is stored.
inline constexpr bool op_absdiff_sum_reads_first = true;

// out (n × m) = kernel(X[i], Y[j]) of `kind` (items::kernel_value).
void op_kernel(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d,
               std::int64_t kind, float gamma, float coef0, std::int64_t degree, Form form = Form::fast);
// out[i] = code(flush(fma(a, flush(in[i]), b))) (items::unary_item); out may be in.
void op_unary(const float* in, float* out, std::int64_t n, std::int64_t code, float a, float b);
// Its footprint: out[i] from in[i] alone, lanes of n.
struct UnaryFootprint {
  core::ReadExtent in;
  core::WriteExtent out;
};
inline UnaryFootprint unary_footprint(std::int64_t n) { return {.in = core::lane_reads(n), .out = core::lane_writes(n)}; }

// Rows of dist / idx (n × k): the k nearest of the m candidates of each row, ascending,
// ties by index, free slots (+inf, -1), NaN and +inf never listed, the row's own index
// skipped when exclude. k = 0 writes nothing. m < 2^31.
void op_knn_select(const float* D, float* dist, std::int32_t* idx, std::int64_t n, std::int64_t m,
                   std::int64_t k, bool exclude);
// Form::plain: row by row (items::knn_sq_item), the same bits for apart buffers.
void op_knn_sq(const float* Q, const float* R, float* dist, std::int32_t* idx, std::int64_t n, std::int64_t m,
               std::int64_t d, std::int64_t k, bool exclude, Form form = Form::fast);
// op_knn_sq's bits, every row on the calling thread.
void op_knn_sq_tiled(const float* Q, const float* R, float* dist, std::int32_t* idx, std::int64_t n,
                     std::int64_t m, std::int64_t d, std::int64_t k, bool exclude, Form form = Form::fast);
// conn (n × m): 1 where row i lists column j among its k indices (negatives skipped), else
// 0. Indices are trusted to lie below m.
void op_knn_graph(const std::int32_t* idx, float* conn, std::int64_t n, std::int64_t m, std::int64_t k);

// Local reachability densities and negated outlier factors of n query rows from their k
// neighbours (trusted reference indices); see items::lof_lrd_item, items::lof_score_item.
void op_lof_lrd(const float* dist, const std::int32_t* idx, const float* ref_dist, float* lrd, std::int64_t k,
                std::int64_t n);
void op_lof_score(const std::int32_t* idx, const float* ref_lrd, const float* lrd, float* score, std::int64_t k,
                  std::int64_t n);
// op_lof_score's footprint: score[i] from lrd[i], read first (score exactly over lrd is in
// place). ref_lrd, read by index as far as the indices reach, is no lane and has no count in
// the dimensions: the caller finds it from the indices (core::rows_reached) and lists it read.
struct LofScoreFootprint {
  core::ReadExtent idx, lrd;
  core::WriteExtent score;
};
inline LofScoreFootprint lof_score_footprint(std::int64_t k, std::int64_t n) {
  return {.idx = core::reads(core::host_sat_mul(n, k)), .lrd = core::lane_reads(n), .score = core::lane_writes(n)};
}

// out (n × d): every NaN cell of X imputed from the k nearest donor rows of F (m × d) that
// have the column (items::knn_impute_item); other cells copied. k = 0 admits no donor.
void op_knn_impute(const float* X, const float* F, float* out, std::int64_t n, std::int64_t m, std::int64_t d,
                   std::int64_t k, std::int64_t weights);
// The same for the `count` listed cells (trusted flat indices in [0, n·d)) only.
void op_knn_impute_cells(const std::int32_t* cells, const float* X, const float* F, float* out, std::int64_t n,
                         std::int64_t m, std::int64_t d, std::int64_t k, std::int64_t weights, std::int64_t count);

}  // namespace deruzo::x_neighbors::host_ops
