// The deruzo_attention module: init, registration table, the session type and probes.
#include <iterator>
#include <string>

#include "bindings/args.hpp"
#include "bindings/deruzo_attention/backward.hpp"
#include "bindings/deruzo_attention/forward.hpp"
#include "bindings/deruzo_attention/session.hpp"
#include "runtime/runtime.hpp"
#include "common/refusal.hpp"

namespace deruzo_attention {

namespace {

constexpr int kGemmLeaf = 128;
constexpr int kChains = 1;

}  // namespace

PyObject* transformer_arithmetic_profile_changed_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_int(n, 0);
}
PyObject* transformer_arithmetic_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe(n, [] {
    const std::string suffix = ".gemm-leaf" + std::to_string(kGemmLeaf) + "-chains" + std::to_string(kChains);
    const std::string text = std::string("deruzo.identical.transformer.fp32") + ".attn-v1" + ".norm-v1" + suffix;
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  });
}
PyObject* transformer_backward_entry(PyObject*, PyObject* const* args, Py_ssize_t n) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(n, 2);
    return transformer_backward_binding(args[0], args[1]);
  });
}
PyObject* transformer_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_int(n, 1);
}
PyObject* transformer_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_str(n, "cpu");
}
PyObject* transformer_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_false(n);
}
PyObject* transformer_attention_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_str(n, "attention-eager.fp32.v1");
}

}  // namespace deruzo_attention

PyMODINIT_FUNC PyInit_deruzo_attention() {
  using namespace deruzo_attention;
  static const deruzo::bindings::Entry entries[] = {
      {"transformer_arithmetic_profile_changed", &transformer_arithmetic_profile_changed_binding},
      {"transformer_arithmetic_profile", &transformer_arithmetic_profile_binding},
      {"transformer_session_create", &transformer_session_create_binding},
      {"transformer_session_close", &transformer_session_close_binding},
      {"transformer_session_discard_tape", &transformer_session_discard_tape_binding},
      {"transformer_session_invalidate_tape", &transformer_session_invalidate_tape_binding},
      {"transformer_session_forward_tape", &transformer_session_forward_tape_binding},
      {"transformer_session_backward_tape", &transformer_session_backward_tape_binding},
      {"transformer_host_numeric_mode", &transformer_host_numeric_mode_binding},
      {"transformer_host_vendor", &transformer_vendor_binding},
      {"transformer_host_column", &transformer_vendor_binding},
      {"transformer_host_sabotage", &transformer_host_sabotage_binding},
      {"transformer_vendor", &transformer_vendor_binding},
      {"transformer_numeric_mode", &transformer_host_numeric_mode_binding},
      {"transformer_attention_profile", &transformer_attention_profile_binding},
      {"transformer_forward", &transformer_forward_binding},
      {"transformer_forward_fresh", &transformer_forward_fresh_binding},
      {"transformer_decode_step", &transformer_decode_step_binding},
      {"transformer_backward", &transformer_backward_entry},
  };
  PyObject* module = deruzo::bindings::create_module("deruzo_attention", entries, std::size(entries), "");
  if (!add_session_type(module)) {
    PyObject *type = nullptr, *exc = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &exc, &trace);
    PyObject* text = exc ? PyObject_Str(exc) : nullptr;
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    DERUZO_ABORT(std::string("failed to create deruzo_attention: ") + (utf8 ? utf8 : "unknown error"));
  }
  return module;
}
