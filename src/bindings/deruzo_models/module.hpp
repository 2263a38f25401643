#pragma once
// Entry functions of deruzo_models (the estimators module). Each is defined in the
// deruzo_models_*.cpp unit of its family; the init registers, in table order, every entry
// that this build links. S rows are entries shared with other modules: (name, binding).
// An entry whose written buffers meet another of its buffers runs as with one worker (core/placement.hpp).
#include <cstdint>
#include <string>

#include "bindings/args.hpp"
#include "common/refusal.hpp"

#define DERUZO_MODELS_ENTRIES(X)                                                                         \
  X(estimators_host_numeric_mode) X(py2dizu_rows, deruzo::bindings::py2dizu_rows_host)                   \
  X(py2dizu_linear_flags, deruzo::bindings::py2dizu_linear_flags) X(estimators_host_vendor)              \
  X(estimators_host_column) X(estimators_host_sabotage) X(estimators_vendor) X(estimators_numeric_mode)  \
  X(kde_score_samples) X(pca_fit) X(pca_fit_full) X(tsvd_fit) X(tsvd_explained) X(tsvd_fit_explained)    \
  X(ols_fit) X(lm_col_sums) X(lm_classical_stats) X(lm_col_sums_pair) X(lm_means_finish) X(lm_intercept) \
  X(pca_rank_finish) X(lm_center) X(lm_scale_rows) X(ridge_fit) X(linear_gram_fit)                       \
  X(linear_gram_solve_default) X(dbscan_fit) X(dbscan_fit_core) X(dbscan_core_arrays)                    \
  X(estimators_py2dizu_cluster) X(labeled_reference_predict) X(qn_fit) X(ols_predict) X(tsvd_transform)  \
  X(pca_transform) X(pca_whiten_transform) X(pca_whiten_inverse_transform) X(inverse_transform)          \
  X(qn_decision_function) X(qn_predict_binary) X(qn_sigmoid) X(qn_softmax) X(standard_transform)         \
  X(minmax_transform) X(cd_predict) X(kernel_ridge_predict) X(nystroem_transform)                        \
  X(rbf_sampler_transform)

namespace deruzo_models {
// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
DERUZO_MODELS_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

// Every integer argument of the module is read through these readers.
inline constexpr deruzo::bindings::Readers kArgs{"estimators host"};
// A null address refused with its buffer type's text.
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);
// An address whose 0 the entry refuses itself, later, in its own refusal order.
inline constexpr deruzo::bindings::AddressRule kNullLater{
    {}, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::allowed};

// The float conversion of params[i] (binary64).
inline double float_item(PyObject* params, Py_ssize_t i) {
  deruzo::bindings::Item it(params, i);
  return deruzo::bindings::float_arg(it.get());
}

// Refuses value < 1: "estimators host: <name> must be at least 1, got <value>".
inline void positive(std::int64_t value, const char* name) {
  if (value < 1) {
    throw deruzo::Refusal(std::string("estimators host: ") + name + " must be at least 1, got " +
                          std::to_string(value));
  }
}

}  // namespace deruzo_models
