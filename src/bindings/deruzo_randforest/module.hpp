#pragma once
// Entry functions of deruzo_randforest. Each entry is defined in a deruzo_randforest*.cpp
// unit; the init registers, in table order, every entry that this build links.
// A call with an output over another of its buffers runs as one worker, its indices read once (core/placement.hpp).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "ensemble/host/rf_oracle.hpp"

#define DERUZO_RANDFOREST_ENTRIES(X)                                                             \
  X(rf_host_numeric_mode) X(rf_host_vendor) X(rf_host_column) X(rf_host_sabotage) X(rf_vendor)   \
  X(rf_numeric_mode) X(rf_classifier_fit_aux_export) X(rf_regressor_fit_aux_export)              \
  X(rf_classifier_fit_oob_export) X(rf_regressor_fit_oob_export) X(rf_classifier_fit)            \
  X(rf_classifier_fit_export) X(rf_classifier_fit_rowmajor) X(rf_classifier_fit_rowmajor_export) \
  X(rf_regressor_fit) X(rf_regressor_fit_export) X(rf_regressor_fit_rowmajor)                    \
  X(rf_regressor_fit_rowmajor_export) X(rf_classifier_fit_shard) X(rf_regressor_fit_shard)       \
  X(forest_export) X(forest_export_legacy) X(forest_export_release) X(rf_predict_proba)          \
  X(rf_predict_reg) X(rf_classifier_fit_weighted) X(rf_classifier_fit_weighted_export)           \
  X(forest_prepare_gpu) X(forest_predict_resident_reuse_gpu) X(forest_release_gpu)               \
  X(rf_data_session_open) X(rf_data_session_close) X(rf_regressor_fit_session_export)            \
  X(rf_regressor_fit_session_rows_export) X(rf_regressor_fit_dart_export)                        \
  X(rf_classifier_fit_weighted_session_export)

namespace deruzo_randforest {
// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
DERUZO_RANDFOREST_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"rf host"};
// The module's integer conversion: booleans (the interpreter's and numpy's) refused with
// "rf host: integers expected, not booleans", anything else through operator.index.
std::int64_t _index(PyObject* obj);
// _index of seq[i], the item fetched by subscript.
std::int64_t _index_item(PyObject* seq, Py_ssize_t i);

using deruzo::ensemble::host::RfHostForest;
using deruzo::ensemble::host::RfHostParams;

// The global name of this module's fitted-forest export registry.
inline constexpr const char* kRfExportRegistry = "DizuRFFitExportHost";

// "rf_classifier_fit" or "rf_regressor_fit": the name every fit message carries.
inline const char* fit_name(bool classifier) { return classifier ? "rf_classifier_fit" : "rf_regressor_fit"; }

// Refuses a `params` of another length than 16 (`fn` + ": params must hold 16 values, got "
// + length), and a class count (slot 2) that the objective does not take: not 0 for a
// regressor, below 2 for a classifier; returns the class count.
void check_params_length(const std::string& fn, PyObject* params);
std::int64_t check_n_classes(const std::string& fn, PyObject* params, bool classifier);

// Slots 3 to 15 of `params` in slot order, converted (32-bit slots narrowed), and the
// criterion; no range is checked here.
RfHostParams _params_from(PyObject* params, std::int64_t split_criterion);

// Refuses n_rows or n_cols at or above 2^31 (`fn` + ": n_rows and n_cols must be below
// 2^31") and a matrix whose byte count passes int64, before anything is copied; returns
// n_rows * n_cols.
std::int64_t check_fit_extent(const char* fn, std::int64_t n_rows, std::int64_t n_cols);

// Addresses any integer names (booleans refused), 0 refused by the copies that read them.
inline constexpr deruzo::bindings::AddressRule kCopied{
    {}, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::allowed};
// The weights of the weighted fits, 0 refused.
inline constexpr deruzo::bindings::AddressRule kWeightsRequired{
    "weighted RF requires a nonzero Float32 weight pointer"};

// Row weights read in place at `w` (n values): empty for a null w or all ones; refuses a
// NaN, negative or infinite weight and a total that is not positive.
std::vector<float> _read_weights(const float* w, std::int64_t n);

// n_rows x n_cols float32 at `x`, column-major (transposed when `row_major`); a null x is
// refused with "deruzo: null float32 buffer address".
std::vector<float> _read_x_col_major(const float* x, std::int64_t n_rows, std::int64_t n_cols, bool row_major);

// The fit on the owned column-major copy x: class codes (int32) or targets (float32) copied
// from y (a null y refused with "deruzo: null int32 buffer address" or "deruzo: null
// float32 buffer address"); the regressor's fixed-point scale from its targets. Lock released.
RfHostForest _rf_fit_classifier(std::vector<float> x, const std::int32_t* y, std::int64_t n_rows, std::int64_t n_cols,
                                std::int64_t n_classes, const RfHostParams& params, std::span<const float> weights,
                                std::int64_t tree_offset, bool want_importance);
RfHostForest _rf_fit_regressor(std::vector<float> x, const float* y, std::int64_t n_rows, std::int64_t n_cols,
                               const RfHostParams& params, std::int64_t tree_offset, bool want_importance);
// The same two fits on targets or codes already copied.
RfHostForest _rf_fit_targets(std::vector<float> x, std::vector<float> targets, std::int64_t n_rows,
                             std::int64_t n_cols, const RfHostParams& params, std::int64_t tree_offset,
                             bool want_importance);

// The six-item Python form: offsets, columns, thresholds, left children, leaf values and
// [n_trees, num_outputs]. Lock held.
PyObject* _forest_out(const RfHostForest& forest);
// Moves the forest into the export registry; returns [handle, n_trees, n_nodes,
// num_outputs, [n_trees, num_outputs]]. Lock held.
PyObject* _retain_rf_export(RfHostForest forest);
}  // namespace deruzo_randforest
