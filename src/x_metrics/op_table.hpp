#pragma once
// The metric programs' op table: one row per op code, sorted by code, {code, name, unit,
// checks, weight}. `unit` is the task unit that runs items [lo, hi) of a record (null for a
// program op that the planner always expands into other tasks); `checks` gives the arena
// regions a program record addresses (null for an op that only the planner emits: a row
// with checks is a built program op); `weight` is the work of one item, which sizes the
// parallel split. A new op lands here together with its unit.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/op_table.hpp"
#include "x_metrics/common.hpp"
#include "x_metrics/extent.hpp"

namespace deruzo::x_metrics {

// The op codes by name, in the order of the op table (op_table.cpp checks that it lists
// every row, each with the row's code and name).
namespace op {
enum Code : std::int32_t {
  group = 0,
  group_sums = 1,
  pair_codes = 2,
  error_terms = 3,
  argsort = 4,
  percentile = 5,
  colmax = 6,
  curve_points = 7,
  row_terms = 8,
  centroid_dist = 9,
  permutation = 10,
  chunk_counts = 11,
  chunk_prefix = 12,
  bucket_starts = 13,
  chunk_scatter = 14,
  block_sums = 15,
  block_merge = 16,
  group_fold = 17,
  sort_keys = 18,
  sort_blocks = 19,
  merge_pass = 20,
  copy_index = 21,
  planes = 22,
  gather = 24,
  select = 26,
  scatter = 27,
  copy_cum = 28,
  block_max = 29,
  fold_max = 30,
  unit_ranks = 31,
  curves_block_totals = 32,
  block_carries = 33,
  running = 34,
  keep = 35,
  folds = 36,
  deal = 37,
  block_members = 38,
  fold_scan = 39,
  fold_rows = 40,
  widen = 41,
  kept_counts = 42,
  kept_scan = 43,
  compact = 44,
  stratified = 45,
  curve_fold = 46,
  chunk = 47,
  finish = 48,
  regression_block_totals = 49,
  carries = 50,
  block_scan = 51,
  indicator = 52,
  repeat = 53,
  interleave = 54,
  cls_epi = 55,
  counts = 56,
  domain = 57,
  prob_rows = 58,
  confusion = 59,
  regression = 60,
  skill = 61,
  cluster = 62,
  curve_out = 63,
  keep_flags = 64,
  points = 65,
  det_slice = 66,
  auc_xy = 67,
  block_area = 68,
  total_area = 69,
  contingency = 70,
  cells = 71,
  row_sums = 72,
  col_sums = 73,
  block_squares = 74,
  pairs = 75,
  entropy_terms = 76,
  block_fold = 77,
  final_fold = 78,
  mi_terms = 79,
  emi_cell = 80,
  apportion = 81,
  radix_counts = 82,
  radix_starts = 83,
  radix_moves = 84,
};
}  // namespace op

// Runs items [lo, hi) of one task record with slots p0..p13.
using Unit = void (*)(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi);

struct OpRow {
  std::int32_t code;
  std::string_view name;
  Unit unit;
  extent::Rows checks;
  std::int64_t weight;
};

// The op table, sorted by code.
std::span<const OpRow> op_table();
// The row of an op code or name, or null.
const OpRow* find_op(std::int64_t code);
const OpRow* find_op(std::string_view name);

}  // namespace deruzo::x_metrics
