// The deruzo_trainer module: init, registration table and probes.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/deruzo_trainer/module.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_trainer {

// Like the other probes here, this ignores the argument values, hands only their count to the
// helper and answers with a constant, so it reads no state.
PyObject* neural_arithmetic_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, "deruzo.neural-training.fp32.v1");
}
PyObject* training_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* training_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* training_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* training_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* training_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* training_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* training_chunked_lm_head_enabled_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_false(n);
}
PyObject* training_experiment_profile_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe_str(n, "baseline");
}

}  // namespace deruzo_trainer

// Python finds this function by name: the part after PyInit_ must equal the module's import name,
// which is also the string given to create_module.
PyMODINIT_FUNC PyInit_deruzo_trainer() {
  using namespace deruzo_trainer;
  // The list in module.hpp both declares the entry functions and fills this table, so a new entry
  // is added there once and then needs its definition. The table is static and outlives this call.
  static const deruzo::bindings::Entry entries[] = {DERUZO_TRAINER_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_trainer", entries, std::size(entries), nullptr);
}
