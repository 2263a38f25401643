#pragma once
// Readers of the deruzo_attention calls: address and parameter sequences (with the optional
// block options tail), optional tensors, and result writes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"

namespace deruzo_attention {

// The module's readers: addresses read by int(), worded with the transformer prefix.
inline constexpr deruzo::bindings::Readers kArgs{"transformer"};

// Optional-tensor slots after the base addresses, option values after the base params.
inline constexpr std::int64_t kAddrTail = 11;
inline constexpr std::int64_t kParamTail = 17;

// Exactly n addresses, none 0; items read as int() reads them. Interpreter lock held.
std::vector<std::int64_t> _addrs(PyObject* addrs, std::int64_t n, const char* name);
// n or n + 11 addresses; 0 refused only below n and off the nullable slot. Padded with
// zeros to n + 11 entries.
std::vector<std::int64_t> _addrs_tail(PyObject* addrs, std::int64_t n, std::int64_t nullable_slot, const char* name);
// n or n + 17 integers, unpadded and unvalidated.
std::vector<std::int64_t> _params_tail(PyObject* params, std::int64_t n, const char* name);

// One optional tensor: `count` values when `on` and the address is set (listed in `call` as
// read), empty when neither; refuses an address against its option. No interpreter lock
// needed.
std::vector<float> _opt_read(std::int64_t address, std::int64_t count, bool on, const char* tensor,
                             const char* context, deruzo::bindings::Buffers& call);
// Copies the list to caller memory at `p`, the pointer its listing gave (refuses a null one).
void _write(float* p, std::span<const float> values);

}  // namespace deruzo_attention
