#pragma once
// Gaussian-process kernels as postfix expressions, their kernel matrices, the shared input
// checks and the log marginal likelihood. Float32 throughout, subnormals flushed on the
// bits, fused multiply-adds only where stated; results do not depend on the worker count.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace deruzo::gaussian_process::host {

// Kind codes of the postfix nodes.
inline constexpr std::int32_t GP_K_CONST = 0;
inline constexpr std::int32_t GP_K_WHITE = 1;
inline constexpr std::int32_t GP_K_RBF = 2;
inline constexpr std::int32_t GP_K_MATERN = 3;
inline constexpr std::int32_t GP_K_SUM = 4;
inline constexpr std::int32_t GP_K_PROD = 5;
inline constexpr std::int64_t GP_MAX_NODES = 16;
inline constexpr std::int64_t GP_MAX_STACK = 4;

// A kernel in postfix order: one entry per node in the first four lists; node i uses the
// ls_len[i] length scales of `ls` from ls_off[i] (1 isotropic, n_features ARD, 0 none).
struct GPHostKernelSpec {
  std::vector<std::int32_t> kinds;
  std::vector<float> kparams;
  std::vector<std::int32_t> ls_off;
  std::vector<std::int32_t> ls_len;
  std::vector<float> ls;
};

// One node of `kind` with `param` and a copy of `ls`. Checks nothing.
GPHostKernelSpec _leaf(std::int32_t kind, float param, std::span<const float> ls);
// Refuses an empty list, then the first entry that is NaN, not > 0, or +inf ("<who>: ...").
void _validate_length_scale(std::span<const float> ls, const std::string& who);
// a's nodes, b's nodes (offsets moved past a's table), then the operator node; refuses a
// result of 17 or more nodes.
GPHostKernelSpec _combine(const GPHostKernelSpec& a, const GPHostKernelSpec& b, std::int32_t op);
// Checks the postfix structure (node count, operand counts, kinds, one result, stack depth
// at most 4) and returns the deepest operand stack needed.
std::int64_t gpr_host_kernel_stack_depth(const GPHostKernelSpec& spec);
// The structure check, then n_features >= 1 and every RBF/Matern node's length-scale slice.
void gpr_host_validate_kernel(const GPHostKernelSpec& spec, std::int64_t n_features);
// The kernel's value at distance zero (WHITE noise included), after the structure check.
float gpr_host_kernel_diag(const GPHostKernelSpec& spec);

// 0, 1, 2 for nu with bits of 0.5, 1.5, 2.5; refuses every other bit pattern.
int _matern_selector(float nu);
// rows x d: flush(flush(X[i, k]) / flush(s_k)), s_k = ls[off] when len is 1, else ls[off + k].
std::vector<float> _gpr_scaled(std::span<const float> X, std::int64_t rows, std::int64_t d, std::span<const float> ls,
                               std::int64_t off, std::int64_t len);

// K[i, j] = k(X row i, Y row j): m x n row-major, X m x d and Y n x d row-major (callers
// check the sizes). `same` puts WHITE noise on the positions (r, r). Refuses m, n or d < 1,
// then the kernel check, then an unsupported Matern nu when its leaf is reached. RBF and
// Matern leaves run row ranges as parallel tasks, 8 columns per vector.
std::vector<float> gpr_host_kernel_matrix(std::span<const float> X, std::int64_t m, std::span<const float> Y,
                                          std::int64_t n, std::int64_t d, const GPHostKernelSpec& spec, bool same);

// Refuses, in order: rows < 1, cols < 1, a length other than rows*cols, the first NaN or
// infinity in storage order ("gpr: <name> ...").
void gpr_host_validate_data(std::span<const float> X, std::int64_t rows, std::int64_t cols, const std::string& name);
// Refuses a length other than n_train, then the first NaN or infinity.
void gpr_host_validate_targets(std::span<const float> y, std::int64_t n_train);
// Refuses NaN, negatives, +inf, then every value but +0.0 and 2^-20.
void gpr_host_validate_alpha(float alpha);
// -0.5 data_fit - 0.5 logdet - (n/2) ln 2 pi in the fixed float32 order, flushed.
float gpr_host_lml(float data_fit, float logdet, std::int64_t n);

}  // namespace deruzo::gaussian_process::host
