#pragma once
// Element-wise and reduction steps of a small MLP trainer on blocks of 1..256 rows and
// 1..64 columns, every input and output checked finite.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::training::host::mlp_oracle {

// Refuses "small MLP operation has nonfinite input or output" at the first NaN or infinity.
void host_mlp_finite(std::span<const float> values);

// Each refuses rows outside 1..256 or cols outside 1..64 ("small MLP operations require
// rows 1..256 and cols 1..64") first, then non-finite inputs in argument order, then a
// non-finite result. x, activation, upstream: rows·cols; bias: cols.
// out[u] = flush(flush(x[u]) + flush(bias[u mod cols])), and with relu_flag 1 a result <= 0
// becomes +0; relu_flag other than 0 or 1 refuses "mlp_bias_activation relu_flag must be 0
// or 1" (after the size check).
std::vector<float> host_mlp_bias_activation(std::span<const float> x, std::span<const float> bias, std::int64_t rows,
                                            std::int64_t cols, std::int64_t relu_flag);
// out[i] = flush(upstream[i]) where activation[i] > 0 (unflushed compare), else +0.
std::vector<float> host_mlp_relu_backward(std::span<const float> activation, std::span<const float> upstream,
                                          std::int64_t rows, std::int64_t cols);
// out[j] = the sequential sum down the rows of flush(x[r·cols + j]), flushed per step.
std::vector<float> host_mlp_sum_rows(std::span<const float> x, std::int64_t rows, std::int64_t cols);

}  // namespace deruzo::training::host::mlp_oracle
