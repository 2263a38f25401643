// The deruzo_treetools module: init, probes, the portable logarithm and the argument helpers.
#include "bindings/deruzo_treetools/module.hpp"

#include <iterator>

#include "bindings/hostptr.hpp"
#include "checks/numerics.hpp"

namespace deruzo::xtrees::api {

using bindings::check_arity;
using bindings::guarded;
using bindings::probe;

void _need(PyObject* seq, Py_ssize_t n, const std::string& name) {
  // The match is exact, so a sequence that is too long is refused like one that is too short;
  // bindings call this before they index params by fixed positions.
  if (bindings::seq_length(seq) == n) return;
  throw Refusal(name + ": params must hold " + std::to_string(n) + " values, got " +
                std::to_string(bindings::seq_length(seq)));
}

double _f(PyObject* seq, Py_ssize_t i) {
  bindings::Item item(seq, i);
  return bindings::float_arg(item.get());
}

std::vector<std::int64_t> _agn_ints(PyObject* seq, Py_ssize_t n, const std::string& name) {
  _need(seq, n, name);
  std::vector<std::int64_t> ints;
  ints.reserve(static_cast<std::size_t>(n));
  // Fractions drop toward zero as int() does, so 2.9 gives 2 and -2.9 gives -2.
  for (Py_ssize_t i = 0; i < n; ++i) ints.push_back(bindings::int_truncating_item(seq, i));
  return ints;
}

// Some callers drop the result and want only the refusal, as tree_shap_prepare does for T * F;
// 2^32 by 2^31 is refused because 2^63 is one past the int64 maximum.
std::int64_t _product(std::int64_t a, std::int64_t b, const std::string& name) {
  return bindings::hostptr::checked_count(a, b, name.c_str());
}


// Also registered as numeric_mode through the two-argument X in module.hpp, so a change here shows
// under both names.
PyObject* host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { return py_int(1); });
}
PyObject* host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { return bindings::new_str("cpu"); });
}
PyObject* host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { return bindings::new_str("cpu"); });
}
PyObject* host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, []() -> PyObject* { Py_RETURN_FALSE; });
}
PyObject* fast_switches_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { return py_int(144); });
}
PyObject* py2dizu_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return probe(n, [] { return py_int(1); });
}

// x_trees_log64(x) -> portable_log64(float(x)).
PyObject* log64_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 1);
    const double x = bindings::float_arg(args[0]);
    PyObject* r = PyFloat_FromDouble(checks::numerics::portable_log64(x));
    // A null result comes with the Python error already set, so PyFailure carries no text of its
    // own.
    if (!r) throw bindings::PyFailure{};
    return r;
  });
}

}  // namespace deruzo::xtrees::api

// The import system finds this function by name: the part after PyInit_ must stay equal to the
// module name.
PyMODINIT_FUNC PyInit_deruzo_treetools() {
  using namespace deruzo::xtrees::api;
  // The list in module.hpp both declares and registers, so a new binding needs its name added only
  // there; static keeps the table alive after init returns.
  static const deruzo::bindings::Entry entries[] = {
      DERUZO_TREETOOLS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_treetools", entries, std::size(entries), ": ", "x_trees_");
}
