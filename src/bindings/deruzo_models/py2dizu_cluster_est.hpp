#pragma once
// Python array.array objects for the clustering entries: creation from a zero-filled byte
// string and the address of an array's buffer.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace deruzo::bindings {

// array.array(type_code, bytes(byte_count)): a new reference, or PyFailure.
PyObject* _new_array(PyObject* array_module, const char* type_code, std::int64_t byte_count);

// int(array.buffer_info()[0]).
std::int64_t _array_addr(PyObject* array);

}  // namespace deruzo::bindings
