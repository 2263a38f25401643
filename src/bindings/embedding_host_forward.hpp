#pragma once
// The embedding forward entry that deruzo_embed and deruzo_embedpred both register, and the
// backward configuration rule of the embedding modules.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "bindings/hostptr.hpp"
#include "embedding/checks/embedding_oracle.hpp"

namespace deruzo::bindings {

// (V, d, padding_idx, accumulate) when padding_idx is -1 or in [0, V); otherwise
// "embedding: padding_idx = <p> is outside [0, <V>) REFUSED (contract 8; -1 means no
// padding row)".
embedding::checks::embedding_oracle::EmbConfig embedding_host_config(std::int64_t V, std::int64_t d,
                                                                     std::int64_t padding_idx, bool accumulate);

// embedding_forward(addrs = [W, ids, y_out], params = [V, d, T]): every check and copy with
// the lock held, the gather without it; returns T·d.
PyObject* embedding_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo::bindings
