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

// The counts check_sizes has formed: the parameters (MLPNet::w_off of the last layer), and
// rows · sizes[0] inputs and rows · sizes[L] outputs.
struct MLPSizes {
  std::int64_t params, inputs, outputs;
};
// Refuses with "<prefix>: size product overflows int64" unless the parameter count and the
// activation buffers of `rows` rows (and rows · sizes[l] per layer) fit int64 in float32 bytes.
MLPSizes check_sizes(const MLPNet& net, std::int64_t rows, const char* prefix);

// acts[l + 1] (rows × sizes[l + 1]) = act(acts[l] · W_l + b_l) for every layer.
void mlp_forward(exec::HostExec& ex, const MLPNet& net, const float* params, const std::vector<float*>& acts,
                 std::int64_t rows);

// out (N × O, or N × 2 as (1 − p, p) when two_columns and O = 1) for X (N × D), chunk rows
// at a time. Sizes checked by the caller.
void mlp_predict(exec::HostExec& ex, const MLPNet& net, const float* X, std::int64_t N, const float* params,
                 float* out, std::int64_t chunk, bool two_columns);
// X and params are copied in before anything is computed; out is copied out at the end.
inline constexpr bool mlp_predict_reads_first = true;

// layer_sums[l] = Σ W_l² (flushed FMA chain per 4096-weight block, blocks folded in order);
// `partials` holds one value per block. Same bits for every worker count.
void _l2_blocked(exec::HostExec& ex, const MLPNet& net, const float* params, float* layer_sums, float* partials);

// Trains the perceptron on X (N × D) and Y (N × O float32 targets, or N int32 codes when
// target_codes is 1 (one-hot) or 2 (the code as the single target)) by mini-batch Adam
// (solver 0) or momentum SGD; params (P floats) is read first and overwritten with the
// trained values at the end; loss_curve[e] receives epoch e's loss. Returns the epochs run.
// Arguments are checked by the caller (codes under target_codes = 1 lie in [0, O)).
std::int64_t mlp_fit(exec::HostExec& ex, const MLPNet& net, const float* X, const void* Y, std::int64_t N,
                     float* params, float* loss_curve, std::int64_t loss_kind, std::int64_t solver,
                     std::int64_t lr_schedule, bool nesterov, std::int64_t batch_size, std::int64_t max_iter,
                     bool shuffle, std::uint64_t seed, std::int64_t patience, float lr0, float beta1, float beta2,
                     float eps, float momentum, double decay_power, float alpha, double tol,
                     std::int64_t target_codes);
// X, Y and params are copied in before training; each epoch's loss is stored after it and
// params copied out at the end.
inline constexpr bool mlp_fit_reads_first = true;

}  // namespace deruzo::sequence::mlp_fit
