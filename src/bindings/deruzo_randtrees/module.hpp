#pragma once
// Entry functions of deruzo_randtrees: extra-trees fits, their export registry, flat-forest
// prediction and resident forests.
// A call with an output over another of its buffers runs as one worker, its indices read once (core/placement.hpp).
#include <cstdint>

#include "bindings/args.hpp"
#include "extratrees/estimator.hpp"

#define DERUZO_RANDTREES_ENTRIES(X)                                                                  \
  X(trees_host_numeric_mode) X(trees_host_vendor) X(trees_host_column) X(trees_host_sabotage)        \
  X(trees_vendor) X(trees_numeric_mode) X(et_classifier_fit) X(et_classifier_fit_export)             \
  X(et_classifier_fit_rowmajor) X(et_classifier_fit_rowmajor_export) X(et_regressor_fit)             \
  X(et_regressor_fit_export) X(et_regressor_fit_rowmajor) X(et_regressor_fit_rowmajor_export)        \
  X(forest_export) X(forest_export_legacy) X(forest_export_release) X(et_classifier_fit_shard)       \
  X(et_regressor_fit_shard) X(et_predict) X(forest_prepare_gpu) X(forest_predict_resident_reuse_gpu) \
  X(forest_release_gpu)

namespace deruzo_randtrees {

DERUZO_RANDTREES_ENTRIES(DERUZO_DECLARE_ENTRY)

using deruzo::extratrees::estimator::FitResult;

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"trees host"};
// The module's integer conversion: booleans (the interpreter's and numpy's) refused with
// "trees host: integers expected, not booleans", anything else through operator.index.
std::int64_t _index(PyObject* obj);
// _index of seq[i].
std::int64_t _index_item(PyObject* seq, Py_ssize_t i);

// The six-item Python form: tree offsets, feature, threshold, left child, leaf values,
// meta [n_trees, num_outputs, depth cap reached, max_depth, max_features_count,
// n_sampled_rows]. Lock held.
PyObject* _forest_out(const FitResult& result);
// Moves the result into the export registry; returns [handle, n_trees, n_nodes,
// num_outputs, meta]. Lock held.
PyObject* _retain_et_export(FitResult result);

}  // namespace deruzo_randtrees
