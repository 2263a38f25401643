// The deruzo_supportvec module: init, registration table, probes and the shared readers.
#include "bindings/deruzo_supportvec/module.hpp"

#include <iterator>

#include "bindings/scale_gamma_binding.hpp"

using deruzo::bindings::probe_str;
using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;

namespace deruzo_supportvec {

using deruzo::bindings::IntRule;
using deruzo::bindings::Nulls;

std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {
  const deruzo::bindings::Item item(seq, i);
  return _index(item.get());
}

// The length is tested before the slot is touched, so the short layouts are accepted: svc_fit asks
// for index 10, and a params of 10 values gives 0 without reading an item.
std::int64_t _c_rows_at(PyObject* params, Py_ssize_t index) {
  if (deruzo::bindings::seq_length(params) <= index) return 0;
  return kArgs.address_item(params, index, {{}, IntRule::no_bool, Nulls::allowed});
}

// The probes ignore the module and the argument values; only the argument count is passed on,
// along with the constant to report.
PyObject* svm_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* svm_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* svm_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* svm_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* svm_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* svm_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* scale_gamma_limbs_binding(PyObject* m, PyObject* const* a, Py_ssize_t n) {
  return deruzo::bindings::scale_gamma_limbs_host_binding(m, a, n);
}
PyObject* py2dizu_linear_flags_binding(PyObject* m, PyObject* const* a, Py_ssize_t n) {
  return deruzo::bindings::py2dizu_linear_flags_binding(m, a, n);
}

}  // namespace deruzo_supportvec

// The table is expanded from the entry list in module.hpp, so a name added there is picked up here
// with no second list to keep in step. It is static, so its storage stays valid after init
// returns.
PyMODINIT_FUNC PyInit_deruzo_supportvec() {
  using namespace deruzo_supportvec;
  static const deruzo::bindings::Entry entries[] = {DERUZO_SUPPORTVEC_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_supportvec", entries, std::size(entries));
}
