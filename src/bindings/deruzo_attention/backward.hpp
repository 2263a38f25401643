#pragma once
// The stateless backward call of deruzo_attention, and the weight copy it shares with the
// session tape calls.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/buffers.hpp"
#include "transformer/checks/transformer_fixture.hpp"

namespace deruzo_attention {

// Copies the nine default-block weights from addrs[first .. first + 8] (slot order of the
// backward call) and checks them as a default-options record with rope_positions L.
// Counts are checked products of the sizes, refused with "<prefix>: size product overflows
// int64". Each tensor is listed in `call` as read.
deruzo::transformer::checks::transformer_fixture::TransformerWeights _default_weights_from(
    const std::vector<std::int64_t>& addrs, std::size_t first, std::int64_t d_model, std::int64_t n_heads,
    std::int64_t n_kv_heads, std::int64_t head_dim, std::int64_t intermediate, std::int64_t L, const char* prefix,
    deruzo::bindings::Buffers& call);

// Lists the gradients, each by the length computed for it, from slot `first` on, asks the
// verdict and writes them in slot order: every input was copied before, so only gradients
// over each other meet, and then the writes run under the one-worker scope.
void write_gradients(deruzo::bindings::Buffers& call, const std::vector<std::int64_t>& addrs, std::size_t first,
                     const std::vector<std::vector<float>>& grads);

// transformer_backward(addrs, params): 21 addresses, 8 scalars; returns 0 after writing the
// ten gradients to slots 11 to 20.
PyObject* transformer_backward_run(PyObject* addrs, PyObject* params);

}  // namespace deruzo_attention
