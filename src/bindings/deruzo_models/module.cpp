// The deruzo_models module: init, registration table and the capability probes.
#include "bindings/deruzo_models/module.hpp"

#include <iterator>

#include "bindings/py2dizu_rows_binding.hpp"
#include "bindings/scale_gamma_binding.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;
using deruzo::bindings::probe_true;

namespace deruzo_models {

// The probes from here to the module init read no argument values. Each passes its argument count
// and a fixed answer to a shared helper, so a changed capability means changing the constant here.
PyObject* estimators_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* estimators_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* estimators_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* estimators_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* estimators_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* estimators_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* lm_classical_stats_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 0); }
PyObject* linear_gram_solve_default_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_true(n); }
PyObject* estimators_py2dizu_cluster_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }

}  // namespace deruzo_models

// Python finds this function by name: the part after PyInit_ must equal the module's import name,
// which is also the string given to create_module.
PyMODINIT_FUNC PyInit_deruzo_models() {
  using namespace deruzo_models;
  // The rows come from the list macro in module.hpp and std::size counts them, so a new entry is
  // added there and nothing changes here. Static storage keeps the table alive after init returns.
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_MODELS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_models", entries, std::size(entries));
}
