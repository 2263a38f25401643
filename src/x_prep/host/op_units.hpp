#pragma once
// The code -> unit wiring of the interpreter: one specialisation per built code. A code
// lands here together with its unit.
#include "naive_bayes/da.hpp"
#include "naive_bayes/nb.hpp"
#include "x_prep/blocked.hpp"
#include "x_prep/blocked/categorical.hpp"
#include "x_prep/blocked/class_blocked.hpp"
#include "x_prep/blocked/class_finish.hpp"
#include "x_prep/blocked/col_stats.hpp"
#include "x_prep/col_lanes.hpp"
#include "x_prep/cpu2_folds.hpp"
#include "x_prep/cpu2_keys.hpp"
#include "x_prep/cpu2_masks.hpp"
#include "x_prep/cpu2_prep.hpp"
#include "x_prep/fam2.hpp"
#include "x_prep/fam2_draws.hpp"
#include "x_prep/gram_blocked.hpp"
#include "x_prep/host/dense.hpp"
#include "x_prep/host/dense_qda.hpp"
#include "x_prep/host/mutual_info.hpp"
#include "x_prep/host/power.hpp"
#include "x_prep/host/program.hpp"
#include "x_prep/host/rr_eigh_host.hpp"
#include "x_prep/host/sort.hpp"
#include "x_prep/host/target.hpp"
#include "x_prep/iterative.hpp"
#include "x_prep/iterative_gram.hpp"
#include "x_prep/iterative_impute.hpp"
#include "x_prep/iterative_ridge.hpp"
#include "x_prep/kbins.hpp"
#include "x_prep/labels.hpp"
#include "x_prep/mutual_info.hpp"
#include "x_prep/prims.hpp"
#include "x_prep/prims/class_stats.hpp"
#include "x_prep/prims/codes.hpp"
#include "x_prep/prims/col_stats.hpp"
#include "x_prep/prims/elem.hpp"
#include "x_prep/proba64.hpp"
#include "x_prep/pt_blocked.hpp"
#include "x_prep/py2dizu.hpp"
#include "x_prep/py2dizu_select.hpp"
#include "x_prep/select_blocked.hpp"
#include "x_prep/spline.hpp"
#include "x_prep/stats.hpp"
#include "x_prep/target.hpp"
#include "x_prep/target_enc.hpp"
#include "x_prep/transform.hpp"
#include "x_prep/transform_power.hpp"

namespace deruzo::x_prep::host::program {

#define DERUZO_XPREP_ITEM_OP(K, unit) \
  template <>                         \
  struct OpUnit<K> : ItemOp<&unit> {}
#define DERUZO_XPREP_RANGE_OP(K, unit, range) \
  template <>                                  \
  struct OpUnit<K> : RangeItemOp<&unit, &range> {}
#define DERUZO_XPREP_COLUMN_GROUP_OP(K, unit, group) \
  template <>                                          \
  struct OpUnit<K> : ColumnGroupOp<&unit, &group, col_lanes::kCols> {}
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
DERUZO_XPREP_ITEM_OP(116, x_prep::target::te_chunk_scan_unit);
DERUZO_XPREP_ITEM_OP(117, x_prep::target::te_starts_unit);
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

// Univariate F tests and chi-squared.
DERUZO_XPREP_RANGE_OP(63, stats::f_classif_unit, stats::f_classif_range);
DERUZO_XPREP_COLUMN_GROUP_OP(64, stats::f_regression_unit, stats::f_regression_cols);
DERUZO_XPREP_ITEM_OP(65, stats::chi2_unit);

// Mutual information: scales and noise, the per-column k-NN handlers (k refused outside
// [1, 32] before any record runs), the discrete pairs and the reduction.
DERUZO_XPREP_ITEM_OP(66, x_prep::mutual_info::mi_colscale_unit);
DERUZO_XPREP_ITEM_OP(67, x_prep::mutual_info::mi_noise_unit);
template <>
struct OpUnit<68> : HandlerOp<&host::mutual_info::mi_cc_host_stage> {
  static std::optional<std::string> check(const int32_t* rec) { return x_prep::mutual_info::check_k(68, rec[2 + 4]); }
};
template <>
struct OpUnit<69> : HandlerOp<&host::mutual_info::mi_cd_host_stage> {
  static std::optional<std::string> check(const int32_t* rec) { return x_prep::mutual_info::check_k(69, rec[2 + 5]); }
};
template <>
struct OpUnit<94> : HandlerOp<&host::mutual_info::mi_dc_host_stage> {
  static std::optional<std::string> check(const int32_t* rec) { return x_prep::mutual_info::check_k(94, rec[2 + 6]); }
};
DERUZO_XPREP_ITEM_OP(70, x_prep::mutual_info::mi_reduce_unit);
DERUZO_XPREP_ITEM_OP(95, x_prep::mutual_info::mi_dd_unit);

// Blocked class statistics after the first passes: fold, squared deviations (per class or
// all classes of a block's column at once), variance.
DERUZO_XPREP_ITEM_OP(130, blocked::class_blocked::csb_fold_unit);
DERUZO_XPREP_ITEM_OP(131, blocked::class_blocked::csb_ss_unit);
DERUZO_XPREP_ITEM_OP(165, blocked::class_blocked::csb1_ss_unit);
DERUZO_XPREP_ITEM_OP(132, blocked::class_blocked::csb_var_unit);

// Maximum-|x| scale, class × category histograms, CSR rows to dense.
DERUZO_XPREP_ITEM_OP(128, blocked::categorical::maxabs_scale_unit);
DERUZO_XPREP_ITEM_OP(133, blocked::categorical::cat_hpart_unit);
DERUZO_XPREP_ITEM_OP(134, blocked::categorical::cat_hfold_unit);
DERUZO_XPREP_ITEM_OP(164, blocked::categorical::csr_dense_unit);

// Blocked ANOVA and regression F tests.
DERUZO_XPREP_ITEM_OP(166, select_blocked::fcb_part_unit);
DERUZO_XPREP_ITEM_OP(167, select_blocked::fcb_fin_unit);
DERUZO_XPREP_RANGE_OP(168, select_blocked::frb_part1_unit, select_blocked::frb_part1_range);
DERUZO_XPREP_ITEM_OP(169, select_blocked::frb_mean_unit);
DERUZO_XPREP_RANGE_OP(170, select_blocked::frb_part2_unit, select_blocked::frb_part2_range);
DERUZO_XPREP_ITEM_OP(171, select_blocked::frb_fin_unit);
// Target encoder: global statistics, category grouping (one item per column, or chunk
// counts and scatter), encodings and the transform.
DERUZO_XPREP_ITEM_OP(20, x_prep::target::te_global_lt);
DERUZO_XPREP_ITEM_OP(22, x_prep::target::te_apply_unit);
DERUZO_XPREP_ITEM_OP(108, x_prep::target::te_bucket_unit);
DERUZO_XPREP_ITEM_OP(115, x_prep::target::te_hist_unit);
DERUZO_XPREP_ITEM_OP(118, x_prep::target::te_hscatter_unit);

// Op 21 runs one item per (fold, column, component) with all its categories when p6 > 0
// and n / p6 >= 1 (floor), else one item per encoding cell. With two or more groups per
// column (several folds or components) each column is sorted once for all its groups.
template <>
struct OpUnit<21> {
  static constexpr bool built = true;
};
template <>
inline void _run_stage<21>(int64_t n, float* arena, const int32_t* p) {
  const int64_t groups = p[6] > 0 && n > 0 ? n / p[6] : 0;
  if (groups >= 1 && p[2] > 0 && groups >= 2 * int64_t{p[2]})
    host::target::te_enc_host_groups_shared(groups, arena, p);
  else if (groups >= 1)
    run_stage<ItemOp<&host::target::te_enc_host_group>>(groups, arena, p);
  else
    run_stage<ItemOp<&x_prep::target::te_enc_lt>>(n, arena, p);
}

// Discretiser: edges, codes, bin centres, weighted positions, quantiles and k-means.
DERUZO_XPREP_ITEM_OP(25, kbins::kbins_edges);
DERUZO_XPREP_ITEM_OP(26, kbins::kbins_codes_unit);
DERUZO_XPREP_ITEM_OP(80, kbins::kbins_inverse_unit);
DERUZO_XPREP_ITEM_OP(96, kbins::kbins_gw_unit);
DERUZO_XPREP_ITEM_OP(97, kbins::kbins_wq_unit);
DERUZO_XPREP_ITEM_OP(98, kbins::kbins_wkm_unit);

// Missing-value marks and fills, code tables, marker fills, binarizer, code counts, sums.
DERUZO_XPREP_ITEM_OP(23, prims::elem::mark_missing_unit);
DERUZO_XPREP_ITEM_OP(24, prims::elem::impute_gather_unit);
DERUZO_XPREP_ITEM_OP(78, prims::elem::code_table_unit);
DERUZO_XPREP_ITEM_OP(79, prims::elem::code_fill_unit);
DERUZO_XPREP_ITEM_OP(87, prims::elem::binarize_unit);
DERUZO_XPREP_ITEM_OP(88, prims::elem::code_counts_unit);
DERUZO_XPREP_ITEM_OP(90, prims::elem::add_unit);

// Category cells, sort keys, ranks, orders and 64-bit sums.
DERUZO_XPREP_ITEM_OP(249, cpu2_prep::c2_code_below_unit);
DERUZO_XPREP_ITEM_OP(251, cpu2_prep::c2_inf_code_unit);
DERUZO_XPREP_ITEM_OP(255, cpu2_prep::c2_key_above_unit);
DERUZO_XPREP_ITEM_OP(258, cpu2_prep::c2_code_offset_unit);
DERUZO_XPREP_ITEM_OP(269, cpu2_prep::c2_add64_unit);

// The rank ops scan per item up to kRankScanMax entries and rank once by a stable sort
// above (same results; a scan per item would cost m² for the op).
inline constexpr int64_t kRankScanMax = 64;
template <void (*Unit)(int64_t, float*, const int32_t*), void (*Stage)(int64_t, float*, const int32_t*), int MSlot>
void ranked_stage(int64_t n, float* arena, const int32_t* p) {
  if (p[MSlot] > kRankScanMax) {
    if (n >= 1) Stage(n, arena, p);
  } else {
    run_stage<ItemOp<Unit>>(n, arena, p);
  }
}
#define DERUZO_XPREP_RANKED_OP(K, unit, stage, mslot)                   \
  template <>                                                         \
  struct OpUnit<K> {                                                  \
    static constexpr bool built = true;                               \
  };                                                                  \
  template <>                                                         \
  inline void _run_stage<K>(int64_t n, float* arena, const int32_t* p) { \
    ranked_stage<&unit, &stage, mslot>(n, arena, p);                  \
  }
DERUZO_XPREP_RANKED_OP(254, cpu2_prep::c2_top_keys_unit, cpu2_prep::c2_top_keys_stage, 1)
DERUZO_XPREP_RANKED_OP(256, cpu2_prep::c2_low_rank_clear_unit, cpu2_prep::c2_low_rank_clear_stage, 2)
DERUZO_XPREP_RANKED_OP(259, cpu2_prep::c2_order_unit, cpu2_prep::c2_order_stage, 1)
DERUZO_XPREP_RANKED_OP(260, cpu2_prep::c2_select_rows_unit, cpu2_prep::c2_select_rows_stage, 1)
#undef DERUZO_XPREP_RANKED_OP

// Masks, fills, tallies, record checks, sums and non-finite counts.
DERUZO_XPREP_WHOLE_OP(248, cpu2_prep::c2_isum_unit);
DERUZO_XPREP_ITEM_OP(252, cpu2_prep::c2_empty_fill_unit);
DERUZO_XPREP_ITEM_OP(257, cpu2_prep::c2_zero_tally_unit);
DERUZO_XPREP_WHOLE_OP(262, cpu2_prep::c2_nanmax_unit);
DERUZO_XPREP_ITEM_OP(264, cpu2_prep::c2_pair_check_unit);
DERUZO_XPREP_ITEM_OP(265, cpu2_prep::c2_col_blank_unit);
DERUZO_XPREP_ITEM_OP(266, cpu2_prep::c2_zero_flag_unit);
DERUZO_XPREP_ITEM_OP(267, cpu2_prep::c2_rec5_check_unit);
DERUZO_XPREP_ITEM_OP(268, cpu2_prep::c2_rec4_gather_unit);
DERUZO_XPREP_ITEM_OP(270, cpu2_prep::c2_count_nonfinite_unit);

// Naive Bayes: Gaussian smoothing, parameters, merge and likelihoods; class priors;
// multinomial, Bernoulli, complement and categorical parameters and likelihoods; the
// element logarithm and the binary64 row softmax.
DERUZO_XPREP_WHOLE_OP(27, naive_bayes::nb::gnb_eps_unit);
DERUZO_XPREP_ITEM_OP(28, naive_bayes::nb::gnb_params_unit);
DERUZO_XPREP_RANGE_OP(29, naive_bayes::nb::gnb_jll_unit, naive_bayes::nb::gnb_jll_range);
DERUZO_XPREP_ITEM_OP(30, naive_bayes::nb::class_log_prior_unit);
DERUZO_XPREP_ITEM_OP(31, naive_bayes::nb::mnb_params_unit);
DERUZO_XPREP_ITEM_OP(32, naive_bayes::nb::bnb_params_unit);
DERUZO_XPREP_ITEM_OP(33, naive_bayes::nb::cnb_params_unit);
DERUZO_XPREP_ITEM_OP(34, naive_bayes::nb::cat_params_unit);
DERUZO_XPREP_ITEM_OP(35, naive_bayes::nb::cat_jll_unit);
DERUZO_XPREP_ITEM_OP(72, naive_bayes::nb::log_unit);
DERUZO_XPREP_ITEM_OP(91, naive_bayes::nb::gnb_merge_unit);
DERUZO_XPREP_ITEM_OP(92, naive_bayes::nb::cat_counts_unit);
DERUZO_XPREP_ITEM_OP(93, naive_bayes::nb::cat_flp_unit);
DERUZO_XPREP_ITEM_OP(213, x_prep::proba64::q64_softmax_unit);

// Symmetric eigen-decompositions, one matrix per item.
DERUZO_XPREP_ITEM_OP(18, host::rr_eigh_host::eigh_rr_host_unit);

// Linear discriminant stages, intercepts and explained-variance ratios.
DERUZO_XPREP_WHOLE_OP(36, naive_bayes::da::lda_prep_unit);
DERUZO_XPREP_ITEM_OP(37, naive_bayes::da::lda_w_unit);
DERUZO_XPREP_WHOLE_OP(38, naive_bayes::da::lda_stage2_unit);
DERUZO_XPREP_WHOLE_OP(39, naive_bayes::da::lda_stage3_unit);
DERUZO_XPREP_ITEM_OP(84, naive_bayes::da::da_intercept_unit);
DERUZO_XPREP_WHOLE_OP(85, naive_bayes::da::evr_unit);

// Blocked Gram and class scatter matrices: part passes per (block, cell), folds.
DERUZO_XPREP_RANGE_OP(236, gram_blocked::gb_part_unit, gram_blocked::gb_part_range);
DERUZO_XPREP_ITEM_OP(238, gram_blocked::gb_fold_unit);
DERUZO_XPREP_RANGE_OP(239, gram_blocked::qcb_part_unit, gram_blocked::qcb_part_range);
DERUZO_XPREP_ITEM_OP(240, gram_blocked::qcb_fold_unit);

// Quadratic discriminant: class covariances, regularised whitening, decisions; covariance
// shrinkage, pooling and symmetric matrix functions.
DERUZO_XPREP_ITEM_OP(41, naive_bayes::da::qda_prep_unit);
DERUZO_XPREP_ITEM_OP(42, host::dense::qda_dec_host_unit);
DERUZO_XPREP_ITEM_OP(81, naive_bayes::da::da_shrink_unit);
DERUZO_XPREP_ITEM_OP(82, naive_bayes::da::da_pool_unit);
DERUZO_XPREP_ITEM_OP(83, naive_bayes::da::sym_fn_unit);

// Op 40 runs one covariance row of every class per item when D = p2 > 0 and n is a
// multiple of D·D (floor remainder), else one cell per item.
template <>
struct OpUnit<40> {
  static constexpr bool built = true;
};
inline void qda_cov_rows(int64_t n, float* arena, const int32_t* p) {
  const int64_t D = p[2];
  const auto rows = [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) host::dense::qda_cov_host_row(r, n, arena, p);
  };
  const StagePlan plan = stage_plan(D);
  if (plan.tasks < 2) {
    rows(0, D);
    return;
  }
  core::parallel_split(D, plan.tasks, rows);
}
template <>
inline void _run_stage<40>(int64_t n, float* arena, const int32_t* p) {
  const int64_t D = p[2];
  if (D > 0 && split(n, D * D).second == 0)
    qda_cov_rows(n, arena, p);
  else
    run_stage<ItemOp<&naive_bayes::da::qda_cov_unit>>(n, arena, p);
}
// Sorted column copies, conversions, thresholds, row argmax, negative-value fill; the matrix
// product and per-class statistics with their whole-row and whole-column forms.
DERUZO_XPREP_ITEM_OP(0, sort::sort_cols_host_unit);
DERUZO_XPREP_ITEM_OP(10, prims::elem::i32_to_f32_unit);
DERUZO_XPREP_ITEM_OP(11, prims::elem::f32_to_i32_unit);
DERUZO_XPREP_RANGE_OP(12, prims::elem::threshold_unit, prims::elem::threshold_range);
template <>
struct OpUnit<13> : GroupedOp<&prims::class_stats::matmul_unit, &dense::matmul_host_row, &dense::matmul_host_items,
                              RangeItemOp<&dense::matmul_host_row, &dense::matmul_host_rows>> {};
DERUZO_XPREP_ITEM_OP(15, prims::elem::row_argmax_unit);
DERUZO_XPREP_GROUPED_OP(16, prims::class_stats::class_stats_unit, dense::class_stats_host_cols,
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
#undef DERUZO_XPREP_COLUMN_GROUP_OP
#undef DERUZO_XPREP_NO_OP
#undef DERUZO_XPREP_GROUPED_OP

}  // namespace deruzo::x_prep::host::program
