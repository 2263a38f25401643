#include "bindings/handle_type.hpp"

#include <map>

namespace deruzo::bindings {
namespace {

// Filled at module init (interpreter lock held) and only read afterwards.
std::map<std::string, PyObject*>& registry() {
  static std::map<std::string, PyObject*> types;
  return types;
}

}  // namespace

PyObject* recorded_type(const std::string& identity) {
  const auto it = registry().find(identity);
  return it == registry().end() ? nullptr : it->second;
}

void record_type(const std::string& identity, PyObject* type) { registry()[identity] = type; }

}  // namespace deruzo::bindings
