// The deruzo_seqmodel argument readers, on an embedded interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bindings/args.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"

using deruzo::sequence::pyapi::fptr;
using deruzo::sequence::pyapi::fval;
using deruzo::sequence::pyapi::ival;

namespace {

PyObject* eval(const char* expr) {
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

}  // namespace

TEST(SeqReaders, AddressesIntegersAndFloats) {
  PyObject* zero = eval("0");
  EXPECT_EQ(refusal_text([&] { fptr(zero, "mean"); }), "Exception: sequence: null float32 buffer for mean");
  PyObject* f = eval("4096.0");
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(fptr(f, "x")), 4096);
  PyObject* neg = eval("-8");
  EXPECT_EQ(reinterpret_cast<std::intptr_t>(fptr(neg, "x")), -8);
  EXPECT_EQ(refusal_text([&] { fptr(eval("'a'"), "x"); }),
            "Exception: invalid literal for int() with base 10: 'a'");

  PyObject* params = eval("[3.9, True, 0.1, 'text', 2**70, -7]");
  EXPECT_EQ(ival(params, 0), 3);
  EXPECT_EQ(ival(params, 1), 1);
  EXPECT_EQ(ival(params, 5), -7);
  EXPECT_EQ(refusal_text([&] { ival(params, 6); }), "Exception: list index out of range");
  EXPECT_NE(refusal_text([&] { ival(params, 4); }), "");
  EXPECT_EQ(fval(params, 2), 0.1f);
  EXPECT_EQ(fval(params, 1), 1.0f);
  EXPECT_EQ(refusal_text([&] { fval(params, 3); }), "Exception: must be real number, not str");
  PyObject* tup = eval("(5, 6.5)");
  EXPECT_EQ(ival(tup, 0), 5);
  EXPECT_EQ(fval(tup, 1), 6.5f);
  EXPECT_FALSE(PyErr_Occurred());
  for (PyObject* o : {zero, f, neg, params, tup}) Py_DECREF(o);
}
