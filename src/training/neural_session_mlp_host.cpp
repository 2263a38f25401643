/*
 * Joins the rows of all sessions into one batch, so a single pair of matrix products serves them
 * together. Sizes are checked first, because the later element counts rely on them; weights and
 * inputs are then copied through _read_finite, and the hidden and output passes work on those
 * copies. The caller's out is touched only by the last copy.
 */
#include "training/neural_session_mlp_host.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "gemm/host/gemm_host_rows.hpp"

namespace deruzo::training::neural_session_mlp_host {

namespace {

}  // namespace

std::vector<float> _read_finite(const float* address, std::int64_t count, const std::string& name) {
  std::vector<float> out;
  if (count <= 0) return out;
  out.assign(address, address + count);
  for (const float v : out)
    if (nonfinite(v)) throw Refusal("neural MLP sessions: nonfinite " + name);
  return out;
}

std::int64_t nn_mlp_sessions_host(std::span<const float* const> inputs, std::span<const std::int64_t> rows,
                                  const float* w1, const float* b1, const float* w2, const float* b2, float* out,
                                  std::int64_t d_in, std::int64_t hidden, std::int64_t d_out) {
  constexpr std::int64_t kMax = 2147483647;
  if (d_out < 1 || inputs.size() != rows.size() || hidden < 1 || d_in < 1 || rows.empty())
    throw Refusal("neural MLP sessions: invalid metadata");
  const std::int64_t K = std::max({d_in, hidden, d_out});
  // Dividing tests each weight size without forming the product. With d_in 65536 and hidden 32768,
  // kMax / d_in is 32767, below hidden, so the 2^31 weights are refused.
  if (K > kMax || kMax / d_in < hidden || kMax / hidden < d_out)
    throw Refusal("neural MLP sessions: weights exceed index range");
  std::int64_t R = 0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (rows[j] < 0 || rows[j] > kMax - R || (rows[j] > 0 && reinterpret_cast<std::intptr_t>(inputs[j]) <= 0))
      throw Refusal("neural MLP sessions: invalid session rows/address");
    R += rows[j];
  }
  // K is the widest layer, so this one test bounds R * d_in, R * hidden and R * d_out.
  if (R > kMax / K) throw Refusal("neural MLP sessions: activation exceeds index range");
  const std::vector<float> W1 = _read_finite(w1, d_in * hidden, "weights");
  const std::vector<float> B1 = _read_finite(b1, hidden, "weights");
  const std::vector<float> W2 = _read_finite(w2, hidden * d_out, "weights");
  const std::vector<float> B2 = _read_finite(b2, d_out, "weights");
  std::vector<float> X;
  X.reserve(static_cast<std::size_t>(R * d_in));
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const std::vector<float> part = _read_finite(inputs[j], rows[j] * d_in, "input");
    X.insert(X.end(), part.begin(), part.end());
  }
  // An empty batch returns only after the weights were read, so a non-finite weight still refuses.
  if (R == 0) return 0;
  std::vector<float> H = gemm::host::gemm_host_rows(X, W1, 1, R, hidden, d_in, false);
  for (std::size_t u = 0; u < H.size(); ++u) {
    const float v = flush(flush(H[u]) + flush(B1[u % static_cast<std::size_t>(hidden)]));
    // Negative zero becomes +0 here, while a NaN fails the comparison and is kept, not hidden as a
    // zero.
    H[u] = v <= 0.0f ? 0.0f : v;
  }
  std::vector<float> Z = gemm::host::gemm_host_rows(H, W2, 1, R, d_out, hidden, false);
  for (std::size_t o = 0; o < Z.size(); ++o) {
    Z[o] = flush(flush(Z[o]) + flush(B2[o % static_cast<std::size_t>(d_out)]));
    if (nonfinite(Z[o])) throw Refusal("neural MLP sessions: nonfinite logits");
  }
  std::memcpy(out, Z.data(), Z.size() * sizeof(float));
  return R * d_out;
}

}  // namespace deruzo::training::neural_session_mlp_host
