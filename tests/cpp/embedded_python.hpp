#pragma once
// An embedded interpreter for the tests of the binding readers: evaluate an expression, and
// the refusal text a binding would raise for a reader call.
#include <string>

#include "bindings/args.hpp"

namespace embedded_python {

inline PyObject* eval(const char* expr) {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* v = PyRun_String(expr, Py_eval_input, globals, globals);
  Py_DECREF(globals);
  if (!v) PyErr_Print();
  return v;
}

// The message the calling binding would raise for body().
template <class F>
std::string refusal_text(F&& body) {
  PyObject* r = deruzo::bindings::guarded([&]() -> PyObject* {
    body();
    Py_RETURN_NONE;
  });
  if (r) {
    Py_DECREF(r);
    return "";
  }
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  std::string out = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": ";
  PyObject* s = PyObject_Str(value);
  out += PyUnicode_AsUTF8(s);
  Py_XDECREF(s);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return out;
}

}  // namespace embedded_python
