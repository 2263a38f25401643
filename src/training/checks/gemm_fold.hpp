#pragma once
// One-element reference GEMM folds written as plain loops: the sum of a list (a product
// with a column of ones) and its sum of squares (its product with itself). Each returns
// exactly the bits gemm_host_rows gives for that 1 × 1 product of depth n (standard leaves,
// flushed fma chains from +0, the balanced pairwise tree), without packing operands that
// a single output cannot reuse.
#include <cstdint>
#include <span>

namespace deruzo::training::checks::gemm_fold {

// gemm_host_rows(values, ones, op 0, 1, 1, n)[0]; +0 for an empty list.
float fold_sum(std::span<const float> values);
// gemm_host_rows(values, values, op 1, 1, 1, n)[0]; +0 for an empty list.
float fold_sumsq(std::span<const float> values);

}  // namespace deruzo::training::checks::gemm_fold
