// The owned-weights session calls. The session type is looked up by its qualified name
// and nothing registers it, so no session can be made and each call refuses.
#include <string>

#include "bindings/args.hpp"
#include "bindings/deruzo_statespace/module.hpp"
#include "bindings/handle_type.hpp"
#include "common/refusal.hpp"

namespace deruzo_statespace {
namespace {

using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;

constexpr const char* kSessionType = "deruzo_statespace.M3OwnedHostSession";
constexpr const char* kDisabled = "mamba3 owned host: NN40 arm disabled";

// The session type check of a call's first argument; with the type unregistered it is
// the lookup's refusal. Were a type recorded, a value of another type is refused as every
// handle argument is, and a session still finds its owned-weights arm switched off.
void check_session(PyObject* session) {
  PyObject* type = deruzo::bindings::recorded_type(kSessionType);
  if (type == nullptr)
    throw Refusal(std::string("No Python type object registered for Dizu type with name: ") + kSessionType);
  if (session == nullptr || reinterpret_cast<PyObject*>(Py_TYPE(session)) != type)
    throw Refusal(std::string("TypeError: expected Dizu '") + kSessionType + "' type value, got '" +
                  (session ? deruzo::bindings::class_name(session) : std::string("NoneType")) + "'");
  throw Refusal(kDisabled);
}

PyObject* session_call(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t arity) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, arity);
    check_session(arity > 0 ? args[0] : nullptr);
    Py_RETURN_NONE;
  });
}

}  // namespace

PyObject* mamba3_owned_create_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return session_call(args, nargs, 0);
}

PyObject* mamba3_owned_info_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return session_call(args, nargs, 1);
}
PyObject* mamba3_owned_close_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return session_call(args, nargs, 1);
}
PyObject* mamba3_owned_forward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return session_call(args, nargs, 3);
}
PyObject* mamba3_owned_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return session_call(args, nargs, 3);
}

PyObject* mamba3_owned_install_binding(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    throw Refusal(kDisabled);
  });
}

// The integer is converted (its failure reported) before the session is looked at.
PyObject* mamba3_owned_export_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    (void)deruzo::bindings::int_truncating(args[2]);
    check_session(args[0]);
    Py_RETURN_NONE;
  });
}

}  // namespace deruzo_statespace
