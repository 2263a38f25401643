#pragma once
// The reference operations of the small sequence-model layers the trainer offers: embedding
// gather and gradient, RMS normalisation and its gradients, the linear layer and its
// gradients, and the exact sum of microbatch gradient parts. They are the production path.
// Every check comes before any arithmetic; results never depend on the worker count.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/footprint.hpp"
#include "core/uninit_list.hpp"

namespace deruzo::training::host::samba_ops_oracle {

// "deruzo samba ops: non-finite <name> at flat index <i>" for the first NaN or infinity.
void host_samba_refuse_nonfinite(const std::string& name, std::span<const float> values);

// W: V·d, ids: T (the row count is their number). Refuses a non-positive shape, a
// non-finite "embedding weight", then the embedding contract (shape, ids). T·d flushed rows.
std::vector<float> host_samba_embedding_forward(std::span<const float> W, std::span<const std::int32_t> ids,
                                                std::int64_t T, std::int64_t V, std::int64_t d);
// The rows are returned: every input is read before the caller stores any of them.
inline constexpr bool host_samba_embedding_forward_reads_first = true;

// dY: T·d. Refuses a non-positive shape, a non-finite "embedding upstream gradient", then
// the contract. Returns the V·d gradient from +0 (the shared scatter).
std::vector<float> host_samba_embedding_backward(std::span<const float> dY, std::span<const std::int32_t> ids,
                                                 std::int64_t T, std::int64_t V, std::int64_t d);
// The gradient is returned: every input is read before the caller stores any of it.
inline constexpr bool host_samba_embedding_backward_reads_first = true;

// Per row, the flushed fma chain of the squares from +0 (rows values; cols < 1 gives 0).
std::vector<float> host_rms_row_sumsq(std::span<const float> x, std::int64_t rows, std::int64_t cols);

// Tasks of the RMS row passes: 1 below 32768 elements, else min(rows, physical cores)
// (not DERUZO_CPU_THREADS, no cap of 1024); fewer than 2 gives 1.
std::int64_t rms_row_tasks(std::int64_t rows, std::int64_t cols);

// x: rows·cols, w: cols. Refuses shape, eps (NaN, infinite or negative), non-finite x
// ("rms_norm input") then w ("rms_norm weight"). y = w · (inv · x) per element.
core::FloatList host_samba_rms_norm_forward(std::span<const float> x, std::span<const float> w,
                                               std::int64_t rows, std::int64_t cols, float eps);

// The same, written into y (rows·cols) after every check. Row r of y is stored from row r
// of x (every row's sum of squares taken first) and w alone, so y may lie exactly over x
// (rows of the same length); y meets w, or x in any other way, nowhere.
void host_samba_rms_norm_forward_into(std::span<const float> x, std::span<const float> w, std::int64_t rows,
                                      std::int64_t cols, float eps, std::span<float> y);
// The footprint of the forward, either form: row r of y from row r of x and all of w.
struct RmsNormForwardFootprint {
  core::ReadExtent x, w;
  core::WriteExtent y;
};
inline RmsNormForwardFootprint rms_norm_forward_footprint(std::int64_t rows, std::int64_t cols) {
  return {.x = core::row_reads(rows, cols), .w = core::reads(cols), .y = core::row_writes(rows, cols)};
}

// (dx: rows·cols, dw: cols). Refuses as the forward, then a non-finite dY ("rms_norm
// upstream gradient"). dw folds the per-row contributions as a GEMM with a row of ones.
std::pair<core::FloatList, std::vector<float>> host_samba_rms_norm_backward(std::span<const float> dY,
                                                                               std::span<const float> x,
                                                                               std::span<const float> w,
                                                                               std::int64_t rows, std::int64_t cols,
                                                                               float eps);

// The same with dx written into `dx` (rows·cols) after every check; returns dw. Row r of dx
// is stored from row r of x (read before it is stored, every row's sum of squares taken
// first), of dY and w: dx may lie exactly over x, and meets dY or w nowhere.
std::vector<float> host_samba_rms_norm_backward_into(std::span<const float> dY, std::span<const float> x,
                                                     std::span<const float> w, std::int64_t rows, std::int64_t cols,
                                                     float eps, std::span<float> dx);
// The footprint of the backward, either form: row r of dx from row r of x, with dY and w read
// whole; dw (cols) stored by the caller after dx.
struct RmsNormBackwardFootprint {
  core::ReadExtent dY, x, w;
  core::WriteExtent dx, dw;
};
inline RmsNormBackwardFootprint rms_norm_backward_footprint(std::int64_t rows, std::int64_t cols) {
  return {.dY = core::reads(core::host_sat_mul(rows, cols)),
          .x = core::row_reads(rows, cols),
          .w = core::reads(cols),
          .dx = core::row_writes(rows, cols),
          .dw = core::writes(cols)};
}

// x: M·K, W: N·K. y = x·Wᵀ (M·N) by the reference GEMM. Refuses shape, non-finite x
// ("linear input"), W ("linear weight").
std::vector<float> host_samba_linear_forward(std::span<const float> x, std::span<const float> W, std::int64_t M,
                                             std::int64_t N, std::int64_t K);
// y is returned: every input is read before the caller stores any of it.
inline constexpr bool host_samba_linear_forward_reads_first = true;

// (dX = dY·W: M·K, dW = dYᵀ·x: N·K). Refuses shape, non-finite x, W, then dY ("linear
// upstream gradient").
std::pair<std::vector<float>, std::vector<float>> host_samba_linear_backward(std::span<const float> dY,
                                                                             std::span<const float> x,
                                                                             std::span<const float> W, std::int64_t M,
                                                                             std::int64_t N, std::int64_t K);
// Both gradients are returned: every input is read before the caller stores either.
inline constexpr bool host_samba_linear_backward_reads_first = true;

// parts: A slices of n. Refuses n < 1, A < 1, A not a power of two, t_tokens not >= 1 and
// not -1, a split that changes the bits of the unsplit fold (t_tokens >= 1), non-finite
// "accumulate parts". The slices summed by the balanced pairwise tree, flushed.
std::vector<float> host_samba_accumulate(std::span<const float> parts, std::int64_t n, std::int64_t A,
                                         std::int64_t t_tokens);
// The sum is returned: every part is read before the caller stores any of it.
inline constexpr bool host_samba_accumulate_reads_first = true;

}  // namespace deruzo::training::host::samba_ops_oracle
