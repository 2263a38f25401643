#pragma once
// The entry functions of deruzo_charmodel and the argument helpers they share. The model
// calls keep the interpreter lock for their whole run; parallel work inside them runs on
// the compute runtime's workers and touches no Python object.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/args.hpp"
#include "training/byte_lm_config.hpp"

#define DERUZO_CHARMODEL_ENTRIES(X)                                                              \
  X(byte_lm_host_arithmetic_suffix) X(byte_lm_host_numeric_mode) X(byte_lm_host_vendor)          \
  X(byte_lm_host_column) X(byte_lm_host_sabotage) X(byte_lm_host_profile) X(byte_lm_host_logits) \
  X(byte_lm_host_next) X(byte_lm_host_loss) X(byte_lm_host_train_step)                           \
  X(all_finite_f32, deruzo::bindings::all_finite_f32)                                            \
  X(all_finite_f64, deruzo::bindings::all_finite_f64)                                            \
  X(cast_f64_to_f32, deruzo::bindings::cast_f64_to_f32)

namespace deruzo_charmodel {
DERUZO_CHARMODEL_ENTRIES(DERUZO_DECLARE_ENTRY)

using deruzo::training::byte_lm_config::ByteConfig;

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"byte LM host"};
// One integer: booleans refused ("byte LM host: integers expected, not booleans"), otherwise
// operator.index(obj) read as int64; interpreter errors pass through.
std::int64_t _index(PyObject* obj);
// _index of seq[i], the item fetched by subscript.
std::int64_t _index_item(PyObject* seq, Py_ssize_t i);

// A shape sequence of 7, 9 or 10 integers (B, L, DM, H, KV, HD, FF[, layers, vocab[,
// chunked_head_v2]]) converted and validated; 7 values mean layers 2 and vocab 256.
ByteConfig _host_config(PyObject* shape);

// n float32 values copied from `src` by hostptr::copy_f32, its refusals in its order but for
// one kept text: a null src ("deruzo: null float32 buffer address"), then n < 0 ("byte LM
// host: negative float32 copy length").
std::vector<float> _read_f32_rows(const float* src, std::int64_t n);


}  // namespace deruzo_charmodel
