#pragma once
// Transformer sessions: a Python object owning one HostTransformerSession, which keeps at
// most one attention tape between a forward tape call and the backward that consumes it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo_attention {

// Creates the _TransformerSession type, records it under
// "deruzo_attention.HostTransformerSession" and adds it to the module; false with an error set.
bool add_session_type(PyObject* module);

PyObject* transformer_session_create_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* transformer_session_close_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* transformer_session_discard_tape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* transformer_session_invalidate_tape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* transformer_session_forward_tape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* transformer_session_backward_tape_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_attention
