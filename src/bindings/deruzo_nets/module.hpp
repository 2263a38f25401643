#pragma once
// The entry functions of deruzo_nets and the argument readers they share. The readers of
// Python objects run with the interpreter lock held; _opt_read, _finite and _write touch no
// Python object and run with it released.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/args.hpp"

#define DERUZO_NETS_ENTRIES(X)                                                                         \
  X(neural_arithmetic_profile) X(neural_host_numeric_mode) X(neural_host_vendor) X(neural_host_column) \
  X(neural_host_sabotage) X(mlp_forward_logits) X(transformer_forward_fresh) X(transformer_forward)    \
  X(transformer_forward_int15) X(transformer_decode_step) X(mamba1_forward_fresh) X(mamba1_forward)    \
  X(mamba1_decode_step) X(mamba2_forward_fresh) X(mamba2_forward) X(mamba2_decode_step)                \
  X(mamba3_forward_fresh) X(mamba3_forward) X(mamba3_decode_step) X(embedding_forward)                 \
  X(rms_norm_forward) X(linear_forward)

namespace deruzo_nets {
DERUZO_NETS_ENTRIES(DERUZO_DECLARE_ENTRY)

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"neural host"};
// Booleans refused ("neural host: integers expected, not booleans"), otherwise
// operator.index(obj) read as int64; interpreter errors pass on with their text.
std::int64_t _index(PyObject* obj);
// _index of seq[i], the item fetched by subscript.
std::int64_t _index_item(PyObject* seq, Py_ssize_t i);
// Exactly n non-zero addresses: "<name>: expected <n> addresses, got <len>",
// "<name>: address <i> is null".
std::vector<std::int64_t> _addrs(PyObject* obj, Py_ssize_t n, const char* name);
// n addresses (slot nullable_slot may be 0), optionally followed by the 11 tail addresses
// (each may be 0); always n + 11 values, the missing tail as zeros.
std::vector<std::int64_t> _addrs_tail(PyObject* obj, Py_ssize_t n, Py_ssize_t nullable_slot, const char* name);
// n scalars, or n + 17 with the block options tail; returns exactly what was given.
std::vector<std::int64_t> _params_tail(PyObject* obj, Py_ssize_t n, const char* name);
// len(obj) must be n; returns [B, L, d_model], each positive.
std::vector<std::int64_t> _shape3(PyObject* obj, Py_ssize_t n, const char* name);
// An optional float32 input, at the pointer its listing gave, whose presence must agree with
// its option: enabled and non-null copies count values (hostptr::copy_f32's "deruzo: negative
// float32 copy length" for a negative one); enabled and null, or disabled and non-null, is refused;
// disabled and null gives an empty list.
std::vector<float> _opt_read(const float* src, std::int64_t count, bool enabled, const std::string& tensor,
                             const std::string& caller);
// "<label> is not finite" at the first infinity or NaN.
void _finite(std::span<const float> values, const std::string& label);
// Copies exactly count values (count == values.size(), checked) to the caller's buffer at
// `dst`, the pointer its listing gave, in pieces over parallel tasks; count <= 0 writes
// nothing, even at a null one.
void _write(float* dst, std::span<const float> values, std::int64_t count);


}  // namespace deruzo_nets
