#pragma once
// Row-level kernels of a tree-ensemble trainer: gathers, scatters and accumulations, the
// seeded draw stream and the row draws built on it, class counts and row-wise softmax and
// normalisation. Serial, in index order, on caller buffers; refusals carry "x_trees ".
#include <cstdint>
#include <vector>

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
// out[i] = src[idx[i]], checked as it writes (a refusal leaves out[0..i) written).
void gather_i32(const std::int32_t* src, std::int64_t src_n, const std::int32_t* idx, std::int64_t n, std::int32_t* out);
// dst[rows[i], col0 + j] = src[i, j] widened; the rows were checked by the caller.
void scatter(double* dst, std::int64_t dst_width, const float* src, const std::int32_t* rows, std::int64_t n,
             std::int64_t width, std::int64_t col0);
// out[i * k + j] = column j's word i.
void stack_w64(const std::uint64_t* const* columns, std::int64_t k, std::int64_t n, std::uint64_t* out);
// cols[i] = sampled[cols[i]] for cols[i] >= 0, after checking every cols[i] < m.
void remap_cols(std::int32_t* cols, std::int64_t n, const std::int32_t* sampled, std::int64_t m);
// acc[r, cols[j]] = w * src[r, j] + acc[r, cols[j]], after checking every column.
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
// Draws with replacement in proportion to the weights (blocked prefix sums, bisection).
void weighted_sample(const double* weights, std::int64_t n, std::int32_t* out, std::int64_t n_draw, std::int64_t seed,
                     std::int64_t stream);

// ---- classes and rows ----
// counts zeroed, then one per float32 code (whole numbers in [0, k)), checked as it counts.
void class_counts(const float* codes, std::int64_t n, std::int64_t k, std::int32_t* counts);
// Row-wise softmax with portable_exp64, and row-wise normalisation, in place.
void softmax_rows(double* buf, std::int64_t n_rows, std::int64_t n_cols);
void normalize_rows(double* buf, std::int64_t n_rows, std::int64_t n_cols);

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
// The probability of one decision value under the fitted pair.
double platt_probability(double A, double B, double score);

// Segmented inclusive prefix sums (doubling order), never across a segment start.
void iso_seg_scan(std::vector<double>& values, const std::vector<std::uint8_t>& flags, std::int64_t n);
// Pool-adjacent-violators fit of a non-decreasing step function: knots kx (distinct x,
// ascending) and ky; returns their number. Refuses n < 1.
std::int64_t isotonic_fit(const double* x, const double* y, std::int64_t n, double* kx, double* ky);
// Linear interpolation between the knots, clipped at both ends.
void isotonic_predict_strided(const double* kx, const double* ky, std::int64_t k, const double* x,
                              std::int64_t x_stride, std::int64_t m, double* out, std::int64_t out_stride);

}  // namespace deruzo::xtrees::ops
