#pragma once
// Entry functions of deruzo_statespace, defined by the family units of this folder.
#include "bindings/args.hpp"

namespace deruzo_statespace {

// Forward and decode: each reads its inputs, weights and carried state from caller memory,
// runs the family's reference block and writes output and state back (forward.cpp).
PyObject* mamba1_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba1_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba2_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba2_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_forward_fresh_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_decode_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// Gradients (backward.cpp).
PyObject* mamba1_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba2_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// The owned-weights session calls, switched off in this module: each refuses (session.cpp).
PyObject* mamba3_owned_create_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_info_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_close_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_install_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mamba3_owned_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_statespace
