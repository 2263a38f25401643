// fptr of sequence_pyapi.hpp: an address read as a pointer, for callers that list nothing.
#include <string>

#include "bindings/args.hpp"
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"

namespace deruzo::sequence::pyapi {

float* fptr(PyObject* obj, const char* name) {
  const std::string text = std::string("sequence: null float32 buffer for ") + name;
  return kArgs.pointer<float>(obj, named_rule(text));
}

}  // namespace deruzo::sequence::pyapi
