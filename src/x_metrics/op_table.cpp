/*
 * Holds the static table that maps each op code to its name, task unit, record checks and item
 * weight, and answers lookups by code or by name. Compile-time checks keep three hand-written
 * lists in step: the rows here, the op::Code enumerators and the code-name pairs. From the checked
 * rows a second array indexed by code is built, so a lookup by code is one bounds check and one
 * load, while a lookup by name goes through the rows themselves. Everything is constant data, so
 * lookups need no setup call and share no mutable state.
 */
#include "x_metrics/op_table.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "x_metrics/apportion.hpp"
#include "x_metrics/cls_epi.hpp"
#include "x_metrics/colmax.hpp"
#include "x_metrics/confusion.hpp"
#include "x_metrics/contingency.hpp"
#include "x_metrics/curve_out.hpp"
#include "x_metrics/curves.hpp"
#include "x_metrics/extent_curves.hpp"
#include "x_metrics/extent_scores.hpp"
#include "x_metrics/extent_skill.hpp"
#include "x_metrics/finish.hpp"
#include "x_metrics/folds.hpp"
#include "x_metrics/grouping.hpp"
#include "x_metrics/labels.hpp"
#include "x_metrics/par.hpp"
#include "x_metrics/regression.hpp"
#include "x_metrics/rowterms.hpp"
#include "x_metrics/skill.hpp"
#include "x_metrics/sort.hpp"
#include "x_metrics/split.hpp"

namespace deruzo::x_metrics {
namespace {

// Three shapes of row occur. A unit with checks is a program op that can run directly, such as
// group. A unit without checks is emitted by the planner alone, such as chunk_counts. Checks
// without a unit mark curve_out, auc_xy and contingency, which the planner must expand or refuse
// because there is nothing to run directly. A weight belongs to one item, so it has to follow the
// block size used in plan.cpp: block_max works on 512 rows an item and weighs 512, and running
// works on 1024 rows and weighs 1024.
constexpr OpRow kOps[] = {
    {0, "group", &grouping::task_group, &extent::group_rows, 16384},
    {1, "group_sums", &grouping::task_group_sums, &extent::group_sums_rows, 16384},
    {2, "pair_codes", &grouping::task_pair_codes, &extent::pair_codes_rows, 1},
    {3, "error_terms", &grouping::task_error_terms, &extent::error_terms_rows, 1},
    {4, "argsort", &sort::task_argsort, &extent::argsort_rows, 16384},
    {5, "percentile", &regression::task_percentile, &extent::percentile_rows, 16384},
    {6, "colmax", &colmax::task_colmax, &extent::colmax_rows, 16384},
    {7, "curve_points", &curves::task_curve_points, &extent::curve_points_rows, 16384},
    {8, "row_terms", &rowterms::task_row_terms, &extent::row_terms_rows, 1},
    {9, "centroid_dist", &rowterms::task_centroid_dist, &extent::centroid_dist_rows, 1},
    {10, "permutation", &split::task_permutation, &extent::permutation_rows, 16384},
    {11, "chunk_counts", &grouping::task_chunk_counts, nullptr, 256},
    {12, "chunk_prefix", &grouping::task_chunk_prefix, nullptr, 64},
    {13, "bucket_starts", &grouping::task_bucket_starts, nullptr, 1},
    {14, "chunk_scatter", &grouping::task_chunk_scatter, nullptr, 256},
    {15, "block_sums", &grouping::task_block_sums, nullptr, 32},
    {16, "block_merge", &grouping::task_block_merge, nullptr, 1},
    {17, "group_fold", &grouping::task_group_fold, nullptr, 1},
    {18, "sort_keys", &sort::task_sort_keys, nullptr, 1},
    {19, "sort_blocks", &sort::task_sort_blocks, nullptr, 64},
    {20, "merge_pass", &sort::task_merge_pass, nullptr, 4096},
    {21, "copy_index", &sort::task_copy_index, nullptr, 1},
    {22, "planes", &curves::task_planes, nullptr, 1},
    {24, "gather", &regression::task_gather, nullptr, 1},
    {26, "select", &regression::task_select, nullptr, 64},
    {27, "scatter", &curves::task_scatter, nullptr, 1},
    {28, "copy_cum", &regression::task_copy_cum, nullptr, 1},
    {29, "block_max", &colmax::task_block_max, nullptr, 512},
    {30, "fold_max", &colmax::task_fold_max, nullptr, 1},
    {31, "unit_ranks", &regression::task_unit_ranks, nullptr, 1},
    {32, "curves_block_totals", &curves::task_block_totals, nullptr, 1024},
    {33, "block_carries", &curves::task_block_carries, nullptr, 1},
    {34, "running", &curves::task_running, nullptr, 1024},
    {35, "keep", &curves::task_keep, nullptr, 1},
    {36, "folds", &folds::task_folds, &extent::folds_rows, 1},
    {37, "deal", &folds::task_deal, nullptr, 1},
    {38, "block_members", &folds::task_block_members, nullptr, 1024},
    {39, "fold_scan", &folds::task_fold_scan, nullptr, 1},
    {40, "fold_rows", &folds::task_fold_rows, nullptr, 1024},
    {41, "widen", &folds::task_widen, &extent::widen_rows, 1},
    {42, "kept_counts", &curves::task_kept_counts, nullptr, 1024},
    {43, "kept_scan", &curves::task_kept_scan, nullptr, 1},
    {44, "compact", &curves::task_compact, nullptr, 1024},
    {45, "stratified", &folds::task_stratified, &extent::stratified_rows, 1},
    {46, "curve_fold", &par::curve_fold_unit, &extent::area_fold_rows, 16384},
    {47, "chunk", &par::task_chunk, nullptr, 1024},
    {48, "finish", &par::task_finish, nullptr, 1},
    {49, "regression_block_totals", &regression::task_block_totals, nullptr, 1024},
    {50, "carries", &regression::task_carries, nullptr, 1},
    {51, "block_scan", &regression::task_block_scan, nullptr, 1024},
    {52, "indicator", &labels::task_indicator, &extent::indicator_rows, 1},
    {53, "repeat", &labels::task_repeat, &extent::repeat_rows, 1},
    {54, "interleave", &labels::task_interleave, &extent::interleave_rows, 1},
    {55, "cls_epi", &cls_epi::task_cls_epi, &extent::cls_epi_rows, 1},
    {56, "counts", &labels::task_counts, &extent::counts_rows, 1},
    {57, "domain", &labels::task_domain, &extent::domain_rows, 1},
    {58, "prob_rows", &labels::task_prob_rows, &extent::prob_rows, 1},
    {59, "confusion", &confusion::task_confusion, &extent::confusion_rows, 1},
    {60, "regression", &finish::task_regression, &extent::regression_rows, 1},
    {61, "skill", &skill::task_skill, &extent::skill_rows, 1},
    {62, "cluster", &finish::task_cluster, &extent::cluster_rows, 1},
    {63, "curve_out", nullptr, &extent::curve_out_rows, 1},
    {64, "keep_flags", &curve_out::task_keep_flags, nullptr, 1},
    {65, "points", &curve_out::task_points, nullptr, 1},
    {66, "det_slice", &curve_out::task_det_slice, nullptr, 1},
    {67, "auc_xy", nullptr, &extent::auc_xy_rows, 1},
    {68, "block_area", &curve_out::task_block_area, nullptr, 1},
    {69, "total_area", &curve_out::task_total_area, nullptr, 1},
    {70, "contingency", nullptr, &extent::contingency_rows, 1},
    {71, "cells", &contingency::task_cells, nullptr, 1},
    {72, "row_sums", &contingency::task_row_sums, nullptr, 1},
    {73, "col_sums", &contingency::task_col_sums, nullptr, 1},
    {74, "block_squares", &contingency::task_block_squares, nullptr, 1},
    {75, "pairs", &contingency::task_pairs, nullptr, 1},
    {76, "entropy_terms", &contingency::task_entropy_terms, nullptr, 1},
    {77, "block_fold", &contingency::task_block_fold, nullptr, 1024},
    {78, "final_fold", &contingency::task_final_fold, nullptr, 1},
    {79, "mi_terms", &contingency::task_mi_terms, nullptr, 1},
    {80, "emi_cell", &contingency::emi_cell_unit, nullptr, 16384},
    {81, "apportion", &apportion::task_apportion, &extent::apportion_rows, 1},
    {82, "radix_counts", &sort::task_radix_counts, nullptr, sort::kRadixBlock},
    {83, "radix_starts", &sort::task_radix_starts, nullptr, 16384},
    {84, "radix_moves", &sort::task_radix_moves, nullptr, sort::kRadixBlock},
};

// kCodes below takes the code of the last row as the largest one, so ascending order is what makes
// that true. With a high code placed earlier, the code-indexed array would be sized too short for
// it. Gaps are allowed: codes 23 and 25 have no row.
static_assert(core::codes_ascending(kOps), "op codes must be unique and ascending");
// A lookup by name can give back one row, so a repeated name would leave the other row out of
// reach. This is why the two units both called task_block_totals appear as curves_block_totals and
// regression_block_totals.
static_assert(core::names_unique(kOps), "op names must be unique");

// kCodeNames ties op::Code to the table row by row (count, order, codes and names).
constexpr std::pair<op::Code, std::string_view> kCodeNames[] = {
    {op::group, "group"},
    {op::group_sums, "group_sums"},
    {op::pair_codes, "pair_codes"},
    {op::error_terms, "error_terms"},
    {op::argsort, "argsort"},
    {op::percentile, "percentile"},
    {op::colmax, "colmax"},
    {op::curve_points, "curve_points"},
    {op::row_terms, "row_terms"},
    {op::centroid_dist, "centroid_dist"},
    {op::permutation, "permutation"},
    {op::chunk_counts, "chunk_counts"},
    {op::chunk_prefix, "chunk_prefix"},
    {op::bucket_starts, "bucket_starts"},
    {op::chunk_scatter, "chunk_scatter"},
    {op::block_sums, "block_sums"},
    {op::block_merge, "block_merge"},
    {op::group_fold, "group_fold"},
    {op::sort_keys, "sort_keys"},
    {op::sort_blocks, "sort_blocks"},
    {op::merge_pass, "merge_pass"},
    {op::copy_index, "copy_index"},
    {op::planes, "planes"},
    {op::gather, "gather"},
    {op::select, "select"},
    {op::scatter, "scatter"},
    {op::copy_cum, "copy_cum"},
    {op::block_max, "block_max"},
    {op::fold_max, "fold_max"},
    {op::unit_ranks, "unit_ranks"},
    {op::curves_block_totals, "curves_block_totals"},
    {op::block_carries, "block_carries"},
    {op::running, "running"},
    {op::keep, "keep"},
    {op::folds, "folds"},
    {op::deal, "deal"},
    {op::block_members, "block_members"},
    {op::fold_scan, "fold_scan"},
    {op::fold_rows, "fold_rows"},
    {op::widen, "widen"},
    {op::kept_counts, "kept_counts"},
    {op::kept_scan, "kept_scan"},
    {op::compact, "compact"},
    {op::stratified, "stratified"},
    {op::curve_fold, "curve_fold"},
    {op::chunk, "chunk"},
    {op::finish, "finish"},
    {op::regression_block_totals, "regression_block_totals"},
    {op::carries, "carries"},
    {op::block_scan, "block_scan"},
    {op::indicator, "indicator"},
    {op::repeat, "repeat"},
    {op::interleave, "interleave"},
    {op::cls_epi, "cls_epi"},
    {op::counts, "counts"},
    {op::domain, "domain"},
    {op::prob_rows, "prob_rows"},
    {op::confusion, "confusion"},
    {op::regression, "regression"},
    {op::skill, "skill"},
    {op::cluster, "cluster"},
    {op::curve_out, "curve_out"},
    {op::keep_flags, "keep_flags"},
    {op::points, "points"},
    {op::det_slice, "det_slice"},
    {op::auc_xy, "auc_xy"},
    {op::block_area, "block_area"},
    {op::total_area, "total_area"},
    {op::contingency, "contingency"},
    {op::cells, "cells"},
    {op::row_sums, "row_sums"},
    {op::col_sums, "col_sums"},
    {op::block_squares, "block_squares"},
    {op::pairs, "pairs"},
    {op::entropy_terms, "entropy_terms"},
    {op::block_fold, "block_fold"},
    {op::final_fold, "final_fold"},
    {op::mi_terms, "mi_terms"},
    {op::emi_cell, "emi_cell"},
    {op::apportion, "apportion"},
    {op::radix_counts, "radix_counts"},
    {op::radix_starts, "radix_starts"},
    {op::radix_moves, "radix_moves"},
};
// A new op needs its enumerator, its table row and its pair in kCodeNames, the last two at the
// same position. Swapping two pairs, or changing a number in the enum without changing the row,
// stops the build here instead of letting the planner emit a code that runs another op's unit.
static_assert(core::lists_rows(kOps, kCodeNames), "op::Code must list the op table in order");

// One past the largest code, not the number of rows: the last code is 84, so this is 85, while the
// table has 83 rows because of the two gaps. It is both the length of the code-indexed array and
// the upper limit in find_op.
constexpr std::int64_t kCodes = kOps[std::size(kOps) - 1].code + 1;

// The table indexed by code: a task looks its unit up once per range.
constexpr auto kByCode = core::rows_by_code<kCodes>(kOps);

}  // namespace

// The span views constant storage that lasts as long as the program, so callers may keep it and
// own nothing. A position in it is not an op code: after the gap at 23, gather with code 24 sits
// at index 23.
std::span<const OpRow> op_table() { return kOps; }

// The argument is 64 bits wide and is compared before it is used as an index, so a negative or
// huge word gives null without reading the array: 84 finds the last row, while 85 and -1 give
// null. Callers must test the result before using its fields, and the unit of a found row can
// itself be null.
const OpRow* find_op(std::int64_t code) { return code >= 0 && code < kCodes ? kByCode[code] : nullptr; }

// Searches the rows by their spelled name, which may differ from the unit's function name:
// "curve_fold" is the row that runs par::curve_fold_unit. The result points into the same constant
// table as the lookup by code, so the two can be compared by address.
const OpRow* find_op(std::string_view name) { return core::find_by_name<OpRow>(kOps, name); }

}  // namespace deruzo::x_metrics
