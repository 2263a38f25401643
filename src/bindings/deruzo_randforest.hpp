#pragma once
// Entry functions of deruzo_randforest. Each entry is defined in a deruzo_randforest*.cpp
// unit; the init registers, in table order, every entry that this build links.
#include <cstdint>

#include "bindings/args.hpp"

#define DERUZO_RANDFOREST_ENTRIES(X)                                                                  \
  X(rf_host_numeric_mode) X(rf_host_vendor) X(rf_host_column) X(rf_host_sabotage) X(rf_vendor)        \
  X(rf_numeric_mode) X(rf_classifier_fit_aux_export) X(rf_regressor_fit_aux_export)                   \
  X(rf_classifier_fit_oob_export) X(rf_regressor_fit_oob_export) X(rf_classifier_fit)                 \
  X(rf_classifier_fit_export) X(rf_classifier_fit_rowmajor) X(rf_classifier_fit_rowmajor_export)      \
  X(rf_regressor_fit) X(rf_regressor_fit_export) X(rf_regressor_fit_rowmajor)                         \
  X(rf_regressor_fit_rowmajor_export) X(rf_classifier_fit_shard) X(rf_regressor_fit_shard)            \
  X(forest_export) X(forest_export_legacy) X(forest_export_release) X(rf_predict_proba)               \
  X(rf_predict_reg) X(rf_classifier_fit_weighted) X(rf_classifier_fit_weighted_export)                \
  X(forest_prepare_gpu) X(forest_predict_resident_reuse_gpu) X(forest_release_gpu)                    \
  X(rf_data_session_open) X(rf_data_session_close) X(rf_regressor_fit_session_export)                 \
  X(rf_regressor_fit_session_rows_export) X(rf_regressor_fit_dart_export)                             \
  X(rf_classifier_fit_weighted_session_export)

namespace deruzo_randforest {
// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
#define DERUZO_RANDFOREST_DECLARE(name) \
  __attribute__((weak)) PyObject* name##_binding(PyObject*, PyObject* const*, Py_ssize_t);
DERUZO_RANDFOREST_ENTRIES(DERUZO_RANDFOREST_DECLARE)
#undef DERUZO_RANDFOREST_DECLARE

// The module's integer conversion: booleans (the interpreter's and numpy's) refused with
// "rf host: integers expected, not booleans", anything else through operator.index.
std::int64_t _index(PyObject* obj);
}  // namespace deruzo_randforest
