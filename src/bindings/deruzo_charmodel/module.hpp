#pragma once
// The entry functions of deruzo_charmodel and the argument helpers they share. The model
// calls keep the interpreter lock for their whole run; parallel work inside them runs on
// the compute runtime's workers and touches no Python object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "training/byte_lm_config.hpp"

namespace deruzo_charmodel {

using deruzo::training::byte_lm_config::ByteConfig;

// Every integer argument of the module is read through these readers.
inline constexpr deruzo::bindings::Readers kArgs{"byte LM host"};

// A shape sequence of 7, 9 or 10 integers (B, L, DM, H, KV, HD, FF[, layers, vocab[,
// chunked_head_v2]]) converted and validated; 7 values mean layers 2 and vocab 256.
ByteConfig _host_config(PyObject* shape);

// n float32 values copied from `address`: address 0 first ("deruzo: null float32 buffer
// address"), then n < 0 ("byte LM host: negative float32 copy length").
std::vector<float> _read_f32_rows(std::int64_t address, std::int64_t n);

PyObject* byte_lm_host_profile_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* byte_lm_host_logits_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* byte_lm_host_next_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* byte_lm_host_loss_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* byte_lm_host_train_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_charmodel
