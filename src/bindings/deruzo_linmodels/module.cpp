// The deruzo_linmodels module: init, registration table, probes and the two small calls.
#include "bindings/deruzo_linmodels/module.hpp"

#include <cmath>
#include <iterator>

#include "bindings/hostptr.hpp"
#include "bindings/scale_gamma_binding.hpp"

using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::bindings::probe_str;

namespace deruzo_linmodels {

// Like the other probes here, this hands only the argument count and a constant to its helper; the
// argument values are never looked at.
PyObject* x_linear_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_linear_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_linear_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* x_linear_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* x_linear_glm_ydom_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_linear_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* x_linear_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }

// First index of the largest score that is not NaN; -1 for m < 1 or all NaN. Holds the lock.
PyObject* x_linear_best_alpha_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    deruzo::bindings::check_arity(nargs, 2);
    const std::int64_t m = deruzo::bindings::int_truncating(args[1]);
    // Comes before the address is read, so a call with no scores gets -1 even when its address is
    // 0.
    if (m < 1) return PyLong_FromLong(-1);
    deruzo::bindings::hostptr::checked_count(m, 1, "x_linear");
    const float* s = kArgs.pointer<const float>(args[0], kF32);
    std::int64_t best = -1;
    for (std::int64_t i = 0; i < m; ++i) {
      // The best < 0 test takes the first score that is a number; after that the strict > keeps
      // the earlier index on a tie. For {NaN, 0.5, 0.7, 0.7}, best goes -1, 1, 2 and stays 2.
      if (!std::isnan(s[i]) && (best < 0 || s[i] > s[best])) best = i;
    }
    return PyLong_FromLongLong(best);
  });
}

}  // namespace deruzo_linmodels

PyMODINIT_FUNC PyInit_deruzo_linmodels() {
  using namespace deruzo_linmodels;
  // The macro call has no comma after it, so DERUZO_ENTRY must supply one for each row. The two
  // shared helpers follow as plain rows because they are not in the header's list.
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_LINMODELS_ENTRIES(DERUZO_ENTRY)
      {"py2dizu_rows", &deruzo::bindings::py2dizu_rows_host_binding},
      {"py2dizu_linear_flags", &deruzo::bindings::py2dizu_linear_flags_binding}};
  return deruzo::bindings::create_module("deruzo_linmodels", entries, std::size(entries));
}
