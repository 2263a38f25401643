// The deruzo_charmodel module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_charmodel/module.hpp"
#include "bindings/typed_helpers.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_charmodel {

PyObject* byte_lm_host_arithmetic_suffix_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  static const std::string suffix = deruzo::training::byte_lm_config::byte_lm_arithmetic_suffix();
  return probe_str(n, suffix.c_str());
}
PyObject* byte_lm_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* byte_lm_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* byte_lm_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* byte_lm_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

}  // namespace deruzo_charmodel

PyMODINIT_FUNC PyInit_deruzo_charmodel() {
  using namespace deruzo_charmodel;
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_ENTRY(byte_lm_host_arithmetic_suffix)
      DERUZO_ENTRY(byte_lm_host_numeric_mode)
      DERUZO_ENTRY(byte_lm_host_vendor)
      DERUZO_ENTRY(byte_lm_host_column)
      DERUZO_ENTRY(byte_lm_host_sabotage)
      DERUZO_ENTRY(byte_lm_host_profile)
      DERUZO_ENTRY(byte_lm_host_logits)
      DERUZO_ENTRY(byte_lm_host_next)
      DERUZO_ENTRY(byte_lm_host_loss)
      DERUZO_ENTRY(byte_lm_host_train_step)
      {"all_finite_f32", &deruzo::bindings::all_finite_f32_binding},
      {"all_finite_f64", &deruzo::bindings::all_finite_f64_binding},
      {"cast_f64_to_f32", &deruzo::bindings::cast_f64_to_f32_binding},
  };
  return deruzo::bindings::create_module("deruzo_charmodel", entries, std::size(entries), nullptr);
}
