#pragma once
// The code -> unit wiring of the interpreter: one specialisation per built code. A code
// lands here together with its unit.
#include "x_prep/blocked.hpp"
#include "x_prep/blocked/class_blocked.hpp"
#include "x_prep/blocked/col_stats.hpp"
#include "x_prep/cpu2_folds.hpp"
#include "x_prep/cpu2_prep.hpp"
#include "x_prep/fam2.hpp"
#include "x_prep/fam2_draws.hpp"
#include "x_prep/host/dense.hpp"
#include "x_prep/host/power.hpp"
#include "x_prep/host/program.hpp"
#include "x_prep/host/sort.hpp"
#include "x_prep/iterative.hpp"
#include "x_prep/iterative_gram.hpp"
#include "x_prep/iterative_impute.hpp"
#include "x_prep/iterative_ridge.hpp"
#include "x_prep/labels.hpp"
#include "x_prep/prims.hpp"
#include "x_prep/prims/class_stats.hpp"
#include "x_prep/prims/codes.hpp"
#include "x_prep/prims/col_stats.hpp"
#include "x_prep/prims/elem.hpp"
#include "x_prep/pt_blocked.hpp"
#include "x_prep/py2dizu.hpp"
#include "x_prep/py2dizu_select.hpp"
#include "x_prep/spline.hpp"
#include "x_prep/target.hpp"
#include "x_prep/transform.hpp"
#include "x_prep/transform_power.hpp"

namespace deruzo::x_prep::host::program {

#define DERUZO_XPREP_ITEM_OP(K, unit) \
  template <>                         \
  struct OpUnit<K> : ItemOp<&unit> {}
#define DERUZO_XPREP_RANGE_OP(K, unit, range) \
  template <>                                  \
  struct OpUnit<K> : RangeItemOp<&unit, &range> {}
#define DERUZO_XPREP_WHOLE_OP(K, unit) \
  template <>                          \
  struct OpUnit<K> : WholeOp<&unit> {}
#define DERUZO_XPREP_GROUPED_OP(K, unit, host, rule) \
  template <>                                           \
  struct OpUnit<K> : GroupedOp<&unit, &host, &rule> {}
#define DERUZO_XPREP_NO_OP(K) \
  template <>                 \
  struct OpUnit<K> : NoOp {}

// Column statistics, quantiles and scaling.
DERUZO_XPREP_ITEM_OP(1, prims::col_stats::col_stats_unit);
DERUZO_XPREP_ITEM_OP(2, prims::col_stats::quantile_unit);
DERUZO_XPREP_ITEM_OP(3, prims::col_stats::affine_unit);
DERUZO_XPREP_ITEM_OP(4, prims::col_stats::scale_params_unit);
DERUZO_XPREP_ITEM_OP(62, prims::col_stats::var_ptp_unit);
DERUZO_XPREP_ITEM_OP(71, prims::col_stats::sqsum_cols_unit);
DERUZO_XPREP_ITEM_OP(101, prims::col_stats::scaler_stats_unit);
DERUZO_XPREP_ITEM_OP(102, prims::col_stats::std_scale_unit);

// Category lists, codes, one-hot cells and code maps.
DERUZO_XPREP_ITEM_OP(5, prims::codes::unique_cols_unit);
DERUZO_XPREP_ITEM_OP(6, prims::codes::mode_cols_unit);
DERUZO_XPREP_ITEM_OP(7, prims::codes::lookup_unit);
DERUZO_XPREP_ITEM_OP(8, prims::codes::count_neg_unit);
DERUZO_XPREP_ITEM_OP(9, prims::codes::onehot_unit);
DERUZO_XPREP_ITEM_OP(76, prims::codes::block_argmax_unit);
DERUZO_XPREP_ITEM_OP(77, prims::codes::ord_inverse_unit);
DERUZO_XPREP_ITEM_OP(89, prims::codes::remap_codes_unit);

// Class statistics, centring, matrix product and row softmax.
DERUZO_XPREP_ITEM_OP(14, prims::class_stats::row_softmax_unit);
DERUZO_XPREP_ITEM_OP(17, prims::class_stats::center_rows_unit);
DERUZO_XPREP_ITEM_OP(86, prims::class_stats::class_stats_w_unit);

// Blocked column statistics: partials, fold, squared deviations, variance.
DERUZO_XPREP_ITEM_OP(124, blocked::col_stats::colb_part_unit);
DERUZO_XPREP_ITEM_OP(125, blocked::col_stats::colb_fold_unit);
DERUZO_XPREP_ITEM_OP(126, blocked::col_stats::colb_ss_unit);
DERUZO_XPREP_ITEM_OP(127, blocked::col_stats::colb_var_unit);

// Class-blocked first passes: one cell per item, or all classes of a block's column at once.
DERUZO_XPREP_ITEM_OP(129, blocked::class_blocked::csb_part_unit);
DERUZO_XPREP_ITEM_OP(162, blocked::class_blocked::csb1_part_unit);

// Imputation round.
DERUZO_XPREP_ITEM_OP(58, iterative::ii_copy_unit);
DERUZO_XPREP_ITEM_OP(60, iterative::ii_indicator_unit);
DERUZO_XPREP_ITEM_OP(61, iterative::ii_take_unit);

// Imputer fit of one target column: centring means, centred Gram, predictor sub-matrix.
DERUZO_XPREP_ITEM_OP(53, iterative::ii_mean_unit);
DERUZO_XPREP_RANGE_OP(54, iterative::ii_gram_lt, iterative::ii_gram_range);
DERUZO_XPREP_WHOLE_OP(55, iterative::ii_sub_unit);
DERUZO_XPREP_WHOLE_OP(56, iterative::ii_br_unit);
DERUZO_XPREP_ITEM_OP(99, iterative::ii_sigma_unit);

// Imputation of the target column and the round's end: change per row, convergence.
DERUZO_XPREP_ITEM_OP(57, iterative::ii_predict_unit);
DERUZO_XPREP_ITEM_OP(100, iterative::ii_post_unit);
DERUZO_XPREP_ITEM_OP(107, iterative::ii_rowabs_unit);
DERUZO_XPREP_WHOLE_OP(59, iterative::ii_conv_unit);

// Category index scans, index gather, distinct values and negative counts.
DERUZO_XPREP_ITEM_OP(114, prims::index_gather_unit);
DERUZO_XPREP_ITEM_OP(116, target::te_chunk_scan_unit);
DERUZO_XPREP_ITEM_OP(117, target::te_starts_unit);
DERUZO_XPREP_ITEM_OP(120, prims::block_runs_unit);
DERUZO_XPREP_WHOLE_OP(121, prims::block_scan_unit);
DERUZO_XPREP_ITEM_OP(122, prims::block_heads_unit);
DERUZO_XPREP_ITEM_OP(123, prims::block_neg_unit);

// Marks, counts and compaction.
DERUZO_XPREP_ITEM_OP(135, blocked::csr_mark_unit);
DERUZO_XPREP_ITEM_OP(136, blocked::mask_count_unit);
DERUZO_XPREP_ITEM_OP(137, blocked::mask_rows_unit);
DERUZO_XPREP_ITEM_OP(157, blocked::zero_fill_unit);
DERUZO_XPREP_ITEM_OP(158, blocked::cat_mark_unit);
DERUZO_XPREP_ITEM_OP(159, blocked::mark_count_unit);
DERUZO_XPREP_ITEM_OP(160, blocked::mark_index_unit);
DERUZO_XPREP_ITEM_OP(163, blocked::col_any_unit);

// Gathers, scatters and layout.
DERUZO_XPREP_RANGE_OP(138, blocked::gather_sub_unit, blocked::gather_sub_range);
DERUZO_XPREP_ITEM_OP(139, blocked::scatter_clip_unit);
DERUZO_XPREP_ITEM_OP(140, blocked::hconcat_unit);
DERUZO_XPREP_ITEM_OP(141, blocked::place_block_unit);

// Grouping by code, row gather, bounded draws, column compaction, layout, normalisation.
DERUZO_XPREP_ITEM_OP(200, py2dizu::p2v_code_count_unit);
DERUZO_XPREP_ITEM_OP(201, py2dizu::p2v_col_scan_unit);
DERUZO_XPREP_WHOLE_OP(202, py2dizu::p2v_vec_scan_unit);
DERUZO_XPREP_ITEM_OP(203, py2dizu::p2v_code_scatter_unit);
DERUZO_XPREP_ITEM_OP(204, py2dizu::p2v_row_gather_unit);
DERUZO_XPREP_ITEM_OP(205, py2dizu::p2v_rand_below_unit);
DERUZO_XPREP_ITEM_OP(206, py2dizu::p2v_sel_count_unit);
DERUZO_XPREP_ITEM_OP(207, py2dizu::p2v_row_scan_unit);
DERUZO_XPREP_ITEM_OP(209, py2dizu::p2v_transpose_unit);
DERUZO_XPREP_ITEM_OP(210, py2dizu::p2v_has_value_unit);
DERUZO_XPREP_ITEM_OP(212, py2dizu::p2v_col_norm_unit);

// Draw preparation and the seeded permutation.
DERUZO_XPREP_ITEM_OP(230, fam2::f2_block_wsum_unit);
DERUZO_XPREP_WHOLE_OP(231, fam2::f2_cumsum_unit);
DERUZO_XPREP_ITEM_OP(233, fam2::f2_perm_unit);
DERUZO_XPREP_ITEM_OP(235, fam2::f2_nonneg_unit);

// Fold preparation.
DERUZO_XPREP_ITEM_OP(242, cpu2_prep::c2_tail_above_unit);
DERUZO_XPREP_ITEM_OP(244, cpu2_prep::c2_lower_weight_unit);
DERUZO_XPREP_WHOLE_OP(245, cpu2_prep::c2_code_bound_unit);

// Label loading, column compaction, absolute correlations.
DERUZO_XPREP_ITEM_OP(119, labels::lab_load_unit);
DERUZO_XPREP_ITEM_OP(208, py2dizu::p2v_sel_write_unit);
DERUZO_XPREP_ITEM_OP(211, py2dizu::p2v_abscorr_cell_unit);

// Weighted draws and the code gather.
DERUZO_XPREP_ITEM_OP(232, fam2::f2_wdraw_unit);
DERUZO_XPREP_ITEM_OP(234, fam2::f2_wpick_unit);
DERUZO_XPREP_ITEM_OP(241, fam2::f2_code_gather_unit);

// Folds, integrality, infrequent categories, sort keys, candidate orders, grids.
DERUZO_XPREP_ITEM_OP(243, cpu2_prep::c2_kfold_unit);
DERUZO_XPREP_ITEM_OP(246, cpu2_prep::c2_strat_fold_unit);
DERUZO_XPREP_ITEM_OP(247, cpu2_prep::c2_integral_unit);
DERUZO_XPREP_ITEM_OP(250, cpu2_prep::c2_inf_m1_unit);
DERUZO_XPREP_ITEM_OP(253, cpu2_prep::c2_key64_unit);
DERUZO_XPREP_ITEM_OP(261, cpu2_prep::c2_ii_rand_unit);
DERUZO_XPREP_ITEM_OP(263, cpu2_prep::c2_grid_unit);

// Sorted column copies, conversions, thresholds, row argmax, negative-value fill; the matrix
// product and per-class statistics with their whole-row and whole-column forms.
DERUZO_XPREP_ITEM_OP(0, sort::sort_cols_host_unit);
DERUZO_XPREP_ITEM_OP(10, prims::elem::i32_to_f32_unit);
DERUZO_XPREP_ITEM_OP(11, prims::elem::f32_to_i32_unit);
DERUZO_XPREP_RANGE_OP(12, prims::elem::threshold_unit, prims::elem::threshold_range);
DERUZO_XPREP_GROUPED_OP(13, prims::class_stats::matmul_unit, dense::matmul_host_row, dense::matmul_host_items);
DERUZO_XPREP_ITEM_OP(15, prims::elem::row_argmax_unit);
DERUZO_XPREP_GROUPED_OP(16, prims::class_stats::class_stats_unit, dense::class_stats_host_col,
                        dense::class_stats_host_items);
DERUZO_XPREP_RANGE_OP(19, prims::elem::fill_negative_unit, prims::elem::fill_negative_range);

// Quantile transform and inverse, scaler parameters, normalisation, polynomial terms, splines.
DERUZO_XPREP_RANGE_OP(43, transform::qt_apply_unit, transform::qt_apply_range);
DERUZO_XPREP_ITEM_OP(46, transform::std_params_unit);
DERUZO_XPREP_ITEM_OP(47, transform::normalize_unit);
DERUZO_XPREP_ITEM_OP(48, transform::poly_unit);
DERUZO_XPREP_ITEM_OP(49, spline::spline_knots_unit);
template <>
struct OpUnit<50> : RangeItemOp<&spline::spline_apply_unit, &spline::spline_apply_range> {
  // The recursion holds eight values: a larger degree is refused before anything runs.
  static std::optional<std::string> check(const int32_t* rec) {
    const int32_t k = rec[2 + 5];
    if (k >= 0 && k <= spline::kMaxDegree) return std::nullopt;
    return "x_prep: op 50 needs a spline degree in [0, 7], got " + std::to_string(k);
  }
};
DERUZO_XPREP_ITEM_OP(73, transform::robust_uv_unit);
DERUZO_XPREP_ITEM_OP(74, transform::qt_inverse_unit);

// Label binarization and cell marks.
DERUZO_XPREP_ITEM_OP(51, prims::elem::label_binarize_unit);
DERUZO_XPREP_ITEM_OP(52, prims::elem::mark_cells_unit);

// The power transform: maps and inverse, the host fit, the per-evaluation search chain, the
// multi-point batches, the blocked likelihood passes and step; the column gate.
DERUZO_XPREP_ITEM_OP(44, power::pt_fit_host_unit);
DERUZO_XPREP_ITEM_OP(45, transform::pt_apply_unit);
DERUZO_XPREP_ITEM_OP(75, transform::pt_inverse_unit);
DERUZO_XPREP_ITEM_OP(103, prims::elem::gate_cols_unit);
DERUZO_XPREP_ITEM_OP(104, transform::pt_init_unit);
DERUZO_XPREP_ITEM_OP(105, transform::pt_map_unit);
DERUZO_XPREP_ITEM_OP(106, transform::pt_fold_unit);
DERUZO_XPREP_ITEM_OP(109, transform::pt_log_unit);
DERUZO_XPREP_ITEM_OP(110, transform::pt_spts_unit);
DERUZO_XPREP_ITEM_OP(111, transform::pt_smap_unit);
DERUZO_XPREP_ITEM_OP(112, transform::pt_sfold_unit);
DERUZO_XPREP_ITEM_OP(113, transform::pt_sres_unit);
DERUZO_XPREP_ITEM_OP(172, pt_blocked::ptb_part1_unit);
DERUZO_XPREP_ITEM_OP(173, pt_blocked::ptb_mean_unit);
DERUZO_XPREP_ITEM_OP(174, pt_blocked::ptb_part2_unit);
DERUZO_XPREP_ITEM_OP(175, pt_blocked::ptb_fin_unit);
DERUZO_XPREP_ITEM_OP(176, pt_blocked::ptb_step_unit);

// Codes without a body.
DERUZO_XPREP_NO_OP(142);
DERUZO_XPREP_NO_OP(143);
DERUZO_XPREP_NO_OP(144);
DERUZO_XPREP_NO_OP(145);
DERUZO_XPREP_NO_OP(146);
DERUZO_XPREP_NO_OP(147);
DERUZO_XPREP_NO_OP(148);
DERUZO_XPREP_NO_OP(149);
DERUZO_XPREP_NO_OP(150);
DERUZO_XPREP_NO_OP(151);
DERUZO_XPREP_NO_OP(152);
DERUZO_XPREP_NO_OP(153);
DERUZO_XPREP_NO_OP(154);
DERUZO_XPREP_NO_OP(155);
DERUZO_XPREP_NO_OP(156);
DERUZO_XPREP_NO_OP(161);
DERUZO_XPREP_NO_OP(237);

#undef DERUZO_XPREP_ITEM_OP
#undef DERUZO_XPREP_RANGE_OP
#undef DERUZO_XPREP_WHOLE_OP
#undef DERUZO_XPREP_NO_OP
#undef DERUZO_XPREP_GROUPED_OP

}  // namespace deruzo::x_prep::host::program
