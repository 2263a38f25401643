#pragma once
// Row-level kernels of a tree-ensemble trainer: gathers, scatters and accumulations, the
// seeded draw stream and the row draws built on it, class counts and row-wise softmax and
// normalisation. Serial, in index order, on caller buffers; refusals carry "x_trees ".
#include <cstdint>
#include <vector>

#include "core/footprint.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::xtrees::ops {

// The counter-based draw stream: draw(i) depends only on (seed, stream, i).
struct DrawStream {
  std::uint64_t base;
  DrawStream(std::int64_t seed, std::int64_t stream)
      : base(core::splitmix64_mix(core::splitmix64_mix(static_cast<std::uint64_t>(seed) + core::kSplitMix64Gamma) +
                                  static_cast<std::uint64_t>(stream) * core::kSplitMix64Gamma + 1)) {}
  std::uint64_t draw(std::uint64_t i) const { return core::splitmix64_mix(base + (i + 1) * core::kSplitMix64Gamma); }
  // A 53-bit key and the uniform key * 2^-53 in [0, 1).
  std::uint64_t key(std::uint64_t i) const { return draw(i) >> 11; }
  double unit(std::uint64_t i) const { return static_cast<double>(key(i)) * 0x1p-53; }
};

// ---- array kernels (every check before any write unless stated) ----
// out[i, j] = src[rows[i], cols[j]]; refuses a bad row, then a bad column.
void gather_f32(const float* src, std::int64_t src_rows, std::int64_t src_cols, const std::int32_t* rows,
                std::int64_t n_rows, const std::int32_t* cols, std::int64_t n_cols, float* out);
// The two checks of gather_f32, in its order: every row in [0, src_rows), then every
// column in [0, src_cols), each refused at the first bad index.
void check_gather_rows(const std::int32_t* rows, std::int64_t n_rows, std::int64_t src_rows);
void check_gather_cols(const std::int32_t* cols, std::int64_t n_cols, std::int64_t src_cols);
// out[i] = src[idx[i]], checked as it writes (a refusal leaves out[0..i) written).
void gather_i32(const std::int32_t* src, std::int64_t src_n, const std::int32_t* idx, std::int64_t n, std::int32_t* out);
// Its footprint: out[i] from idx[i] alone (src read wherever idx points), so idx and out
// are element lanes; src is a plain read.
struct GatherI32Footprint {
  core::ReadExtent src, idx;
  core::WriteExtent out;
};
inline GatherI32Footprint gather_i32_footprint(std::int64_t src_n, std::int64_t n) {
  return {.src = core::reads(src_n), .idx = core::lane_reads(n), .out = core::lane_writes(n)};
}
// dst[rows[i], col0 + j] = src[i, j] widened; the rows were checked by the caller.
void scatter(double* dst, std::int64_t dst_width, const float* src, const std::int32_t* rows, std::int64_t n,
             std::int64_t width, std::int64_t col0);
// out[i * k + j] = column j's word i.
void stack_w64(const std::uint64_t* const* columns, std::int64_t k, std::int64_t n, std::uint64_t* out);
// cols[i] = sampled[cols[i]] for cols[i] >= 0, after checking every cols[i] < m.
void remap_cols(std::int32_t* cols, std::int64_t n, const std::int32_t* sampled, std::int64_t m);
// acc[r, cols[j]] = w * src[r, j] + acc[r, cols[j]], after checking every column.
// The check of accumulate_cols: every column in [0, acc_width), refused at the first bad one.
void check_accumulate_cols(const std::int32_t* cols, std::int64_t m, std::int64_t acc_width);
void accumulate_cols(double* acc, std::int64_t n, std::int64_t acc_width, const float* src, const std::int32_t* cols,
                     std::int64_t m, double w);
// acc[rows[i], :] += src[i, :], checked as it adds.
void accumulate_rows(double* acc, std::int64_t acc_rows, std::int64_t width, const double* src,
                     const std::int32_t* rows, std::int64_t n);
// acc[r, j] = (j == codes[r] ? hot : cold) + acc[r, j], checked as it adds.
void accumulate_onehot(double* acc, std::int64_t n, std::int64_t k, const std::int32_t* codes, double hot, double cold);

// ---- row draws ----
// With replacement: out[i] = draw(i) mod n_pool; without: the n_draw rows of smallest key,
// ascending. Refuses n_pool <= 0 or n_draw > n_pool without replacement.
void sample_indices(std::int32_t* out, std::int64_t n_pool, std::int64_t n_draw, bool replace, std::int64_t seed,
                    std::int64_t stream);
void uniform(double* out, std::int64_t n, std::int64_t seed, std::int64_t stream);
// Rows kept when fraction > unit(r), ascending; at least the row of smallest key.
std::int64_t bag_rows(std::int32_t* out, std::int64_t n_rows, std::int64_t seed, std::int64_t stream, double fraction);
// The rows of [0, n_rows) that the bag does not name, ascending.
std::int64_t unseen_rows(const std::int32_t* bag, std::int64_t n_bag, std::int64_t n_rows, std::int32_t* out);
// Every bagged row is read into a mask before the first unseen row is stored.
inline constexpr bool unseen_rows_reads_first = true;
// Draws with replacement in proportion to the weights (blocked prefix sums, bisection).
void weighted_sample(const double* weights, std::int64_t n, std::int32_t* out, std::int64_t n_draw, std::int64_t seed,
                     std::int64_t stream);

// ---- classes and rows ----
// counts zeroed, then one per float32 code (whole numbers in [0, k)), checked as it counts.
void class_counts(const float* codes, std::int64_t n, std::int64_t k, std::int32_t* counts);
// Row-wise softmax with portable_exp64, and row-wise normalisation, in place; the rows
// split over workers from 131072 cells.
void softmax_rows(double* buf, std::int64_t n_rows, std::int64_t n_cols);
void normalize_rows(double* buf, std::int64_t n_rows, std::int64_t n_cols);
// Their footprint: each row read and rewritten in place by its own step alone.
struct RowsInPlaceFootprint {
  core::WriteExtent buf;
};
inline RowsInPlaceFootprint rows_in_place_footprint(std::int64_t n_rows, std::int64_t n_cols) {
  return {.buf = core::updates(n_rows > 0 && n_cols > 0 ? core::host_sat_mul(n_rows, n_cols) : 0)};
}

// ---- element and row loops of the tree tools ----
// Step i (row r) reads and writes its own elements alone: the loops split over workers on
// the span runner from core::kSpanSplitWeight steps (cells for the row loops), the same bits
// at any split; where the call's buffers meet, its scope keeps them in order.
// buf[i] = buf[i] / d.
void scale(double* buf, std::int64_t n, double d);
// buf[i] = portable_log64(buf[i] / (1 - buf[i])).
void logit(double* buf, std::int64_t n);
// buf[2i] = 1 - buf[2i + 1] for the n pairs.
void complement_pairs(double* buf, std::int64_t n);
// Their footprint: the buffer read and rewritten in place, `n` elements.
struct InPlaceFootprint {
  core::WriteExtent buf;
};
inline InPlaceFootprint in_place_footprint(std::int64_t n) { return {.buf = core::updates(n)}; }
// out[i] = float(s * src[i]).
void scale_to_f32(const double* src, std::int64_t n, double s, float* out);
// out[c] = portable_log64(counts[c] / n), the quotient raised to 1e-15 where it is not above it.
void class_priors(const std::int32_t* counts, std::int64_t k, std::int64_t n, double* out);
// out[j] = 1 where x[j] > 0, else 0.
void positive_codes(const double* x, std::int64_t n, std::int32_t* out);
// out[2i + 1] = p[i] and out[2i] = 1 - p[i], widened.
void binary_proba(const float* p, std::int64_t n, double* out);
// out[c * n + r] = src[c] for the k classes and n rows.
void fill_class_major(const double* src, std::int64_t n, std::int64_t k, double* out);
// out[r] = the first column of row r's largest score; 0 below two columns, when no score is
// read.
void argmax_rows(const double* scores, std::int64_t n_rows, std::int64_t n_cols, std::int32_t* out);
void argmax_rows(const float* scores, std::int64_t n_rows, std::int64_t n_cols, std::int32_t* out);
// The footprint of a loop from one input to one output.
struct MapFootprint {
  core::ReadExtent src;
  core::WriteExtent out;
};
// Element lanes: out[i] from src[i] alone.
inline MapFootprint lane_map_footprint(std::int64_t n) {
  return {.src = core::lane_reads(n), .out = core::lane_writes(n)};
}
inline MapFootprint binary_proba_footprint(std::int64_t n) {
  return {.src = core::reads(n), .out = core::writes(core::host_sat_mul(n, 2))};
}
inline MapFootprint fill_class_major_footprint(std::int64_t n, std::int64_t k) {
  return {.src = core::reads(k), .out = core::writes(core::sat_product(n, k))};
}
inline MapFootprint argmax_rows_footprint(std::int64_t n_rows, std::int64_t n_cols) {
  return {.src = core::reads(n_cols >= 2 ? core::sat_product(n_rows, n_cols) : 0), .out = core::writes(n_rows)};
}
// out[i] = i.
void iota_i32(std::int32_t* out, std::int64_t n);
// Its footprint: the n values written.
struct FillFootprint {
  core::WriteExtent out;
};
inline FillFootprint fill_footprint(std::int64_t n) { return {.out = core::writes(n)}; }
// dst[offset + i] = src[i].
void put_f32(float* dst, std::int64_t offset, const float* src, std::int64_t n);
inline MapFootprint put_f32_footprint(std::int64_t offset, std::int64_t n) {
  return {.src = core::reads(n), .out = core::writes(core::host_sat_add(offset, n))};
}
// out[i] = src[i * width + col]: column col of n rows.
void column_f64(const double* src, std::int64_t n, std::int64_t width, std::int64_t col, double* out);
inline MapFootprint column_f64_footprint(std::int64_t n, std::int64_t width) {
  return {.src = core::reads(core::sat_product(n, width)), .out = core::writes(n)};
}
// out[c * rows + r] = src[r * cols + c], split over the rows by their cells.
void transpose(const double* src, std::int64_t rows, std::int64_t cols, double* out);
void transpose(const float* src, std::int64_t rows, std::int64_t cols, float* out);
inline MapFootprint transpose_footprint(std::int64_t rows, std::int64_t cols) {
  const std::int64_t cells = core::sat_product(rows, cols);
  return {.src = core::reads(cells), .out = core::writes(cells)};
}
// out[i] = a[i] * b[i].
void mul_f32(const float* a, const float* b, std::int64_t n, float* out);
// Its footprint: element lanes of n.
struct MulF32Footprint {
  core::ReadExtent a, b;
  core::WriteExtent out;
};
inline MulF32Footprint mul_f32_footprint(std::int64_t n) {
  return {.a = core::lane_reads(n), .b = core::lane_reads(n), .out = core::lane_writes(n)};
}
// acc[i] = w * double(src[i]) + acc[i].
void accumulate(double* acc, const float* src, std::int64_t n, double w);
// Its footprint: acc updated in place, src an element lane.
struct AccumulateFootprint {
  core::WriteExtent acc;
  core::ReadExtent src;
};
inline AccumulateFootprint accumulate_footprint(std::int64_t n) {
  return {.acc = core::updates(n), .src = core::lane_reads(n)};
}
// out[j] = 1 where codes[j] == code, else 0; out_f64[j] the same as a float64 unless
// out_f64 is null.
void indicator_codes(const std::int32_t* codes, std::int64_t n, std::int64_t code, std::int32_t* out,
                     double* out_f64);
// Its footprint: element lanes of n, out_f64 among them where it is given.
struct IndicatorCodesFootprint {
  core::ReadExtent codes;
  core::WriteExtent out, out_f64;
};
inline IndicatorCodesFootprint indicator_codes_footprint(std::int64_t n) {
  return {.codes = core::lane_reads(n), .out = core::lane_writes(n), .out_f64 = core::lane_writes(n)};
}

// ---- boosting steps (sums over rows in blocks of 256, folded pairwise) ----
// SAMME: out = (status, estimator weight, error, weight total); misclassified rows with a
// positive weight are multiplied by exp(alpha) unless `skip`.
void samme_step(double* weights, const std::int32_t* codes_a, const std::int32_t* codes_b, std::int64_t n,
                std::int64_t n_classes, double learning_rate, bool skip, double* out);
// AdaBoost.R2 with loss 1 square, 2 exponential, else linear; slot 3 is left as it was when
// the step stops early.
void r2_step(double* weights, const float* predictions, const float* targets, std::int64_t n, std::int64_t loss,
             double learning_rate, bool skip, double* out);
// Two-column scores to margins (mode 0), decisions (1) or symmetric pairs (2).
void margin2(const double* scores, std::int64_t n, std::int64_t mode, double* out_f64, std::int32_t* out_i32);
// out = weights / their blocked sum: 0; 1 for a negative or non-finite weight, 2 for a
// total that is not positive (nothing written then).
std::int64_t normalized_weights(const float* weights, std::int64_t n, double* out);

// ---- gradients and Newton leaf values ----
// Per row: l2 (kind 0), binary log-loss (1) or multiclass softmax (2, k class-major columns).
void gradients(const double* raw, const float* targets, std::int64_t n, std::int64_t kind, double* grad, double* hess,
               float* neg_grad, std::int64_t k);
// Its footprint: for l2 and binary, element i of grad, hess and neg_grad from element i of
// raw and targets alone (element lanes); multiclass reads a row's k class-major values, n
// apart, before it writes them, so its n x k buffers are plain reads and writes.
struct GradientsFootprint {
  core::ReadExtent raw, targets;
  core::WriteExtent grad, hess, neg_grad;
};
inline GradientsFootprint gradients_footprint(std::int64_t n, std::int64_t kind, std::int64_t k) {
  if (kind != 2) {
    return {.raw = core::lane_reads(n),
            .targets = core::lane_reads(n),
            .grad = core::lane_writes(n),
            .hess = core::lane_writes(n),
            .neg_grad = core::lane_writes(n)};
  }
  const std::int64_t cells = k > 0 ? core::host_sat_mul(n, k) : 0;
  return {.raw = core::reads(cells),
          .targets = core::reads(n),
          .grad = core::writes(cells),
          .hess = core::writes(cells),
          .neg_grad = core::writes(cells)};
}
// Per-node (G, H) sums of the items (all rows, or the listed rows), blocked and folded.
std::vector<double> leaf_sums(const std::int32_t* node_of_row, const std::int32_t* rows, bool use_rows, std::int64_t m,
                              const double* grad, const double* hess, std::int64_t n_nodes);
// out[v] = -T(G) / (H + lambda) with L1 shrinkage and a step clamp, narrowed to float32.
void _newton_values_rec(const std::vector<double>& sums, std::int64_t n_nodes, double lambda, double alpha,
                        double max_delta, float* out);
void leaf_newton(const std::int32_t* node_of_row, const double* grad, const double* hess, std::int64_t n_rows,
                 std::int64_t n_nodes, double lambda, float* out, double alpha, double max_delta);
// Every node is checked and every sum taken before the first leaf value is stored.
inline constexpr bool leaf_newton_reads_first = true;
void leaf_newton_rows(const std::int32_t* node_of_row, const std::int32_t* rows, std::int64_t m, const double* grad,
                      const double* hess, std::int64_t n_rows, std::int64_t n_nodes, double lambda, double alpha,
                      double max_delta, float* out);
// Every row and node is checked and every sum taken before the first leaf value is stored.
inline constexpr bool leaf_newton_rows_reads_first = true;

// ---- tree walking and leaf utilities ----
// Refuses "x_trees apply: empty tree" at the first tree t in [t0, t1) whose end offset is
// not above its start, reading tree_offsets[t0 .. t1] in order up to it.
void check_tree_offsets(const std::int32_t* tree_offsets, std::int64_t t0, std::int64_t t1);
// out[i, t - t0] = the tree-local leaf that row i reaches in tree t, trees t0..t1-1, after
// check_tree_offsets.
void apply_trees(const std::int32_t* tree_offsets, const std::int32_t* feature, const float* threshold,
                 const std::int32_t* left_child, const float* rows, std::int64_t n_rows, std::int64_t n_cols,
                 std::int64_t t0, std::int64_t t1, std::int32_t* out);
// out[0] = depth, out[1] = leaves of a tree whose children follow their parents.
void tree_shape(const std::int32_t* left_child, std::int64_t n, std::int32_t* out);
// Both values are stored once the whole tree is read.
inline constexpr bool tree_shape_reads_first = true;
// out[i, col(leaf)] = 1.0 for every tree's reached leaf.
void onehot_leaves(const std::int32_t* leaves, const std::int32_t* tree_offsets, const std::int32_t* leaf_cols,
                   std::int64_t n_rows, std::int64_t n_trees, std::int64_t n_cols, double* out);
// k-output leaf vectors of per-class trees (tree t is class t mod k).
void spread_leaves(const float* values, const std::int32_t* tree_offsets, std::int64_t n_trees, std::int64_t k,
                   float* out);
// The weighted median of E estimators' predictions per sample.
void weighted_median(const float* predictions, const double* weights, std::int64_t n, std::int64_t E, float* out);

// ---- calibration ----
// The Platt objective: scores (float64) and labels (positive when > 0) with smoothed targets.
struct PlattHost {
  const double* scores;
  const std::int32_t* labels;
  std::int64_t n;
  double target_pos;
  double target_neg;
  // Cross-entropy of 1 / (1 + exp(A f + B)) against the targets: rows in blocks of 256,
  // the block partials folded pairwise.
  double value(double A, double B) const;
};
// Newton steps with a backtracking line search from A = 0; out[0] = A, out[1] = B.
void platt_fit(const double* scores, const std::int32_t* labels, std::int64_t n, double* out);
// A and B are stored once the fit has ended.
inline constexpr bool platt_fit_reads_first = true;
// The probability of one decision value under the fitted pair.
double platt_probability(double A, double B, double score);
// out[i · o_stride] = platt_probability(A, B, scores[i · s_stride]) for i < n; the values
// split over workers from 131072.
void platt_apply(const double* scores, std::int64_t s_stride, double* out, std::int64_t o_stride, std::int64_t n,
                 double A, double B);
// Its footprint at unit strides: out[i] from scores[i] alone, element lanes of n.
struct PlattApplyFootprint {
  core::ReadExtent scores;
  core::WriteExtent out;
};
inline PlattApplyFootprint platt_apply_footprint(std::int64_t n) {
  return {.scores = core::lane_reads(n), .out = core::lane_writes(n)};
}

// Segmented inclusive prefix sums (doubling order), never across a segment start.
void iso_seg_scan(std::vector<double>& values, const std::vector<std::uint8_t>& flags, std::int64_t n);
// Pool-adjacent-violators fit of a non-decreasing step function: knots kx (distinct x,
// ascending) and ky; returns their number. Refuses n < 1.
std::int64_t isotonic_fit(const double* x, const double* y, std::int64_t n, double* kx, double* ky);
// The knots are stored once every row is read and sorted.
inline constexpr bool isotonic_fit_reads_first = true;
// Linear interpolation between the knots, clipped at both ends; the values split over
// workers from 131072.
void isotonic_predict_strided(const double* kx, const double* ky, std::int64_t k, const double* x,
                              std::int64_t x_stride, std::int64_t m, double* out, std::int64_t out_stride);
// Its footprint at unit strides: out[i] from x[i] and the knots alone, so x and out are
// element lanes of m; the k knots are plain reads.
struct IsotonicPredictStridedFootprint {
  core::ReadExtent kx, ky, x;
  core::WriteExtent out;
};
inline IsotonicPredictStridedFootprint isotonic_predict_strided_footprint(std::int64_t k, std::int64_t m) {
  return {.kx = core::reads(k), .ky = core::reads(k), .x = core::lane_reads(m), .out = core::lane_writes(m)};
}

}  // namespace deruzo::xtrees::ops
