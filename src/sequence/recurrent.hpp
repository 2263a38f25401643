#pragma once
// Recurrent networks (tanh or ReLU RNN, LSTM, GRU stacks with a linear head on the last
// hidden state): shape, flat parameter layout, work buffers, forward and backward passes,
// prediction and training; the optimizer configuration and step (element update OP11) that
// the training uses.
#include <cstdint>
#include <vector>

#include "core/footprint.hpp"
#include "sequence/exec.hpp"

namespace deruzo::sequence::recurrent {

// One optimizer rule and its five hyper-parameters; kinds 0-4 and 7-9 reach here from
// Python (5 and 6 are filled into the launch record by their own caller).
struct OptConfig {
  std::int64_t kind = 0;
  std::int64_t flag = 0;
  float c0 = 0.0f, c1 = 0.0f, c2 = 0.0f, c3 = 0.0f, c4 = 0.0f;
};

// Bias-correction products carried from step to step; (1, 1, 1) before step 1.
struct OptState {
  float beta1_pow = 1.0f;
  float beta2_pow = 1.0f;
  float mu_product = 1.0f;
};

// The per-step scalars of step t (one-based) and the state after it.
struct OptScalars {
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
  OptState state;
};

// Pure: the element-independent scalars of step t with learning rate lr.
OptScalars opt_scalars(const OptConfig& cfg, const OptState& state, std::int64_t t, float lr);

// One step over n elements in place: params, grads (n each) and the state buffers the kind
// uses (others may be any non-null placeholder). Returns the state for step t + 1.
OptState opt_step(exec::HostExec& ex, const OptConfig& cfg, const OptState& state, std::int64_t t, float lr,
                  float* params, const float* grads, float* state1, float* state2, float* state3, std::int64_t n);
// The state buffers rule cfg reads and writes: one it does not use is never read, so its
// slot may hold any placeholder.
struct OptUses {
  bool state1, state2, state3;
};
inline OptUses opt_uses(const OptConfig& cfg) {
  const std::int64_t k = cfg.kind;
  const bool first = (k == 0 && !(cfg.c0 == 0.0f)) || k == 1 || k == 2 || k == 8 || k == 9 || k == 7 ||
                     (k == 3 && cfg.c4 > 0.0f);
  const bool second = k == 1 || k == 2 || k == 8 || k == 9 || k == 3 || k == 4;
  return {first, second, k == 3 && (cfg.flag & 1) != 0};
}
// opt_step's footprint: element i of params and of each state the rule uses read and
// written by step i alone, grads[i] read by it.
struct OptStepFootprint {
  core::WriteExtent params;
  core::ReadExtent grads;
  core::WriteExtent state1, state2, state3;
};
inline OptStepFootprint opt_step_footprint(const OptConfig& cfg, std::int64_t n) {
  const OptUses u = opt_uses(cfg);
  return {.params = core::updates(n),
          .grads = core::lane_reads(n),
          .state1 = core::when(u.state1, core::updates(n)),
          .state2 = core::when(u.state2, core::updates(n)),
          .state3 = core::when(u.state3, core::updates(n))};
}

// ---- recurrent networks ------------------------------------------------------------------

// Cell kind (0 tanh RNN, 1 ReLU RNN, 2 LSTM, 3 GRU), input size I, hidden size H, layers L,
// outputs O; validated by the reader (kind 0-3, sizes >= 1).
struct Net {
  std::int64_t cell = 0;
  std::int64_t input_size = 1;
  std::int64_t hidden_size = 1;
  std::int64_t layers = 1;
  std::int64_t outputs = 1;

  std::int64_t gates() const { return cell == 2 ? 4 : (cell == 3 ? 3 : 1); }
  std::int64_t in(std::int64_t l) const { return l == 0 ? input_size : hidden_size; }
  // Offset of layer l's block (W_ih, W_hh, b_ih, b_hh); l = L gives the head (W_out, b_out).
  std::int64_t offset(std::int64_t l) const;
};

// The flat parameter count, or Refusal "<prefix>: size product overflows int64" when it
// (in float32 bytes) does not fit int64.
std::int64_t param_count(const Net& net, const char* prefix);

// Refuses with "<prefix>: size product overflows int64" unless every buffer of a work record
// for T steps and B rows (training or not) can be sized.
void check_work_sizes(const Net& net, std::int64_t T, std::int64_t B, bool training, const char* prefix);

// Executor buffers shared by the passes for one shape (T steps, at most B rows).
struct Work {
  std::vector<float*> zx, zh, gates, hs, cs;  // one per layer
  float* dzx;
  float* dzh;
  float* dh_a;
  float* dh_b;
  float* dc_next;
  float* dhs_a;
  float* dhs_b;
  float* x;
  float* ybatch;
  float* yhat;
  float* dyhat;
  float* loss_terms;
  float* one;
  float* scratch;

  Work(exec::HostExec& ex, const Net& net, std::int64_t T, std::int64_t B, bool training);
};

// Runs the stack over B rows of the time-major input x (T·B·I) and returns the top layer's
// last hidden states (B × H). Leaves every value the backward pass reads in `w`.
float* forward(exec::HostExec& ex, const Net& net, const float* W, const float* x, std::int64_t T, std::int64_t B,
               Work& w);
// out (B × O) = h (B × H) · W_outᵀ + b_out.
void head(exec::HostExec& ex, const Net& net, const float* W, const float* h, std::int64_t B, float* out);

// C (rows × cols, row stride ldc) = Σ_p A[i·a_row + p·a_inner] · B[p·b_inner + j·b_col] over
// p < K, in chunks of Q positions (Q = 512, doubled while Q² < K) folded in chunk order.
void wgrad_blocked(exec::HostExec& ex, const float* A, const float* B, float* C, std::int64_t rows,
                   std::int64_t cols, std::int64_t K, std::int64_t a_row, std::int64_t a_inner, std::int64_t b_inner,
                   std::int64_t b_col, std::int64_t ldc, float* scratch);

// The whole gradient vector (same layout as W) of the batch loss whose head-output
// gradient is in w.dyhat, after forward() over the same Bc rows.
void backward(exec::HostExec& ex, const Net& net, const float* W, float* grads, const float* x, std::int64_t T,
              std::int64_t Bc, Work& w);

// N sequences (X: N·T·I sample-major) through the network `chunk` at a time: out N × O (row
// softmax when task = 1) and, with want_seq, the top layer's states seq N·T·H. Sizes checked.
void rnn_predict(exec::HostExec& ex, const Net& net, std::int64_t task, const float* X, std::int64_t N,
                 std::int64_t T, const float* params, float* out, float* seq, bool want_seq, std::int64_t chunk);
// X and params are copied in before anything is computed; out and seq are copied out at the end.
inline constexpr bool rnn_predict_reads_first = true;

// Trains for `epochs` over batches of B rows in keyed (shuffle) or index order; lrs and
// losses hold epochs·ceil(N / B) values; params (P) read first, written at the end. Task 0
// squared error on N × O targets, task 1 cross-entropy on N checked class labels.
void rnn_fit(exec::HostExec& ex, const Net& net, std::int64_t task, const float* X, const float* y, std::int64_t N,
             std::int64_t T, std::int64_t epochs, std::int64_t B, bool shuffle, std::uint64_t seed, float* params,
             float* losses, const float* lrs, const OptConfig& cfg, float init2);
// X, y and params are copied in first and each step's rate read before its step; params and
// losses are copied out at the end.
inline constexpr bool rnn_fit_reads_first = true;

}  // namespace deruzo::sequence::recurrent
