/*
 * Creates zero-filled Python array objects and reads the address of their storage, keeping each
 * intermediate reference in an Owned.
 */
#include "bindings/deruzo_models/py2dizu_cluster_est.hpp"

#include <cstring>

#include "bindings/args.hpp"

namespace deruzo::bindings {

PyObject* _new_array(PyObject* array_module, const char* type_code, std::int64_t byte_count) {
  Owned builtins(PyImport_ImportModule("builtins"));
  Owned bytes_type(PyObject_GetAttrString(builtins.get(), "bytes"));
  Owned count(PyLong_FromLongLong(byte_count));
  Owned zeros(PyObject_CallOneArg(bytes_type.get(), count.get()));
  Owned code(PyUnicode_DecodeUTF8(type_code, static_cast<Py_ssize_t>(std::strlen(type_code)), "strict"));
  Owned array_type(PyObject_GetAttrString(array_module, "array"));
  // The array constructor takes the bytes as raw item storage, so byte_count must be a multiple of
  // the item size: 12 bytes make three 4-byte items.
  Owned out(PyObject_CallFunctionObjArgs(array_type.get(), code.get(), zeros.get(), nullptr));
  return out.release();
}

std::int64_t _array_addr(PyObject* array) {
  Owned info(PyObject_CallMethod(array, "buffer_info", nullptr));
  Owned zero(PyLong_FromLong(0));
  Owned first(PyObject_GetItem(info.get(), zero.get()));
  // The address holds only while the array lives and is not resized.
  return int_truncating(first.get());
}

}  // namespace deruzo::bindings
