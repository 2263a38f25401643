// The deruzo_attention module: init, registration table, the session type and probes.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>
#include <string>

#include "bindings/args.hpp"
#include "bindings/deruzo_attention/backward.hpp"
#include "bindings/deruzo_attention/forward.hpp"
#include "bindings/deruzo_attention/session.hpp"
#include "runtime/runtime.hpp"
#include "common/refusal.hpp"

// Single list of the exported names, expanded once into declarations and once into the
// registration table, so a name added here reaches both. An item with two names publishes the
// first through the binding of the second: transformer_host_vendor and transformer_host_column
// both run transformer_vendor and have no function of their own below.
#define DERUZO_ATTENTION_ENTRIES(X)                                                              \
  X(transformer_arithmetic_profile_changed) X(transformer_arithmetic_profile)                    \
  X(transformer_session_create) X(transformer_session_close) X(transformer_session_discard_tape) \
  X(transformer_session_invalidate_tape) X(transformer_session_forward_tape)                     \
  X(transformer_session_backward_tape) X(transformer_host_numeric_mode)                          \
  X(transformer_host_vendor, transformer_vendor) X(transformer_host_column, transformer_vendor)  \
  X(transformer_host_sabotage) X(transformer_vendor)                                             \
  X(transformer_numeric_mode, transformer_host_numeric_mode) X(transformer_attention_profile)    \
  X(transformer_forward) X(transformer_forward_fresh) X(transformer_decode_step)                 \
  X(transformer_backward)

namespace deruzo_attention {
DERUZO_ATTENTION_ENTRIES(DERUZO_DECLARE_ENTRY)

namespace {

// In this module both constants only feed the profile text, so changing one changes the string
// that callers see.
constexpr int kGemmLeaf = 128;
constexpr int kChains = 1;

}  // namespace

PyObject* transformer_arithmetic_profile_changed_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe_int(n, 0);
}
// Builds deruzo.identical.transformer.fp32.attn-v1.norm-v1.gemm-leaf128-chains1. The order of the
// parts matters to anyone comparing profiles as whole strings.
PyObject* transformer_arithmetic_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return deruzo::bindings::probe(n, [] {
    const std::string suffix = ".gemm-leaf" + std::to_string(kGemmLeaf) + "-chains" + std::to_string(kChains);
    const std::string text = std::string("deruzo.identical.transformer.fp32") + ".attn-v1" + ".norm-v1" + suffix;
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  });
}
PyObject* transformer_backward_binding(PyObject*, PyObject* const* args, Py_ssize_t n) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    // Must come before args is indexed, and sits inside guarded so that a wrong count takes the
    // same error route as a refusal from the run itself.
    deruzo::bindings::check_arity(n, 2);
    return transformer_backward_run(args[0], args[1]);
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
  // Static storage keeps the table alive after init returns.
  static const deruzo::bindings::Entry entries[] = {DERUZO_ATTENTION_ENTRIES(DERUZO_ENTRY)};
  PyObject* module = deruzo::bindings::create_module("deruzo_attention", entries, std::size(entries), "");
  // A module without its session type is never handed to Python: failure here aborts the process
  // with the pending error as its message.
  if (!add_session_type(module)) {
    PyObject *type = nullptr, *exc = nullptr, *trace = nullptr;
    // Fetching also clears the error indicator, so PyObject_Str below does not run with an
    // exception pending.
    PyErr_Fetch(&type, &exc, &trace);
    PyObject* text = exc ? PyObject_Str(exc) : nullptr;
    // The characters belong to text, which therefore has to stay alive until the message is built.
    // With no exception, or one that cannot be turned into text, the pointer is null and the
    // fallback wording is used.
    const char* utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    DERUZO_ABORT(std::string("failed to create deruzo_attention: ") + (utf8 ? utf8 : "unknown error"));
  }
  return module;
}
