/*
 * Holds three steps for small MLP blocks: bias with optional ReLU, the ReLU gradient, and a sum
 * down each column. They share no state; each checks the block size, then its inputs, computes
 * element by element and checks the result before returning it.
 */
#include "training/host/mlp_oracle.hpp"

#include <bit>

#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::training::host::mlp_oracle {

namespace {

// Runs before any rows * cols product or first() call, so those sizes lie between 1 and 16384.
void check_block(std::int64_t rows, std::int64_t cols) {
  if (rows < 1 || rows > 256 || cols < 1 || cols > 64)
    throw Refusal("small MLP operations require rows 1..256 and cols 1..64");
}

}  // namespace

void host_mlp_finite(std::span<const float> values) {
  for (const float v : values)
    if ((std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) >= 0x7f800000u)
      throw Refusal("small MLP operation has nonfinite input or output");
}

std::vector<float> host_mlp_bias_activation(std::span<const float> x, std::span<const float> bias, std::int64_t rows,
                                            std::int64_t cols, std::int64_t relu_flag) {
  check_block(rows, cols);
  if (relu_flag != 0 && relu_flag != 1) throw Refusal("mlp_bias_activation relu_flag must be 0 or 1");
  const std::size_t n = static_cast<std::size_t>(rows * cols);
  host_mlp_finite(x.first(n));
  host_mlp_finite(bias.first(static_cast<std::size_t>(cols)));
  std::vector<float> out(n);
  for (std::size_t u = 0; u < n; ++u) {
    const float y = flush(flush(x[u]) + flush(bias[u % static_cast<std::size_t>(cols)]));
    // With relu_flag 1 a sum that overflows to minus infinity becomes +0 here, so the final check
    // then refuses only positive overflow.
    out[u] = relu_flag == 1 && y <= 0.0f ? 0.0f : y;
  }
  host_mlp_finite(out);
  return out;
}

std::vector<float> host_mlp_relu_backward(std::span<const float> activation, std::span<const float> upstream,
                                          std::int64_t rows, std::int64_t cols) {
  check_block(rows, cols);
  const std::size_t n = static_cast<std::size_t>(rows * cols);
  host_mlp_finite(activation.first(n));
  host_mlp_finite(upstream.first(n));
  std::vector<float> out(n);
  // The strict > gives an activation of exactly 0 no gradient, matching the forward, which stores
  // +0 for results <= 0.
  for (std::size_t i = 0; i < n; ++i) out[i] = activation[i] > 0.0f ? flush(upstream[i]) : 0.0f;
  host_mlp_finite(out);
  return out;
}

std::vector<float> host_mlp_sum_rows(std::span<const float> x, std::int64_t rows, std::int64_t cols) {
  check_block(rows, cols);
  host_mlp_finite(x.first(static_cast<std::size_t>(rows * cols)));
  std::vector<float> out(static_cast<std::size_t>(cols));
  // With cols = 3 and rows = 2, out[1] adds x[1], then x[4]. Each step rounds, so another row
  // order could change the bits.
  for (std::int64_t j = 0; j < cols; ++j) {
    float acc = 0.0f;
    for (std::int64_t r = 0; r < rows; ++r) acc = flush(acc + flush(x[static_cast<std::size_t>(r * cols + j)]));
    out[static_cast<std::size_t>(j)] = acc;
  }
  host_mlp_finite(out);
  return out;
}

}  // namespace deruzo::training::host::mlp_oracle
