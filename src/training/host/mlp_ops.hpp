#pragma once
// The small MLP operations: bias and activation over rows of at most 64 columns. Every
// check comes before the result is returned; the bits never depend on the worker count.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::training::host::mlp_ops {

// Refuses "small MLP operation has nonfinite input or output" at the first value whose
// magnitude bits are 0x7F800000 or more.
void host_mlp_finite(std::span<const float> values);

// x: rows·cols, bias: cols (1 <= rows <= 256, 1 <= cols <= 64, else "small MLP operations
// require rows 1..256 and cols 1..64"; relu_flag 0 or 1, else "mlp_bias_activation
// relu_flag must be 0 or 1"; then x, bias and the result must be finite).
// out[u] = flush(flush(x[u]) + flush(bias[u mod cols])); relu_flag 1 maps results <= 0 to +0.
std::vector<float> host_mlp_bias_activation(std::span<const float> x, std::span<const float> bias,
                                            std::int64_t rows, std::int64_t cols, std::int64_t relu_flag);

}  // namespace deruzo::training::host::mlp_ops
