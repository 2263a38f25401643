#pragma once
// The entry functions of deruzo_trainer and the argument readers they share.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "bindings/args.hpp"
#include "training/checks/loss_oracle.hpp"

#define DERUZO_TRAINER_ENTRIES(X)                                                                 \
  X(neural_arithmetic_profile) X(training_host_numeric_mode) X(training_host_vendor)              \
  X(training_host_column) X(training_host_sabotage) X(training_numeric_mode) X(training_vendor)   \
  X(optimizer_step) X(ce_loss) X(mlp_bias_activation) X(mlp_relu_backward) X(mlp_sum_rows)        \
  X(clip_grad_norm) X(accumulate) X(accumulation_is_aligned) X(embedding_forward)                 \
  X(embedding_backward) X(rms_norm_forward) X(rms_norm_backward) X(linear_forward) X(neural_gemm) \
  X(mlp_sessions) X(mlp_sessions_rows) X(residual_dropout) X(residual_dropout_backward)           \
  X(linear_backward) X(neural_rng) X(chunked_lm_head_v2_loss) X(chunked_lm_head_v2_train)         \
  X(training_chunked_lm_head_enabled) X(training_experiment_profile)

namespace deruzo_trainer {
DERUZO_TRAINER_ENTRIES(DERUZO_DECLARE_ENTRY)

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"training host"};
// One integer argument: booleans refused ("training host: integers expected, not
// booleans"), otherwise operator.index(obj) read as int64.
std::int64_t _index(PyObject* obj);
// Exactly n non-zero addresses, each converted as int() does: "<name>: addresses must
// contain <n> entries, got <len>", "<name>: null buffer address at slot <i>".
std::vector<std::int64_t> _addrs(PyObject* addrs, Py_ssize_t n, const char* name);
// "<name>: params must contain <n> values, got <len>" unless len(params) == n.
void _params(PyObject* params, Py_ssize_t n, const char* name);

// values[0 .. len) to the float32 buffer at dst (large lists in parallel blocks); checks
// nothing.
void _write_f32(std::span<const float> values, float* dst);
// The tensor count's refusals, which come before the offsets are listed at n_tensors + 1.
void _host_tensor_count(std::int64_t n_tensors, const char* name);
// The n_tensors + 1 int32 offsets at src (n_tensors passed _host_tensor_count first):
// offsets[0] = 0, every tensor non-empty.
std::vector<std::int64_t> _host_offsets(const std::int32_t* src, std::int64_t n_tensors);


}  // namespace deruzo_trainer
