#pragma once
// Entry functions of deruzo_statespace, defined by the family units of this folder.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include "bindings/args.hpp"

#define DERUZO_STATESPACE_ENTRIES(X)                                                              \
  X(mamba_host_numeric_mode) X(mamba_host_vendor) X(mamba_host_column) X(mamba_host_sabotage)     \
  X(mamba_vendor) X(mamba_numeric_mode) X(mamba1_profile) X(mamba1_forward) X(mamba1_backward)    \
  X(mamba1_decode_step) X(mamba2_forward) X(mamba2_decode_step) X(mamba2_backward)                \
  X(mamba3_owned_weights_enabled) X(mamba3_prefill_session_create, mamba3_owned_create)           \
  X(mamba3_prefill_session_reports_optional, mamba3_owned_reports_optional)                       \
  X(mamba3_prefill_session_info, mamba3_owned_info)                                               \
  X(mamba3_prefill_session_close, mamba3_owned_close)                                             \
  X(mamba3_prefill_session_install_weights, mamba3_owned_install)                                 \
  X(mamba3_prefill_session_forward_owned, mamba3_owned_forward)                                   \
  X(mamba3_prefill_session_backward_owned, mamba3_owned_backward)                                 \
  X(mamba3_prefill_session_export_weights, mamba3_owned_export) X(mamba3_forward)                 \
  X(mamba3_forward_fresh) X(mamba3_decode_step) X(mamba3_backward) X(mamba3_forward_tape_enabled)

namespace deruzo_statespace {
DERUZO_STATESPACE_ENTRIES(DERUZO_DECLARE_ENTRY)

// Forward and decode: each reads its inputs, weights and carried state from caller memory,
// runs the family's reference block and writes output and state back (forward.cpp).

// Gradients (backward.cpp).

// The owned-weights session calls, switched off in this module: each refuses (session.cpp).
PyObject* mamba3_owned_create_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_info_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_close_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_install_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_statespace
