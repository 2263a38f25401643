// The deruzo_seqmodel argument readers, on an embedded interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bindings/args.hpp"
#include "embedded_python.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"

using deruzo::sequence::pyapi::fval;
using deruzo::sequence::pyapi::ival;

using embedded_python::eval;
using embedded_python::refusal_text;

TEST(SeqReaders, IntegersAndFloats) {
  PyObject* params = eval("[3.9, True, 0.1, 'text', 2**70, -7]");
  // A float is cut toward zero, and True reads as 1.
  EXPECT_EQ(ival(params, 0), 3);
  EXPECT_EQ(ival(params, 1), 1);
  EXPECT_EQ(ival(params, 5), -7);
  EXPECT_EQ(refusal_text([&] { ival(params, 6); }), "Exception: list index out of range");
  // 2**70 does not fit 64 bits; the check asks for some refusal, whatever its text.
  EXPECT_NE(refusal_text([&] { ival(params, 4); }), "");
  EXPECT_EQ(fval(params, 2), 0.1f);
  EXPECT_EQ(fval(params, 1), 1.0f);
  EXPECT_EQ(refusal_text([&] { fval(params, 3); }), "Exception: must be real number, not str");
  PyObject* tup = eval("(5, 6.5)");
  EXPECT_EQ(ival(tup, 0), 5);
  EXPECT_EQ(fval(tup, 1), 6.5f);
  // The refusals above must leave no Python error pending, or it could surface in a later call.
  EXPECT_FALSE(PyErr_Occurred());
  // Both containers are released here, after their last read.
  for (PyObject* o : {params, tup}) Py_DECREF(o);
}
