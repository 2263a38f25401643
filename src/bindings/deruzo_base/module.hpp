#pragma once
// Entry functions of deruzo_base. Each X entry is defined in the deruzo_base_*.cpp unit of
// its family, each S entry in the shared typed_helpers unit that other modules register
// too; the init registers, in table order, every entry that this build links.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include "bindings/args.hpp"
#include "bindings/typed_helpers.hpp"

#define DERUZO_BASE_ENTRIES(X)                                                                           \
  X(core_host_numeric_mode) X(core_host_vendor) X(core_host_column) X(core_host_sabotage)                \
  X(deruzo_vendor) X(deruzo_numeric_mode) X(knn_search) X(knn_classify) X(knn_regress)                   \
  X(knn_classify_neighbors) X(knn_regress_neighbors) X(kmeans_fit) X(kmeans_predict) X(kmeans_transform) \
  X(radius_neighbors_count) X(radius_neighbors_fill) X(rbc_knn_search) X(transpose_f32)                  \
  X(cast_colmajor_f64_to_f32) X(nonzero_f64_count) X(nonzero_f64_fill) X(nonzero_f32_count)              \
  X(nonzero_f32_fill) X(knn_affinity_f32) X(unique_inverse)                                              \
  X(cast_f64_to_f32, deruzo::bindings::cast_f64_to_f32)                                                  \
  X(all_finite_f32, deruzo::bindings::all_finite_f32)                                                    \
  X(all_finite_f64, deruzo::bindings::all_finite_f64) X(gather_i64, deruzo::bindings::gather_i64)        \
  X(gather_f64, deruzo::bindings::gather_f64) X(gather_rows_bytes) X(msel_put) X(msel_alloc)             \
  X(msel_read) X(msel_free) X(msel_live) X(msel_take_rows) X(msel_scatter_rows) X(msel_proba_column)     \
  X(msel_rebase_offsets_i32) X(msel_split_table_i32) X(msel_group_fold_perm_i32)                         \
  X(argmax_rows_f32, deruzo::bindings::argmax_rows_f32)                                                  \
  X(argmax_rows_f64, deruzo::bindings::argmax_rows_f64) X(probability_rows_f32) X(cast_elements)         \
  X(reduce_stat) X(equal_elements) X(encode_labels_f32) X(encode_labels_f64) X(encode_labels_i32)        \
  X(encode_labels_i64) X(encode_labels_u32) X(encode_labels_u8) X(gather_i32) X(check_indices_i64)       \
  X(indices_overlap_i64) X(fold_ids) X(select_fold_i64) X(arange_i64) X(leave_range_i64)                 \
  X(mask_from_indices_u8) X(select_mask_u8_i64) X(count_mask_u8) X(next_combination_i64)                 \
  X(ic_running_min_f64) X(ic_running_min_f32) X(fold_pair_f32) X(threshold_labels_i64)                   \
  X(scale_shift_ftz_f32) X(bincount_i64) X(compact_notnan_f32) X(gather_keep_neg_i32) X(dot_rows_f32)    \
  X(assign_fold_i64) X(count_fold_hits_i64) X(split_table_i32) X(scatter_rows_bytes) X(uniform_init_f32) \
  X(normal_init_f32) X(epoch_order_i32) X(adam_hyper_f64) X(mean_std_f32) X(first_seen_i32)              \
  X(strat_fold_assign_i32) X(strat_alloc_i64) X(ocsvm_alpha_init_f32) X(weighted_pick_i32)               \
  X(draw_rows_without_replacement_i32) X(weighted_draw_rows_i32) X(group_fold_assign_i32)                \
  X(strat_group_assign_i32) X(strided_copy_bytes) X(check_lengths_i64) X(ragged_rows_bytes) X(nsum_f64)  \
  X(row_means_f64) X(truncnorm_draws) X(fsum_f64) X(row_stds_f64) X(lr_schedule_values)                  \
  X(lr_onecycle_fill) X(lr_decide) X(lr_schedule_exact) X(lr_onecycle_exact) X(lr_pow_values)            \
  X(lr_schedule_exact_block) X(lr_onecycle_exact_block) X(class_ratio_f64) X(shard_topk_merge_f32)

namespace deruzo_base {
// Weak, so that a family whose unit is not part of this build leaves its names unregistered.
DERUZO_BASE_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

// The base module's readers: booleans refused with "core host: integers expected, not
// booleans"; a null address refused with its buffer type's text.
inline constexpr deruzo::bindings::Readers kArgs{"core host"};
inline constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::no_bool);
}  // namespace deruzo_base
