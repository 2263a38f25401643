#pragma once
// Entry functions of deruzo_supportvec and the argument readers its bindings share. Each
// entry is defined in the deruzo_supportvec_*.cpp unit of its family; the init registers,
// in table order, every entry that this build links.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <cstdint>

#include "bindings/args.hpp"

#define DERUZO_SUPPORTVEC_ENTRIES(X)                                                                \
  X(svm_host_numeric_mode) X(svm_host_vendor) X(svm_host_column) X(svm_host_sabotage) X(svm_vendor) \
  X(svm_numeric_mode) X(svc_fit) X(svc_predict) X(svc_pair_epilogue) X(svc_platt_train)             \
  X(svc_splitmix_perm) X(svc_portable_math) X(svr_fit) X(svr_predict) X(iforest_run)                \
  X(scale_gamma_limbs) X(py2dizu_linear_flags) X(svc_ovo_layout) X(svc_dual_gemv)

namespace deruzo_supportvec {
// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
DERUZO_SUPPORTVEC_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"svm host"};
// The module's integer reader (index protocol, booleans refused with "svm host: integers
// expected, not booleans"), for the fit, prediction and isolation-forest entries.
std::int64_t _index(PyObject* obj);
// _index of seq[i], the item fetched by subscript with a Python integer.
std::int64_t _index_item(PyObject* seq, Py_ssize_t i);
// A null address refused with its buffer type's text.
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);

// The integer reader of the Platt, epilogue and permutation entries: int() read as int64,
// a negative value refused with "svc epilogue: negative size".
std::int64_t _ix(PyObject* obj);
// _ix of seq[i], the item fetched by subscript with a Python integer.
inline std::int64_t _ix_item(PyObject* seq, Py_ssize_t i) {
  const deruzo::bindings::Item it(seq, i);
  return _ix(it.get());
}

// The address of the optional per-row bounds of a fit (n_rows float32 values, unchecked
// here): 0 when params has no slot `index` or it holds address 0.
std::int64_t _c_rows_at(PyObject* params, Py_ssize_t index);

}  // namespace deruzo_supportvec
