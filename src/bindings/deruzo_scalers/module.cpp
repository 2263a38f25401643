// The deruzo_scalers module: init, registration table, probes and the four scaler entries.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/scaler_bindings.hpp"

using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::probe_str;
using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
namespace sc = deruzo::bindings::scalers;

#define DERUZO_SCALERS_ENTRIES(X)                                                              \
  X(preprocessing_host_numeric_mode) X(preprocessing_host_vendor) X(preprocessing_host_column) \
  X(preprocessing_host_sabotage) X(standard_fit) X(standard_transform) X(minmax_fit)           \
  X(minmax_transform) X(preprocessing_numeric_mode) X(preprocessing_vendor)

namespace deruzo_scalers {
DERUZO_SCALERS_ENTRIES(DERUZO_DECLARE_ENTRY)

// The module's readers, worded with its prefix; the shared scaler bodies read every slot and
// address through them.
inline constexpr deruzo::bindings::Readers kArgs{"preprocessing host"};

// The module's integer conversion: booleans refused with "preprocessing host: integers
// expected, not booleans", otherwise operator.index(obj) read as int64; the very reading that
// kArgs gives the shared scaler bodies.
std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

using sc::validate_dimensions;
using sc::validate_standard;

PyObject* preprocessing_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* preprocessing_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* preprocessing_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* preprocessing_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* preprocessing_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* preprocessing_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }

PyObject* standard_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    check_arity(nargs, 3);
    return sc::standard_fit_entry(args, kArgs);
  });
}

PyObject* standard_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    check_arity(nargs, 5);
    return sc::standard_transform_entry(args, kArgs);
  });
}

PyObject* minmax_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    check_arity(nargs, 3);
    return sc::minmax_fit_entry(args, kArgs);
  });
}

PyObject* minmax_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&] {
    check_arity(nargs, 5);
    return sc::minmax_transform_entry(args, kArgs);
  });
}

}  // namespace deruzo_scalers

PyMODINIT_FUNC PyInit_deruzo_scalers() {
  using namespace deruzo_scalers;
  static const deruzo::bindings::Entry entries[] = {DERUZO_SCALERS_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_scalers", entries, std::size(entries));
}
