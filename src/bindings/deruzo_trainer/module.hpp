#pragma once
// The entry functions of deruzo_trainer and the argument readers they share.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "training/checks/loss_oracle.hpp"

namespace deruzo_trainer {

// Every integer argument of the module is read through these readers.
inline constexpr deruzo::bindings::Readers kArgs{"training host"};
// Exactly n non-zero addresses, each converted as int() does: "<name>: addresses must
// contain <n> entries, got <len>", "<name>: null buffer address at slot <i>".
std::vector<std::int64_t> _addrs(PyObject* addrs, Py_ssize_t n, const char* name);
using FloatList = deruzo::training::checks::loss_oracle::FloatList;

// values[0 .. len) to the float32 buffer at dst (large lists in parallel blocks); checks
// nothing.
void _write_f32(std::span<const float> values, std::int64_t dst);
// read_f32 with the copy split over tasks and no zero-fill first: the same refusals
// ("deruzo: null float32 buffer address", then "deruzo: negative float32 copy length").
FloatList _read_f32(std::int64_t address, std::int64_t count);
// The caller's float32 buffer itself, with read_f32's refusals: for entries that read an
// input whole before they write anything, where a copy would give the same result.
std::span<const float> _view_f32(std::int64_t address, std::int64_t count);
// The n_tensors + 1 int32 offsets at src: at least one tensor, offsets[0] = 0, every tensor
// non-empty. `name` prefixes the size-overflow refusal of an impossible tensor count.
std::vector<std::int64_t> _host_offsets(std::int64_t src, std::int64_t n_tensors, const char* name);

PyObject* optimizer_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* clip_grad_norm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* ce_loss_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* accumulate_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* accumulation_is_aligned_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* embedding_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* embedding_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* rms_norm_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* rms_norm_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* linear_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* linear_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mlp_bias_activation_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mlp_relu_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mlp_sum_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mlp_sessions_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mlp_sessions_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* neural_gemm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* residual_dropout_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* residual_dropout_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* neural_rng_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* chunked_lm_head_v2_loss_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* chunked_lm_head_v2_train_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_trainer
