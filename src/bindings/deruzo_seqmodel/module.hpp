#pragma once
// The model entries of deruzo_seqmodel, defined in the family units of this folder.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace deruzo_seqmodel {

PyObject* rnn_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* rnn_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* rnn_n_params_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* optimizer_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mlp_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* mlp_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* adafactor_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* lamb_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* layer_norm_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* epoch_schedule_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* moe_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deruzo_seqmodel
