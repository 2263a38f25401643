#pragma once
// Entry functions of deruzo_treeinfer. Each X entry is defined in a deruzo_treeinfer*.cpp
// unit, each S entry in the shared typed_helpers unit; the init registers, in table order,
// every entry that this build links.
// A call with an output over another of its buffers runs as one worker, its indices read once (core/placement.hpp).
#include <cstdint>

#include "bindings/args.hpp"
#include "bindings/typed_helpers.hpp"
#include "bindings/utility_args.hpp"

#define DERUZO_TREEINFER_ENTRIES(X)                                                                 \
  X(forest_host_numeric_mode) X(forest_host_vendor) X(forest_host_column) X(forest_host_sabotage)   \
  X(forest_host_rf_predict_proba) X(forest_host_rf_predict_reg) X(forest_host_et_predict)           \
  X(forest_host_groves_sabotage) X(forest_host_groves_prepare) X(forest_host_groves_predict)        \
  X(forest_host_groves_release) X(forest_host_gbdt_predict) X(forest_host_gbdt_sigmoid)             \
  X(forest_host_gbdt_sigmoid_pair) X(forest_host_gbdt_expand_ctr) X(forest_host_gbdt_ctr_sabotage)  \
  X(all_finite_f32, deruzo::bindings::all_finite_f32)                                               \
  X(all_finite_f64, deruzo::bindings::all_finite_f64)                                               \
  X(cast_f64_to_f32, deruzo::bindings::cast_f64_to_f32)                                             \
  X(argmax_rows_f32, deruzo::bindings::argmax_rows_f32)                                             \
  X(argmax_rows_f64, deruzo::bindings::argmax_rows_f64) X(gather_i64, deruzo::bindings::gather_i64) \
  X(gather_f64, deruzo::bindings::gather_f64)

namespace deruzo_treeinfer {
// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
DERUZO_TREEINFER_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"forest host"};
// The module's integer conversion: booleans (the interpreter's and numpy's) refused with
// "forest host: integers expected, not booleans", anything else through operator.index.
std::int64_t _index(PyObject* obj);
// _index(seq[i]).
std::int64_t _index_item(PyObject* seq, Py_ssize_t i);

inline constexpr const char* kNullF32 = "deruzo: null float32 buffer address";
inline constexpr const char* kNullI32 = "deruzo: null int32 buffer address";
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);
}  // namespace deruzo_treeinfer
