#pragma once
// Gradient-boosted trees on quantised float features: model checks, the plan the row walk
// reads, and the row-parallel prediction (oblivious or non-symmetric trees).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gbdt/gpu_data/compressed_index_builder.hpp"

namespace deruzo::core {

// The validated model in the form the walk reads; every list is appended in index order.
struct _GbdtHostPlan {
  explicit _GbdtHostPlan(std::int64_t words) : words_per_row(words) {}
  std::int64_t words_per_row;
  // Per feature.
  std::vector<std::int64_t> border_start, border_count;
  std::vector<bool> borders_sorted;
  std::vector<std::int64_t> nan_mode;
  std::vector<float> nan_value;
  std::vector<std::int64_t> feature_word;
  std::vector<std::int32_t> feature_mask, feature_shift;
  // Per split, in tree order then level or node order.
  std::vector<std::int64_t> split_word;
  std::vector<std::int32_t> split_mask, split_shift, split_value;
  std::vector<bool> split_is_bin;
  std::vector<std::int64_t> split_left, split_right;
  // Per tree.
  std::vector<std::int64_t> tree_split_start, tree_split_count, tree_leaf_start;
};

// Appends the per-feature entries; refuses "gbdt host: border offsets are not a prefix
// scan" (also for an inner offset past border_offsets[n_features]) and "gbdt host: feature <f> carries <n> borders, more than the quantizer's 255".
void _plan_features(_GbdtHostPlan& plan, std::int64_t n_features, const std::int32_t* border_offsets,
                    const float* borders, const std::int32_t* nan_modes, const gbdt::gpu_data::CompressedIndexLayout& layout);

// The feature of a split, checked against the range and the layout's one-hot flag.
std::int64_t _check_split_feature(const gbdt::gpu_data::CompressedIndexLayout& layout, std::int32_t feature,
                                  std::int32_t split_kind, std::int64_t n_features, const std::string& context);

// The tree planners: every tree's spans, depth or node fields and leaf count checked, in
// tree order; the first failure refuses.
void _plan_oblivious(_GbdtHostPlan& plan, const gbdt::gpu_data::CompressedIndexLayout& layout, std::int64_t n_features,
                     std::int64_t dim, std::int64_t n_trees, const std::int32_t* tree_offsets,
                     const std::int32_t* split_features, const std::int32_t* split_bins,
                     const std::int32_t* split_kinds, const std::int32_t* leaf_offsets, std::int64_t n_splits,
                     std::int64_t n_leaf_values);
void _plan_non_symmetric(_GbdtHostPlan& plan, const gbdt::gpu_data::CompressedIndexLayout& layout,
                         std::int64_t n_features, std::int64_t dim, std::int64_t n_trees,
                         const std::int32_t* tree_offsets, const std::int32_t* split_features,
                         const std::int32_t* split_bins, const std::int32_t* split_kinds,
                         const std::int32_t* left_subtree, const std::int32_t* right_subtree,
                         const std::int32_t* leaf_offsets, std::int64_t n_splits, std::int64_t n_leaf_values);

// The model arrays of one prediction (caller memory, read in place): border_offsets
// (n_features + 1), borders, folds, one_hot, nan_modes (n_features each), tree_offsets and
// leaf_offsets (n_trees + 1), the five per-split arrays (n_splits), leaf_values.
struct GbdtModel {
  const std::int32_t* border_offsets;
  const float* borders;
  const std::int32_t* folds;
  const std::int32_t* one_hot;
  const std::int32_t* nan_modes;
  const std::int32_t* tree_offsets;
  const std::int32_t* split_features;
  const std::int32_t* split_bins;
  const std::int32_t* split_kinds;
  const std::int32_t* left_subtree;
  const std::int32_t* right_subtree;
  const std::int32_t* leaf_offsets;
  const float* leaf_values;
  std::int64_t n_trees;
  std::int64_t dim;
  bool non_symmetric;
  std::int64_t n_splits;
  std::int64_t n_leaf_values;
};

// x: n_rows x n_features float32, column-major (x[f * n_rows + r]) unless row_major;
// output: n_rows x dim, row-major: float32(bias) plus every tree's leaf value in tree
// order, one float32 addition each. Rows run in min(ceil(n_rows / 64), workers) tasks; the
// bits do not depend on the task count. Checks the counts, the offsets' ends, the layout
// and the plan before any row; a row that cannot be predicted (a NaN where the feature's
// nan mode is 0, a non-symmetric walk that leaves its tree) refuses after the tasks ran,
// with output then holding partial rows the caller must discard.
void gbdt_host_predict(std::span<const float> x, std::int64_t n_rows, std::int64_t n_features, const GbdtModel& model,
                       double bias, std::span<float> output, std::int64_t requested_workers, bool row_major);

// The failure of the task slots (kind, a, b, c per task) that the call reports: a NaN
// failure (kind 1) beats a walk failure, then the smaller a wins, ties keep the lower task.
void _raise_first_failure(const std::vector<std::int64_t>& failures, std::int64_t n_tasks);

}  // namespace deruzo::core
