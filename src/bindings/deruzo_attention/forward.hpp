#pragma once
// The stateless forward calls of deruzo_attention and their shared runner.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/buffers.hpp"
#include "transformer/block_options.hpp"
#include "transformer/checks/transformer_fixture.hpp"

namespace deruzo_attention {

// Copies the weight slots (1–9, 13–23) of the 24-slot list into a checked record: the
// gate rule first, then the required tensors, then the optional ones against their
// options, then dims and refuse_bad_weights. Counts are checked products of the sizes.
// Each tensor copied is listed in `call` as read.
deruzo::transformer::checks::transformer_fixture::TransformerWeights _host_weights_from(
    const std::vector<std::int64_t>& addrs, std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads,
    std::int64_t head_dim, std::int64_t intermediate_size, std::int64_t rope_positions,
    const deruzo::transformer::block_options::BlockOptions& options, const char* name,
    deruzo::bindings::Buffers& call);

// One block forward over caller buffers (slot 0 x, 10/11 caches, 12 out). Caches are in
// ring layout for window > 0, compact (stride cached_tokens in, filled out) for window 0.
// Writes nothing when it refuses; returns the cache's filled count. Every input is copied
// before the first write, so only the output and the caches over each other run the block
// under the one-worker scope.
std::int64_t _run_forward(const std::vector<std::int64_t>& addrs, std::int64_t B, std::int64_t L,
                          std::int64_t d_model, std::int64_t n_heads, std::int64_t n_kv_heads, std::int64_t head_dim,
                          std::int64_t intermediate_size, std::int64_t max_tokens, std::int64_t cached_tokens,
                          std::int64_t window, bool carry_caches,
                          const deruzo::transformer::block_options::BlockOptions& options);

PyObject* transformer_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* transformer_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* transformer_forward_fresh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_attention
