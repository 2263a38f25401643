#pragma once
// Argument readers of the deruzo_seqmodel entries. A Python error on the way becomes a
// PyFailure (raised by `guarded` as Exception with the interpreter's text).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace deruzo::sequence::pyapi {

// int(obj) as a float32 buffer address; 0 is refused with
// "sequence: null float32 buffer for <name>". Negative and unaligned values pass.
float* fptr(PyObject* obj, const char* name);
// int(seq[i]) as int64 (floats truncate, True reads 1).
std::int64_t ival(PyObject* seq, std::int64_t i);
// float(seq[i]) rounded once to float32.
float fval(PyObject* seq, std::int64_t i);

}  // namespace deruzo::sequence::pyapi
