// The deruzo_charmodel module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_charmodel/module.hpp"
#include "bindings/typed_helpers.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_charmodel {

// The static string is built on the first call and lives for the rest of the process, so the
// pointer from c_str stays valid.
PyObject* byte_lm_host_arithmetic_suffix_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  static const std::string suffix = deruzo::training::byte_lm_config::byte_lm_arithmetic_suffix();
  return probe_str(n, suffix.c_str());
}
PyObject* byte_lm_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* byte_lm_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* byte_lm_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* byte_lm_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

}  // namespace deruzo_charmodel

// Python finds this function by its name, so the part after PyInit_ must equal the module name
// passed below.
PyMODINIT_FUNC PyInit_deruzo_charmodel() {
  using namespace deruzo_charmodel;
  // The table expands the same list that declares the entries in the header, so both stay in step;
  // a new name there also needs its _binding function. Being static, the table outlives this call.
  static const deruzo::bindings::Entry entries[] = {DERUZO_CHARMODEL_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_charmodel", entries, std::size(entries), nullptr);
}
