#pragma once
// Entry functions of deruzo_treetools and the argument helpers its bindings share. Every
// binding holds the interpreter lock from start to end and runs on the calling thread.
// Integers are read as int() does (booleans count as 0 and 1); floats as float() does.
// A call with an output over another of its buffers runs as one worker (core/placement.hpp);
// the indices it checks and reads again are checked where they lie and then copied
// (bindings/hotpath_helpers/checked_hold.hpp); those it trusts are read where they lie, as
// its loop reaches them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hotpath_helpers/checked_hold.hpp"
#include "bindings/utility_args.hpp"
#include "core/placement.hpp"
#include "xtrees/api.hpp"

// X(name): the entry x_trees_<name> (the init adds the prefix), bound to
// xtrees::api::<name>_binding; X(name, target): a second name of an entry.
#define DERUZO_TREETOOLS_ENTRIES(X)                                                                      \
  X(host_numeric_mode) X(host_vendor) X(host_column) X(host_sabotage) X(numeric_mode, host_numeric_mode) \
  X(vendor, host_vendor) X(tree_shap_cache_enabled) X(forest_auxiliary) X(sample_indices)                \
  X(weighted_sample) X(transpose_f64) X(bag_rows) X(unseen_rows) X(gather_f32) X(gather_i32)             \
  X(accumulate) X(accumulate_onehot) X(accumulate_cols) X(accumulate_rows) X(argmax_rows)                \
  X(argmax_rows_f32) X(scale) X(softmax_rows) X(scale_to_f32) X(put_f32) X(exact_sum_f32) X(margin2)     \
  X(samme_step) X(r2_step) X(weighted_median) X(apply) X(gradients) X(leaf_newton) X(leaf_newton_rows)   \
  X(tree_score_add) X(uniform) X(onehot_leaves) X(transpose_f32) X(check_weights_f32) X(mul_f32)         \
  X(log64) X(normalize_rows) X(logit) X(scatter) X(platt_fit) X(platt_apply) X(isotonic_fit)             \
  X(isotonic_predict) X(platt_apply_strided) X(isotonic_predict_strided) X(complement_pairs)             \
  X(indicator_codes) X(column_f64) X(fast_switches) X(device_folds) X(stack_w64) X(binary_proba)         \
  X(py2dizu) X(exact_sum) X(count_rows) X(count_equal) X(oob_r2) X(class_counts) X(class_priors)         \
  X(dart_thresholds) X(dart_rescale) X(code_counts) X(class_rows) X(remap_cols) X(positive_codes)        \
  X(spread_leaves) X(leaf_numbering) X(tree_shape) X(block_mean) X(kshap_schedule) X(normalized_weights) \
  X(iota_i32) X(fill_class_major_f64) X(kshap_synth) X(agn_pool_release) X(kshap_solve) X(kshap_means)   \
  X(kshap_solve_ey) X(pshap_synth) X(pshap_values) X(agn_model_load) X(agn_model_release)                \
  X(kshap_solve_model) X(pshap_values_model) X(pshap_linear_ok) X(pshap_values_linear) X(pshap_dsynth)   \
  X(pshap_dvalues) X(tree_shap_cache_create) X(tree_shap_cache_values) X(tree_shap_cache_release)        \
  X(tree_shap_prepare) X(tree_shap) X(dart_predict) X(dart_open) X(dart_step) X(dart_add) X(dart_close)  \
  X(dart_idn)

namespace deruzo::xtrees::api {

// Weak, so that an entry whose unit is not part of this build stays unregistered.
DERUZO_TREETOOLS_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

inline constexpr const char* kNullF32 = "deruzo: null float32 buffer address";
inline constexpr const char* kNullF64 = "deruzo: null float64 buffer address";
inline constexpr const char* kNullI32 = "deruzo: null int32 buffer address";
// Caller buffers are read at address int(obj); 0 is refused with the buffer type's text.
inline constexpr bindings::Readers kArgs{"x_trees"};
using bindings::utility::int_address;
// Every entry lists the caller buffers it reads and writes as it reads their addresses
// (bindings/buffers.hpp) and asks the placement rule before its first store.
using bindings::As;
using bindings::Buffers;
using core::PlacedScope;
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::truncating);

// Refuses unless len(seq) == n: "<name>: params must hold <n> values, got <len>".
void _need(PyObject* seq, Py_ssize_t n, const std::string& name);
// float(seq[i]) through the float protocol.
double _f(PyObject* seq, Py_ssize_t i);
// _need(seq, n, name), then int(seq[i]) as int64 for items 0 .. n - 1.
std::vector<std::int64_t> _agn_ints(PyObject* seq, Py_ssize_t n, const std::string& name);
// a * b for counts that size or bound a loop; "<name>: size product overflows int64".
std::int64_t _product(std::int64_t a, std::int64_t b, const std::string& name);
// A new Python int.
using bindings::utility::py_int;

}  // namespace deruzo::xtrees::api
