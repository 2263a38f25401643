#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"

#include <string>

#include "bindings/args.hpp"
#include "core/refusal.hpp"

namespace deruzo::sequence::pyapi {

float* fptr(PyObject* obj, const char* name) {
  const std::int64_t v = bindings::int_arg(obj);
  if (v == 0) throw Refusal(std::string("sequence: null float32 buffer for ") + name);
  return reinterpret_cast<float*>(static_cast<std::intptr_t>(v));
}

std::int64_t ival(PyObject* seq, std::int64_t i) { return bindings::int_item(seq, static_cast<Py_ssize_t>(i)); }

float fval(PyObject* seq, std::int64_t i) { return bindings::f32_item(seq, static_cast<Py_ssize_t>(i)); }

}  // namespace deruzo::sequence::pyapi
