#pragma once
// Entry functions of deruzo_scoring and the argument helpers every binding of the module
// shares. Each entry is defined in the deruzo_scoring_*.cpp unit of its family; the init
// registers, in table order, every entry that this build links.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <cstdint>
#include <span>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"

// Rows 1..39 of the registration table; row 40 (umap_numeric_mode) is the function of
// metrics_numeric_mode under a second name.
#define DERUZO_SCORING_ENTRIES(X)                                                                       \
  X(metrics_host_numeric_mode) X(metrics_host_vendor) X(metrics_host_column) X(metrics_host_sabotage)   \
  X(metrics_vendor) X(metrics_numeric_mode) X(accuracy_score) X(adjusted_rand_score) X(entropy)         \
  X(mutual_info_score) X(fowlkes_mallows_score) X(accuracy_score_weighted) X(r2_score_weighted)         \
  X(homogeneity_score) X(completeness_score) X(v_measure_score) X(r2_score) X(silhouette) X(rand_score) \
  X(mean_squared_error) X(mean_absolute_error) X(root_mean_squared_error) X(roc_auc_score)              \
  X(precision_recall_curve) X(log_loss) X(confusion_matrix) X(precision_recall_fscore) X(kl_divergence) \
  X(trustworthiness) X(spectral_fit_predict_dataset) X(spectral_fit_predict_graph)                      \
  X(spectral_fit_predict_dataset_state) X(spectral_fit_predict_graph_state) X(spectral_predict)         \
  X(spectral_embedding_dataset) X(spectral_embedding_graph) X(umap_fit_transform) X(umap_transform)     \
  X(umap_fit_transform_ex)

namespace deruzo_scoring {

// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
DERUZO_SCORING_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

// The module's readers, worded with its prefix: its addresses, and its integers through _index.
inline constexpr deruzo::bindings::Readers kArgs{"metrics host"};
// operator.index(obj) as int64; "bool"/"bool_" refused with "metrics host: integers
// expected, not booleans". A failed conversion raises the interpreter's text.
std::int64_t _index(PyObject* obj);
// _index(seq[i]), the item fetched by subscript with a Python integer.
std::int64_t _index_item(PyObject* seq, Py_ssize_t i);
// len(params) when it equals n, else "<name>: params must contain <n> values, got <len>".
Py_ssize_t _want(const char* name, PyObject* params, Py_ssize_t n);
// The low 32 bits of _index(params[i]): a class-range bound.
std::int32_t _label_param(PyObject* params, Py_ssize_t i);

// A caller buffer read in place: a null address refused with its buffer type's text.
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);

// _index(arg), or _index_item(seq, i), as an address, then `count` values copied from it
// (copy_i32 / copy_f32 and their refusals) from the pointer the call's placement listed.
// Most entries copy every input before they write: the call says so with reads_first().
std::vector<std::int32_t> _copy_i32(deruzo::bindings::Buffers& call, std::int64_t address, std::int64_t count);
std::vector<float> _copy_f32(deruzo::bindings::Buffers& call, std::int64_t address, std::int64_t count);

// The element count a * b of a copy: 0 when both are negative, the (negative) product when
// one is, refused with "<name>: size product overflows int64" when it or its byte count does
// not fit.
std::int64_t copy_count(std::int64_t a, std::int64_t b, const char* name);
// n itself, refused with "<name>: size product overflows int64" when positive and no buffer
// of n elements can be sized in int64 bytes; n < 1 is left to the entry's own refusal.
std::int64_t _sized(std::int64_t n, const char* name);

// The output check of the spectral embedding entries: the pipeline's column count equals
// the output columns and the embedding holds exactly n_samples × those columns, else
// "spectral embedding: the kernel returned <len> floats in <columns> columns, but the output
// buffer was sized for <n_samples> x <expected>". Forms no product past int64.
void _guard_embedding_output(const std::vector<float>& embedding, std::int64_t n_samples, std::int64_t columns,
                             std::int64_t expected);

// Checks shared by the metric bindings (run with the lock released); each throws
// deruzo::Refusal with its message.
// n < 1: "metrics: n must be positive, got <n>".
void _check_positive(std::int64_t n);
void _check_pair(std::span<const std::int32_t> labels_true, std::span<const std::int32_t> labels_pred,
                 std::int64_t n);
void _check_float_pair(std::span<const float> a, std::span<const float> b, std::int64_t n);
void _check_range(std::int32_t lower, std::int32_t upper);
void _check_classification(std::span<const std::int32_t> labels_true, std::span<const std::int32_t> labels_pred,
                           std::int64_t n, std::int64_t n_classes, bool admit_unlabelled);
void _check_classification_ptr(const std::int32_t* labels_true, const std::int32_t* labels_pred, std::int64_t n,
                               std::int64_t n_classes, bool admit_unlabelled);

}  // namespace deruzo_scoring
