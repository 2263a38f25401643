#pragma once
// The multilayer perceptron: its shape and flat parameter layout, the forward pass (a GEMM
// and the OP62 epilogue per layer, a row softmax for a softmax output) and prediction.
#include <cstdint>
#include <vector>

#include "sequence/exec.hpp"

namespace deruzo::sequence::mlp_fit {

// Layer widths sizes[0] = D .. sizes[L] = O; activation codes 0 identity, 1 logistic,
// 2 tanh, 3 rectifier (hidden and output), 4 softmax (output only). Layer l holds W_l
// (sizes[l] × sizes[l+1], row-major) then b_l (sizes[l+1]).
struct MLPNet {
  std::vector<std::int64_t> sizes;
  std::int64_t act_hidden = 0;
  std::int64_t act_out = 0;

  std::int64_t layers() const { return static_cast<std::int64_t>(sizes.size()) - 1; }
  static std::int64_t w_off(const MLPNet& net, std::int64_t l);
  static std::int64_t b_off(const MLPNet& net, std::int64_t l);
};

// Refuses with "<prefix>: size product overflows int64" unless the parameter count and the
// activation buffers of `rows` rows (and rows · sizes[l] per layer) fit int64 in float32 bytes.
void check_sizes(const MLPNet& net, std::int64_t rows, const char* prefix);

// acts[l + 1] (rows × sizes[l + 1]) = act(acts[l] · W_l + b_l) for every layer.
void mlp_forward(exec::HostExec& ex, const MLPNet& net, const float* params, const std::vector<float*>& acts,
                 std::int64_t rows);

// out (N × O, or N × 2 as (1 − p, p) when two_columns and O = 1) for X (N × D), chunk rows
// at a time. Sizes checked by the caller.
void mlp_predict(exec::HostExec& ex, const MLPNet& net, const float* X, std::int64_t N, const float* params,
                 float* out, std::int64_t chunk, bool two_columns);

}  // namespace deruzo::sequence::mlp_fit
