/*
 * Adds a per-column bias to a small block of values and optionally applies ReLU, putting inputs
 * and result through one shared bit test for NaN and infinity.
 */
#include "training/host/mlp_ops.hpp"

#include <bit>
#include <cstddef>

#include "core/flush.hpp"
#include "core/refusal.hpp"

namespace deruzo::training::host::mlp_ops {

namespace {
constexpr const char* kNonfinite = "small MLP operation has nonfinite input or output";
}

void host_mlp_finite(std::span<const float> values) {
  for (const float v : values)
    if ((std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu) >= 0x7F800000u) throw Refusal(kNonfinite);
}

std::vector<float> host_mlp_bias_activation(std::span<const float> x, std::span<const float> bias,
                                            std::int64_t rows, std::int64_t cols, std::int64_t relu_flag) {
  // These bounds also keep cols from being 0 in the modulus below and n at 16384 or less.
  if (rows < 1 || rows > 256 || cols < 1 || cols > 64)
    throw Refusal("small MLP operations require rows 1..256 and cols 1..64");
  if (relu_flag != 0 && relu_flag != 1) throw Refusal("mlp_bias_activation relu_flag must be 0 or 1");
  const auto n = static_cast<std::size_t>(rows * cols);
  host_mlp_finite(x.first(n));
  host_mlp_finite(bias.first(static_cast<std::size_t>(cols)));
  std::vector<float> out(n);
  for (std::size_t u = 0; u < n; ++u) {
    float v = flush(flush(x[u]) + flush(bias[u % static_cast<std::size_t>(cols)]));
    // The <= also catches -0.0, so a zero leaves as +0.
    if (relu_flag == 1 && v <= 0.0f) v = 0.0f;
    out[u] = v;
  }
  // Finite inputs can still overflow: 3e38 + 3e38 becomes infinity.
  host_mlp_finite(out);
  return out;
}

}  // namespace deruzo::training::host::mlp_ops
