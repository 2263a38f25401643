/*
 * Builds the compile-time table through which a record's numeric code reaches the function that
 * runs it, and the tables and assertions that keep it consistent. An adapter type describes how an
 * operation's items are carried out; most rows name a general wrapper directly, while the structs
 * defined here look at the record's slots and item count first and pick between a grouped and a
 * per-item form. The row template turns an adapter into plain function pointers, so rows of
 * unrelated types fit one array. The closing static assertions compare the array with the op::Code
 * names, so a mismatch stops the build.
 */
#pragma once
// The interpreter's op table: one row per built code, sorted by code, {code, name, unit,
// checks}. `unit` runs one record (n items, the arena, the record's slots p0..p13);
// `checks` refuses a record in validation (null: no record check). A valid code without a
// row is refused as not built. A new code lands here together with its unit.
#include <string_view>
#include <utility>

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
#include "x_prep/host/program.hpp"

namespace deruzo::x_prep::host::program {

// Op 13: the per-cell product, or whole rows of the host product when the record allows.
using MatmulOp = GroupedOp<&prims::class_stats::matmul_unit, &dense::matmul_host_row, &dense::matmul_host_items,
                           RangeItemOp<&dense::matmul_host_row, &dense::matmul_host_rows>>;

// Op 21 runs one item per (fold, column, component) with all its categories when
// categories > 0 and n / categories >= 1 (floor), else one item per encoding cell. With two
// or more groups per column (several folds or components) each column is sorted once for
// all its groups.
struct TeEncOp {
  // Picks one of three kernels, and the meaning of the first argument changes with the choice: a
  // group count for the first two, the cell count n for the last. With 5 categories and 3 columns,
  // n = 60 gives 12 groups, four per column, and takes the shared kernel; n = 15 gives 3 groups,
  // one per column, and runs one item per group; n = 4 gives no whole group and runs 4 single
  // cells.
  static void stage(int64_t n, float* arena, const int32_t* p) {
    const auto rec = core::slots_of<x_prep::target::TeEncSlots>(p);
    // The conditions come before the division, so a category count of zero never reaches it. With
    // both operands positive, C++ truncation equals the floor. A result of 0 is the signal for the
    // per-cell form, and it arises from no categories, from an empty record and from n below the
    // category count alike.
    const int64_t groups = rec.categories > 0 && n > 0 ? n / rec.categories : 0;
    // The shared case has to be tested first, because every record that meets it also meets the
    // plain groups >= 1 test below. Without cols > 0, a column count of zero would make the
    // comparison with 2 * cols true for any groups. The widening to 64 bits keeps the doubling
    // from overflowing for large column counts. For 3 columns the switch comes at 6 groups: 5
    // groups still run one by one.
    if (groups >= 1 && rec.cols > 0 && groups >= 2 * int64_t{rec.cols})
      host::target::te_enc_host_groups_shared(groups, arena, p);
    else if (groups >= 1)
      run_stage<ItemOp<&host::target::te_enc_host_group>>(groups, arena, p);
    else
      run_stage<ItemOp<&x_prep::target::te_enc_lt>>(n, arena, p);
  }
};

// Op 40 runs one covariance row of every class per item when D > 0 and n is a multiple of
// D·D (floor remainder), else one cell per item.
struct QdaCovOp {
  // Runs the grouped form with D items instead of n. For D = 4 and n = 48 there are K = 48 / 16 =
  // 3 classes, so 4 items replace 48, and each item fills one row of 4 cells in all 3 matrices, 12
  // cells together. The caller must already have established that D is positive and that n is a
  // whole number of D by D matrices; nothing here tests it again.
  static void rows(int64_t n, float* arena, const int32_t* p) {
    const int64_t D = core::slots_of<naive_bayes::da::QdaCovSlots>(p).dim;
    // Runs the half-open range [b, e) of covariance rows and serves both the direct call and the
    // tasks below. It captures n, arena and p by reference, so it may be used only while this call
    // is still active.
    const auto span = [&](int64_t b, int64_t e) {
      // n goes through unchanged, although the loop runs over rows. The row kernel derives the
      // class count as n div D·D, so handing it the length of the range or D would make it cover
      // the wrong number of classes.
      for (int64_t r = b; r < e; ++r) host::dense::qda_cov_host_row(r, n, arena, p);
    };
    // The plan is made for D, the number of items really run, not for n. Planning for n would
    // count D·K times too many items and could ask for more tasks than there are rows.
    const StagePlan plan = stage_plan(D);
    // With fewer than two tasks there is nothing to share out, so the whole range [0, D) runs in
    // the calling thread and the splitting call is skipped.
    if (plan.tasks < 2) {
      span(0, D);
      return;
    }
    // Tasks are cut along the row index, so one task handles its rows for all classes. The total
    // given here must be the same D the plan was made for, or rows would be left out or run past
    // the matrix.
    core::parallel_split(D, plan.tasks, span);
  }
  // Chooses between rows of all classes and single cells. Both forms are meant to give the same
  // bits, so the choice affects only how the work is cut up, and a change to either kernel has to
  // be matched in the other.
  static void stage(int64_t n, float* arena, const int32_t* p) {
    // Held in 64 bits because it is squared on the next line: a dimension of 50000 gives
    // 2,500,000,000, which no longer fits a 32-bit signed integer.
    const int64_t D = core::slots_of<naive_bayes::da::QdaCovSlots>(p).dim;
    // D > 0 is evaluated first and keeps a zero divisor away from split, whose second value is the
    // remainder. For D = 3, n = 18 leaves remainder 0 and is treated as 2 classes of 9 cells,
    // while n = 20 leaves 2 and falls back to 20 single cells. An n of 0 also leaves remainder 0
    // and so takes the row form.
    if (D > 0 && split(n, D * D).second == 0)
      rows(n, arena, p);
    else
      run_stage<ItemOp<&naive_bayes::da::qda_cov_unit>>(n, arena, p);
  }
};

// Op 63: items of stats::f_classif_width columns; a task given neighbouring items runs their
// columns in one pass over the rows, up to 64 lanes at a time.
struct FClassifOp : RangeItemOp<&stats::f_classif_unit, &stats::f_classif_range> {
  // Hands out groups of neighbouring items rather than single items, so that a task boundary
  // always falls on a multiple of the width and a group is never cut in two. Each task makes a
  // single range call for all its groups, which is what lets their columns share one pass over the
  // rows.
  static void stage(int64_t n, float* arena, const int32_t* p) {
    // Leaves before the width is asked for, so the width function sees only n >= 1 and the group
    // count below is at least 1.
    if (n < 1) return;
    // The group count is a division rounded up, so a short last group still counts. With n = 10
    // and a width of 4 it is (10 + 3) / 4 = 3, covering items 0 to 3, 4 to 7 and 8 to 9. The width
    // must be at least 1, since it is the divisor.
    const int64_t width = stats::f_classif_width(n, p), groups = (n + width - 1) / width;
    // Translates a range of groups back into a range of items. In the example of 10 items in
    // groups of 4, a task holding groups 1 and 2 makes one call for items [4, 10), not two calls
    // of one group each.
    const auto span = [&](int64_t g0, int64_t g1) {
      // The upper end is cut to n because the last group may be partial: group 2 of that example
      // would otherwise end at item 12, two items past the record. The lower end needs no such
      // cut, as each group starts below n.
      stats::f_classif_range(g0 * width, g1 * width < n ? g1 * width : n, arena, p);
    };
    // The planner is given groups, not items, because a group is the smallest piece a task can
    // receive here.
    const StagePlan plan = stage_plan(groups);
    // A plan of fewer than two tasks runs all groups as one span in the calling thread, which also
    // gives the kernel the longest run of neighbouring items it can get.
    if (plan.tasks < 2) {
      span(0, groups);
      return;
    }
    // The split is over group indices, and span turns them into items. Passing n here would hand
    // span group numbers beyond the last group.
    core::parallel_split(groups, plan.tasks, span);
  }
};

// Op 50: the recursion holds eight values, so a larger degree is refused before anything runs.
struct SplineApplyOp : RangeItemOp<&spline::spline_apply_unit, &spline::spline_apply_range> {
  // Returns no value to accept the record and the error text to refuse it. The argument is the
  // start of the record, and the slots begin two words further on, hence rec + 2; the stage
  // functions above receive p already pointing at the slots and must not add this offset.
  static std::optional<std::string> check(const int32_t* rec) {
    const int32_t k = core::slots_of<spline::SplineApplySlots>(rec + 2).degree;
    // Both ends are tested because the slot is a signed integer, and a negative degree is as
    // unusable as one that is too large. A spline of degree k has k + 1 basis values that can be
    // nonzero at a point, so degree 7 fills the eight values the recursion holds and degree 8
    // would need a ninth.
    if (k >= 0 && k <= spline::kMaxDegree) return std::nullopt;
    // The upper bound is written out in this text, while the test uses kMaxDegree. If the constant
    // changes, the message has to change with it.
    return "x_prep: op 50 needs a spline degree in [0, 7], got " + std::to_string(k);
  }
};

// Ops 68, 69 and 94: the per-column k-NN handlers of mutual information; k is refused
// outside [1, 32] before any record runs.
template <int Code, void (*Stage)(float*, const int32_t*), class Slots>
struct MutualInfoOp : HandlerOp<Stage> {
  // Refuses a bad k during validation, before any record has written to the arena. The host stages
  // also call require_k, but only while running and only after returning early for empty input, so
  // a record with no rows gets its k tested here alone.
  static std::optional<std::string> check(const int32_t* rec) {
    // The record layout is a template parameter because k sits in a different slot in each
    // operation: p4 for mi_cc, p5 for mi_cd and p6 for mi_dc. Pairing a stage with another
    // operation's layout would still compile but would test the wrong word, for example the counts
    // offset in place of k.
    return x_prep::mutual_info::check_k(Code, core::slots_of<Slots>(rec + 2).k);
  }
};
using MiCcOp = MutualInfoOp<op::mi_cc, &host::mutual_info::mi_cc_host_stage, host::mutual_info::MiCcSlots>;
using MiCdOp = MutualInfoOp<op::mi_cd, &host::mutual_info::mi_cd_host_stage, host::mutual_info::MiCdSlots>;
using MiDcOp = MutualInfoOp<op::mi_dc, &host::mutual_info::mi_dc_host_stage, host::mutual_info::MiDcSlots>;

// The rank ops scan per item up to kRankScanMax entries and rank once by a stable sort
// above (same results; a scan per item would cost m² for the op). Slots names the count
// `count`.
inline constexpr int64_t kRankScanMax = 64;
// Unit and Stage have the same signature but read the first argument differently: Unit takes the
// index of one item, Stage the number of all items. Swapping the two in a table row therefore
// compiles and goes wrong only when the operation runs.
template <void (*Unit)(int64_t, float*, const int32_t*), void (*Stage)(int64_t, float*, const int32_t*), class Slots>
struct RankedOp {
  static void stage(int64_t n, float* arena, const int32_t* p) {
    // The decision rests on the number of entries to rank, not on the number of items n. A record
    // asking for 10 items out of 1000 entries still takes the sorting stage. The limit itself
    // belongs to the scan: 64 entries are scanned, 65 are sorted.
    if (core::slots_of<Slots>(p).count > kRankScanMax) {
      // Stage is called directly with the full count, not through run_stage, so an empty record is
      // dropped here and Stage may rely on n being at least 1.
      if (n >= 1) Stage(n, arena, p);
    } else {
      // Here each item does its own scan over at most 64 entries, which bounds the cost at 64
      // steps per item and needs no sort shared between items.
      run_stage<ItemOp<Unit>>(n, arena, p);
    }
  }
};

// Reduces an adapter type to one table entry at compile time. The operation survives only as the
// address of its own _run_stage instance, so entries made from different types share the single
// type OpRow and the table needs no virtual calls or start-up code.
template <class Op>
constexpr OpRow row(int32_t code, std::string_view name) {
  // The test has to be if constexpr: the branch not taken is discarded for the given Op, so an
  // adapter without a check member compiles. With an ordinary if, naming Op::check would be an
  // error for such types. An adapter gains validation just by declaring a fitting check function;
  // its table row stays the same.
  if constexpr (HasCheck<Op>)
    return {code, name, &_run_stage<Op>, &Op::check};
  else
    return {code, name, &_run_stage<Op>, nullptr};
}

// The wrapper in each row decides how the n items of a record are handed to the kernel, so
// changing a wrapper changes the kernel's calling pattern even when the kernel stays the same.
// Reserved codes hold a NoOp row, which keeps them present in the table, whereas 177 to 199 and
// 214 to 229 have no row at all. A new row goes at its place in code order and needs a matching
// entry at the same position in kCodeNames. Being inline, the table is one object however many
// sources include it.
inline constexpr OpRow kOps[] = {
    row<ItemOp<&sort::sort_cols_host_unit>>(0, "sort_cols"),
    row<ItemOp<&prims::col_stats::col_stats_unit>>(1, "col_stats"),
    row<ItemOp<&prims::col_stats::quantile_unit>>(2, "quantile"),
    row<ItemOp<&prims::col_stats::affine_unit>>(3, "affine"),
    row<ItemOp<&prims::col_stats::scale_params_unit>>(4, "scale_params"),
    row<ItemOp<&prims::codes::unique_cols_unit>>(5, "unique_cols"),
    row<ItemOp<&prims::codes::mode_cols_unit>>(6, "mode_cols"),
    row<ItemOp<&prims::codes::lookup_unit>>(7, "lookup"),
    row<ItemOp<&prims::codes::count_neg_unit>>(8, "count_neg"),
    row<ItemOp<&prims::codes::onehot_unit>>(9, "onehot"),
    row<ItemOp<&prims::elem::i32_to_f32_unit>>(10, "i32_to_f32"),
    row<ItemOp<&prims::elem::f32_to_i32_unit>>(11, "f32_to_i32"),
    row<RangeItemOp<&prims::elem::threshold_unit, &prims::elem::threshold_range>>(12, "threshold"),
    row<MatmulOp>(13, "matmul"),
    row<ItemOp<&prims::class_stats::row_softmax_unit>>(14, "row_softmax"),
    row<ItemOp<&prims::elem::row_argmax_unit>>(15, "row_argmax"),
    row<GroupedOp<&prims::class_stats::class_stats_unit, &dense::class_stats_host_cols, &dense::class_stats_host_items,
                  RangeItemOp<&dense::class_stats_host_cols, &dense::class_stats_host_range>>>(16, "class_stats"),
    row<ItemOp<&prims::class_stats::center_rows_unit>>(17, "center_rows"),
    row<ItemOp<&host::rr_eigh_host::eigh_rr_host_unit>>(18, "eigh_rr"),
    row<RangeItemOp<&prims::elem::fill_negative_unit, &prims::elem::fill_negative_range>>(19, "fill_negative"),
    row<ItemOp<&x_prep::target::te_global_lt>>(20, "te_global"),
    row<TeEncOp>(21, "te_enc"),
    row<ItemOp<&x_prep::target::te_apply_unit>>(22, "te_apply"),
    row<ItemOp<&prims::elem::mark_missing_unit>>(23, "mark_missing"),
    row<ItemOp<&prims::elem::impute_gather_unit>>(24, "impute_gather"),
    row<ItemOp<&kbins::kbins_edges>>(25, "kbins_edges"),
    row<ItemOp<&kbins::kbins_codes_unit>>(26, "kbins_codes"),
    row<WholeOp<&naive_bayes::nb::gnb_eps_unit>>(27, "gnb_eps"),
    row<ItemOp<&naive_bayes::nb::gnb_params_unit>>(28, "gnb_params"),
    row<RangeItemOp<&naive_bayes::nb::gnb_jll_unit, &naive_bayes::nb::gnb_jll_range>>(29, "gnb_jll"),
    row<ItemOp<&naive_bayes::nb::class_log_prior_unit>>(30, "class_log_prior"),
    row<ItemOp<&naive_bayes::nb::mnb_params_unit>>(31, "mnb_params"),
    row<ItemOp<&naive_bayes::nb::bnb_params_unit>>(32, "bnb_params"),
    row<ItemOp<&naive_bayes::nb::cnb_params_unit>>(33, "cnb_params"),
    row<ItemOp<&naive_bayes::nb::cat_params_unit>>(34, "cat_params"),
    row<ItemOp<&naive_bayes::nb::cat_jll_unit>>(35, "cat_jll"),
    row<WholeOp<&naive_bayes::da::lda_prep_unit>>(36, "lda_prep"),
    row<ItemOp<&naive_bayes::da::lda_w_unit>>(37, "lda_w"),
    row<WholeOp<&naive_bayes::da::lda_stage2_unit>>(38, "lda_stage2"),
    row<WholeOp<&naive_bayes::da::lda_stage3_unit>>(39, "lda_stage3"),
    row<QdaCovOp>(40, "qda_cov"),
    row<ItemOp<&naive_bayes::da::qda_prep_unit>>(41, "qda_prep"),
    row<ItemOp<&host::dense::qda_dec_host_unit>>(42, "qda_dec"),
    row<RangeItemOp<&transform::qt_apply_unit, &transform::qt_apply_range>>(43, "qt_apply"),
    row<ItemOp<&power::pt_fit_host_unit>>(44, "pt_fit"),
    row<ItemOp<&transform::pt_apply_unit>>(45, "pt_apply"),
    row<ItemOp<&transform::std_params_unit>>(46, "std_params"),
    row<ItemOp<&transform::normalize_unit>>(47, "normalize"),
    row<ItemOp<&transform::poly_unit>>(48, "poly"),
    row<ItemOp<&spline::spline_knots_unit>>(49, "spline_knots"),
    row<SplineApplyOp>(50, "spline_apply"),
    row<ItemOp<&prims::elem::label_binarize_unit>>(51, "label_binarize"),
    row<ItemOp<&prims::elem::mark_cells_unit>>(52, "mark_cells"),
    row<ItemOp<&iterative::ii_mean_unit>>(53, "ii_mean"),
    row<RangeItemOp<&iterative::ii_gram_lt, &iterative::ii_gram_range>>(54, "ii_gram"),
    row<WholeOp<&iterative::ii_sub_unit>>(55, "ii_sub"),
    row<WholeOp<&iterative::ii_br_unit>>(56, "ii_br"),
    row<ItemOp<&iterative::ii_predict_unit>>(57, "ii_predict"),
    row<ItemOp<&iterative::ii_copy_unit>>(58, "ii_copy"),
    row<WholeOp<&iterative::ii_conv_unit>>(59, "ii_conv"),
    row<ItemOp<&iterative::ii_indicator_unit>>(60, "ii_indicator"),
    row<ItemOp<&iterative::ii_take_unit>>(61, "ii_take"),
    row<ItemOp<&prims::col_stats::var_ptp_unit>>(62, "var_ptp"),
    row<FClassifOp>(63, "f_classif"),
    row<ColumnGroupOp<&stats::f_regression_unit, &stats::f_regression_cols, col_lanes::kCols>>(64, "f_regression"),
    row<ItemOp<&stats::chi2_unit>>(65, "chi2"),
    row<ItemOp<&x_prep::mutual_info::mi_colscale_unit>>(66, "mi_colscale"),
    row<ItemOp<&x_prep::mutual_info::mi_noise_unit>>(67, "mi_noise"),
    row<MiCcOp>(68, "mi_cc"),
    row<MiCdOp>(69, "mi_cd"),
    row<ItemOp<&x_prep::mutual_info::mi_reduce_unit>>(70, "mi_reduce"),
    row<ItemOp<&prims::col_stats::sqsum_cols_unit>>(71, "sqsum_cols"),
    row<ItemOp<&naive_bayes::nb::log_unit>>(72, "log"),
    row<ItemOp<&transform::robust_uv_unit>>(73, "robust_uv"),
    row<ItemOp<&transform::qt_inverse_unit>>(74, "qt_inverse"),
    row<ItemOp<&transform::pt_inverse_unit>>(75, "pt_inverse"),
    row<ItemOp<&prims::codes::block_argmax_unit>>(76, "block_argmax"),
    row<ItemOp<&prims::codes::ord_inverse_unit>>(77, "ord_inverse"),
    row<ItemOp<&prims::elem::code_table_unit>>(78, "code_table"),
    row<ItemOp<&prims::elem::code_fill_unit>>(79, "code_fill"),
    row<ItemOp<&kbins::kbins_inverse_unit>>(80, "kbins_inverse"),
    row<ItemOp<&naive_bayes::da::da_shrink_unit>>(81, "da_shrink"),
    row<ItemOp<&naive_bayes::da::da_pool_unit>>(82, "da_pool"),
    row<ItemOp<&naive_bayes::da::sym_fn_unit>>(83, "sym_fn"),
    row<ItemOp<&naive_bayes::da::da_intercept_unit>>(84, "da_intercept"),
    row<WholeOp<&naive_bayes::da::evr_unit>>(85, "evr"),
    row<ItemOp<&prims::class_stats::class_stats_w_unit>>(86, "class_stats_w"),
    row<ItemOp<&prims::elem::binarize_unit>>(87, "binarize"),
    row<ItemOp<&prims::elem::code_counts_unit>>(88, "code_counts"),
    row<ItemOp<&prims::codes::remap_codes_unit>>(89, "remap_codes"),
    row<ItemOp<&prims::elem::add_unit>>(90, "add"),
    row<ItemOp<&naive_bayes::nb::gnb_merge_unit>>(91, "gnb_merge"),
    row<ItemOp<&naive_bayes::nb::cat_counts_unit>>(92, "cat_counts"),
    row<ItemOp<&naive_bayes::nb::cat_flp_unit>>(93, "cat_flp"),
    row<MiDcOp>(94, "mi_dc"),
    row<ItemOp<&x_prep::mutual_info::mi_dd_unit>>(95, "mi_dd"),
    row<ItemOp<&kbins::kbins_gw_unit>>(96, "kbins_gw"),
    row<ItemOp<&kbins::kbins_wq_unit>>(97, "kbins_wq"),
    row<ItemOp<&kbins::kbins_wkm_unit>>(98, "kbins_wkm"),
    row<ItemOp<&iterative::ii_sigma_unit>>(99, "ii_sigma"),
    row<ItemOp<&iterative::ii_post_unit>>(100, "ii_post"),
    row<ItemOp<&prims::col_stats::scaler_stats_unit>>(101, "scaler_stats"),
    row<ItemOp<&prims::col_stats::std_scale_unit>>(102, "std_scale"),
    row<ItemOp<&prims::elem::gate_cols_unit>>(103, "gate_cols"),
    row<ItemOp<&transform::pt_init_unit>>(104, "pt_init"),
    row<ItemOp<&transform::pt_map_unit>>(105, "pt_map"),
    row<ItemOp<&transform::pt_fold_unit>>(106, "pt_fold"),
    row<ItemOp<&iterative::ii_rowabs_unit>>(107, "ii_rowabs"),
    row<ItemOp<&x_prep::target::te_bucket_unit>>(108, "te_bucket"),
    row<ItemOp<&transform::pt_log_unit>>(109, "pt_log"),
    row<ItemOp<&transform::pt_spts_unit>>(110, "pt_spts"),
    row<ItemOp<&transform::pt_smap_unit>>(111, "pt_smap"),
    row<ItemOp<&transform::pt_sfold_unit>>(112, "pt_sfold"),
    row<ItemOp<&transform::pt_sres_unit>>(113, "pt_sres"),
    row<ItemOp<&prims::index_gather_unit>>(114, "index_gather"),
    row<ItemOp<&x_prep::target::te_hist_unit>>(115, "te_hist"),
    row<ItemOp<&x_prep::target::te_chunk_scan_unit>>(116, "te_chunk_scan"),
    row<ItemOp<&x_prep::target::te_starts_unit>>(117, "te_starts"),
    row<ItemOp<&x_prep::target::te_hscatter_unit>>(118, "te_hscatter"),
    row<ItemOp<&labels::lab_load_unit>>(119, "lab_load"),
    row<ItemOp<&prims::block_runs_unit>>(120, "block_runs"),
    row<WholeOp<&prims::block_scan_unit>>(121, "block_scan"),
    row<ItemOp<&prims::block_heads_unit>>(122, "block_heads"),
    row<ItemOp<&prims::block_neg_unit>>(123, "block_neg"),
    row<ItemOp<&blocked::col_stats::colb_part_unit>>(124, "colb_part"),
    row<ItemOp<&blocked::col_stats::colb_fold_unit>>(125, "colb_fold"),
    row<ItemOp<&blocked::col_stats::colb_ss_unit>>(126, "colb_ss"),
    row<ItemOp<&blocked::col_stats::colb_var_unit>>(127, "colb_var"),
    row<ItemOp<&blocked::categorical::maxabs_scale_unit>>(128, "maxabs_scale"),
    row<ItemOp<&blocked::class_blocked::csb_part_unit>>(129, "csb_part"),
    row<ItemOp<&blocked::class_blocked::csb_fold_unit>>(130, "csb_fold"),
    row<ItemOp<&blocked::class_blocked::csb_ss_unit>>(131, "csb_ss"),
    row<ItemOp<&blocked::class_blocked::csb_var_unit>>(132, "csb_var"),
    row<ItemOp<&blocked::categorical::cat_hpart_unit>>(133, "cat_hpart"),
    row<ItemOp<&blocked::categorical::cat_hfold_unit>>(134, "cat_hfold"),
    row<ItemOp<&blocked::csr_mark_unit>>(135, "csr_mark"),
    row<ItemOp<&blocked::mask_count_unit>>(136, "mask_count"),
    row<ItemOp<&blocked::mask_rows_unit>>(137, "mask_rows"),
    row<RangeItemOp<&blocked::gather_sub_unit, &blocked::gather_sub_range>>(138, "gather_sub"),
    row<ItemOp<&blocked::scatter_clip_unit>>(139, "scatter_clip"),
    row<ItemOp<&blocked::hconcat_unit>>(140, "hconcat"),
    row<ItemOp<&blocked::place_block_unit>>(141, "place_block"),
    row<NoOp>(142, "reserved_142"),
    row<NoOp>(143, "reserved_143"),
    row<NoOp>(144, "reserved_144"),
    row<NoOp>(145, "reserved_145"),
    row<NoOp>(146, "reserved_146"),
    row<NoOp>(147, "reserved_147"),
    row<NoOp>(148, "reserved_148"),
    row<NoOp>(149, "reserved_149"),
    row<NoOp>(150, "reserved_150"),
    row<NoOp>(151, "reserved_151"),
    row<NoOp>(152, "reserved_152"),
    row<NoOp>(153, "reserved_153"),
    row<NoOp>(154, "reserved_154"),
    row<NoOp>(155, "reserved_155"),
    row<NoOp>(156, "reserved_156"),
    row<ItemOp<&blocked::zero_fill_unit>>(157, "zero_fill"),
    row<ItemOp<&blocked::cat_mark_unit>>(158, "cat_mark"),
    row<ItemOp<&blocked::mark_count_unit>>(159, "mark_count"),
    row<ItemOp<&blocked::mark_index_unit>>(160, "mark_index"),
    row<NoOp>(161, "reserved_161"),
    row<ItemOp<&blocked::class_blocked::csb1_part_unit>>(162, "csb1_part"),
    row<ItemOp<&blocked::col_any_unit>>(163, "col_any"),
    row<ItemOp<&blocked::categorical::csr_dense_unit>>(164, "csr_dense"),
    row<ItemOp<&blocked::class_blocked::csb1_ss_unit>>(165, "csb1_ss"),
    row<ItemOp<&select_blocked::fcb_part_unit>>(166, "fcb_part"),
    row<ItemOp<&select_blocked::fcb_fin_unit>>(167, "fcb_fin"),
    row<RangeItemOp<&select_blocked::frb_part1_unit, &select_blocked::frb_part1_range>>(168, "frb_part1"),
    row<ItemOp<&select_blocked::frb_mean_unit>>(169, "frb_mean"),
    row<RangeItemOp<&select_blocked::frb_part2_unit, &select_blocked::frb_part2_range>>(170, "frb_part2"),
    row<ItemOp<&select_blocked::frb_fin_unit>>(171, "frb_fin"),
    row<ItemOp<&pt_blocked::ptb_part1_unit>>(172, "ptb_part1"),
    row<ItemOp<&pt_blocked::ptb_mean_unit>>(173, "ptb_mean"),
    row<ItemOp<&pt_blocked::ptb_part2_unit>>(174, "ptb_part2"),
    row<ItemOp<&pt_blocked::ptb_fin_unit>>(175, "ptb_fin"),
    row<ItemOp<&pt_blocked::ptb_step_unit>>(176, "ptb_step"),
    row<ItemOp<&py2dizu::p2v_code_count_unit>>(200, "p2v_code_count"),
    row<ItemOp<&py2dizu::p2v_col_scan_unit>>(201, "p2v_col_scan"),
    row<WholeOp<&py2dizu::p2v_vec_scan_unit>>(202, "p2v_vec_scan"),
    row<ItemOp<&py2dizu::p2v_code_scatter_unit>>(203, "p2v_code_scatter"),
    row<ItemOp<&py2dizu::p2v_row_gather_unit>>(204, "p2v_row_gather"),
    row<ItemOp<&py2dizu::p2v_rand_below_unit>>(205, "p2v_rand_below"),
    row<ItemOp<&py2dizu::p2v_sel_count_unit>>(206, "p2v_sel_count"),
    row<ItemOp<&py2dizu::p2v_row_scan_unit>>(207, "p2v_row_scan"),
    row<ItemOp<&py2dizu::p2v_sel_write_unit>>(208, "p2v_sel_write"),
    row<ItemOp<&py2dizu::p2v_transpose_unit>>(209, "p2v_transpose"),
    row<ItemOp<&py2dizu::p2v_has_value_unit>>(210, "p2v_has_value"),
    row<ItemOp<&py2dizu::p2v_abscorr_cell_unit>>(211, "p2v_abscorr_cell"),
    row<ItemOp<&py2dizu::p2v_col_norm_unit>>(212, "p2v_col_norm"),
    row<ItemOp<&x_prep::proba64::q64_softmax_unit>>(213, "q64_softmax"),
    row<ItemOp<&fam2::f2_block_wsum_unit>>(230, "f2_block_wsum"),
    row<WholeOp<&fam2::f2_cumsum_unit>>(231, "f2_cumsum"),
    row<ItemOp<&fam2::f2_wdraw_unit>>(232, "f2_wdraw"),
    row<ItemOp<&fam2::f2_perm_unit>>(233, "f2_perm"),
    row<ItemOp<&fam2::f2_wpick_unit>>(234, "f2_wpick"),
    row<ItemOp<&fam2::f2_nonneg_unit>>(235, "f2_nonneg"),
    row<RangeItemOp<&gram_blocked::gb_part_unit, &gram_blocked::gb_part_range>>(236, "gb_part"),
    row<NoOp>(237, "reserved_237"),
    row<ItemOp<&gram_blocked::gb_fold_unit>>(238, "gb_fold"),
    row<RangeItemOp<&gram_blocked::qcb_part_unit, &gram_blocked::qcb_part_range>>(239, "qcb_part"),
    row<ItemOp<&gram_blocked::qcb_fold_unit>>(240, "qcb_fold"),
    row<ItemOp<&fam2::f2_code_gather_unit>>(241, "f2_code_gather"),
    row<ItemOp<&cpu2_prep::c2_tail_above_unit>>(242, "c2_tail_above"),
    row<ItemOp<&cpu2_prep::c2_kfold_unit>>(243, "c2_kfold"),
    row<ItemOp<&cpu2_prep::c2_lower_weight_unit>>(244, "c2_lower_weight"),
    row<WholeOp<&cpu2_prep::c2_code_bound_unit>>(245, "c2_code_bound"),
    row<ItemOp<&cpu2_prep::c2_strat_fold_unit>>(246, "c2_strat_fold"),
    row<ItemOp<&cpu2_prep::c2_integral_unit>>(247, "c2_integral"),
    row<WholeOp<&cpu2_prep::c2_isum_unit>>(248, "c2_isum"),
    row<ItemOp<&cpu2_prep::c2_code_below_unit>>(249, "c2_code_below"),
    row<ItemOp<&cpu2_prep::c2_inf_m1_unit>>(250, "c2_inf_m1"),
    row<ItemOp<&cpu2_prep::c2_inf_code_unit>>(251, "c2_inf_code"),
    row<ItemOp<&cpu2_prep::c2_empty_fill_unit>>(252, "c2_empty_fill"),
    row<ItemOp<&cpu2_prep::c2_key64_unit>>(253, "c2_key64"),
    row<RankedOp<&cpu2_prep::c2_top_keys_unit, &cpu2_prep::c2_top_keys_stage,
                 cpu2_prep::C2TopKeysSlots>>(254, "c2_top_keys"),
    row<ItemOp<&cpu2_prep::c2_key_above_unit>>(255, "c2_key_above"),
    row<RankedOp<&cpu2_prep::c2_low_rank_clear_unit, &cpu2_prep::c2_low_rank_clear_stage,
                 cpu2_prep::C2LowRankClearSlots>>(256, "c2_low_rank_clear"),
    row<ItemOp<&cpu2_prep::c2_zero_tally_unit>>(257, "c2_zero_tally"),
    row<ItemOp<&cpu2_prep::c2_code_offset_unit>>(258, "c2_code_offset"),
    row<RankedOp<&cpu2_prep::c2_order_unit, &cpu2_prep::c2_order_stage, cpu2_prep::C2OrderSlots>>(259, "c2_order"),
    row<RankedOp<&cpu2_prep::c2_select_rows_unit, &cpu2_prep::c2_select_rows_stage,
                 cpu2_prep::C2SelectRowsSlots>>(260, "c2_select_rows"),
    row<ItemOp<&cpu2_prep::c2_ii_rand_unit>>(261, "c2_ii_rand"),
    row<WholeOp<&cpu2_prep::c2_nanmax_unit>>(262, "c2_nanmax"),
    row<ItemOp<&cpu2_prep::c2_grid_unit>>(263, "c2_grid"),
    row<ItemOp<&cpu2_prep::c2_pair_check_unit>>(264, "c2_pair_check"),
    row<ItemOp<&cpu2_prep::c2_col_blank_unit>>(265, "c2_col_blank"),
    row<ItemOp<&cpu2_prep::c2_zero_flag_unit>>(266, "c2_zero_flag"),
    row<ItemOp<&cpu2_prep::c2_rec5_check_unit>>(267, "c2_rec5_check"),
    row<ItemOp<&cpu2_prep::c2_rec4_gather_unit>>(268, "c2_rec4_gather"),
    row<ItemOp<&cpu2_prep::c2_add64_unit>>(269, "c2_add64"),
    row<ItemOp<&cpu2_prep::c2_count_nonfinite_unit>>(270, "c2_count_nonfinite"),
};

// Position matters, not just presence: a row for code 177 must stand between 176 and 200, and
// adding it after 270 stops the build. Two rows with the same code fail here too, since the order
// has to be strict.
static_assert(core::codes_ascending(kOps), "op codes must be unique and ascending");
// Catches a row that was copied and given a new code but kept its old name, which the order test
// above would let through.
static_assert(core::names_unique(kOps), "op names must be unique");
// Catches a row whose number is not a known code, such as a typing error that still happens to fit
// the ascending order. It works in one direction only: a valid code that has no row does not fail
// this test.
static_assert(every_code_valid(kOps), "every row's code must be a valid code");

// kCodeNames ties op::Code to the table row by row (count, order, codes and names).
inline constexpr std::pair<op::Code, std::string_view> kCodeNames[] = {
    {op::sort_cols, "sort_cols"},
    {op::col_stats, "col_stats"},
    {op::quantile, "quantile"},
    {op::affine, "affine"},
    {op::scale_params, "scale_params"},
    {op::unique_cols, "unique_cols"},
    {op::mode_cols, "mode_cols"},
    {op::lookup, "lookup"},
    {op::count_neg, "count_neg"},
    {op::onehot, "onehot"},
    {op::i32_to_f32, "i32_to_f32"},
    {op::f32_to_i32, "f32_to_i32"},
    {op::threshold, "threshold"},
    {op::matmul, "matmul"},
    {op::row_softmax, "row_softmax"},
    {op::row_argmax, "row_argmax"},
    {op::class_stats, "class_stats"},
    {op::center_rows, "center_rows"},
    {op::eigh_rr, "eigh_rr"},
    {op::fill_negative, "fill_negative"},
    {op::te_global, "te_global"},
    {op::te_enc, "te_enc"},
    {op::te_apply, "te_apply"},
    {op::mark_missing, "mark_missing"},
    {op::impute_gather, "impute_gather"},
    {op::kbins_edges, "kbins_edges"},
    {op::kbins_codes, "kbins_codes"},
    {op::gnb_eps, "gnb_eps"},
    {op::gnb_params, "gnb_params"},
    {op::gnb_jll, "gnb_jll"},
    {op::class_log_prior, "class_log_prior"},
    {op::mnb_params, "mnb_params"},
    {op::bnb_params, "bnb_params"},
    {op::cnb_params, "cnb_params"},
    {op::cat_params, "cat_params"},
    {op::cat_jll, "cat_jll"},
    {op::lda_prep, "lda_prep"},
    {op::lda_w, "lda_w"},
    {op::lda_stage2, "lda_stage2"},
    {op::lda_stage3, "lda_stage3"},
    {op::qda_cov, "qda_cov"},
    {op::qda_prep, "qda_prep"},
    {op::qda_dec, "qda_dec"},
    {op::qt_apply, "qt_apply"},
    {op::pt_fit, "pt_fit"},
    {op::pt_apply, "pt_apply"},
    {op::std_params, "std_params"},
    {op::normalize, "normalize"},
    {op::poly, "poly"},
    {op::spline_knots, "spline_knots"},
    {op::spline_apply, "spline_apply"},
    {op::label_binarize, "label_binarize"},
    {op::mark_cells, "mark_cells"},
    {op::ii_mean, "ii_mean"},
    {op::ii_gram, "ii_gram"},
    {op::ii_sub, "ii_sub"},
    {op::ii_br, "ii_br"},
    {op::ii_predict, "ii_predict"},
    {op::ii_copy, "ii_copy"},
    {op::ii_conv, "ii_conv"},
    {op::ii_indicator, "ii_indicator"},
    {op::ii_take, "ii_take"},
    {op::var_ptp, "var_ptp"},
    {op::f_classif, "f_classif"},
    {op::f_regression, "f_regression"},
    {op::chi2, "chi2"},
    {op::mi_colscale, "mi_colscale"},
    {op::mi_noise, "mi_noise"},
    {op::mi_cc, "mi_cc"},
    {op::mi_cd, "mi_cd"},
    {op::mi_reduce, "mi_reduce"},
    {op::sqsum_cols, "sqsum_cols"},
    {op::log, "log"},
    {op::robust_uv, "robust_uv"},
    {op::qt_inverse, "qt_inverse"},
    {op::pt_inverse, "pt_inverse"},
    {op::block_argmax, "block_argmax"},
    {op::ord_inverse, "ord_inverse"},
    {op::code_table, "code_table"},
    {op::code_fill, "code_fill"},
    {op::kbins_inverse, "kbins_inverse"},
    {op::da_shrink, "da_shrink"},
    {op::da_pool, "da_pool"},
    {op::sym_fn, "sym_fn"},
    {op::da_intercept, "da_intercept"},
    {op::evr, "evr"},
    {op::class_stats_w, "class_stats_w"},
    {op::binarize, "binarize"},
    {op::code_counts, "code_counts"},
    {op::remap_codes, "remap_codes"},
    {op::add, "add"},
    {op::gnb_merge, "gnb_merge"},
    {op::cat_counts, "cat_counts"},
    {op::cat_flp, "cat_flp"},
    {op::mi_dc, "mi_dc"},
    {op::mi_dd, "mi_dd"},
    {op::kbins_gw, "kbins_gw"},
    {op::kbins_wq, "kbins_wq"},
    {op::kbins_wkm, "kbins_wkm"},
    {op::ii_sigma, "ii_sigma"},
    {op::ii_post, "ii_post"},
    {op::scaler_stats, "scaler_stats"},
    {op::std_scale, "std_scale"},
    {op::gate_cols, "gate_cols"},
    {op::pt_init, "pt_init"},
    {op::pt_map, "pt_map"},
    {op::pt_fold, "pt_fold"},
    {op::ii_rowabs, "ii_rowabs"},
    {op::te_bucket, "te_bucket"},
    {op::pt_log, "pt_log"},
    {op::pt_spts, "pt_spts"},
    {op::pt_smap, "pt_smap"},
    {op::pt_sfold, "pt_sfold"},
    {op::pt_sres, "pt_sres"},
    {op::index_gather, "index_gather"},
    {op::te_hist, "te_hist"},
    {op::te_chunk_scan, "te_chunk_scan"},
    {op::te_starts, "te_starts"},
    {op::te_hscatter, "te_hscatter"},
    {op::lab_load, "lab_load"},
    {op::block_runs, "block_runs"},
    {op::block_scan, "block_scan"},
    {op::block_heads, "block_heads"},
    {op::block_neg, "block_neg"},
    {op::colb_part, "colb_part"},
    {op::colb_fold, "colb_fold"},
    {op::colb_ss, "colb_ss"},
    {op::colb_var, "colb_var"},
    {op::maxabs_scale, "maxabs_scale"},
    {op::csb_part, "csb_part"},
    {op::csb_fold, "csb_fold"},
    {op::csb_ss, "csb_ss"},
    {op::csb_var, "csb_var"},
    {op::cat_hpart, "cat_hpart"},
    {op::cat_hfold, "cat_hfold"},
    {op::csr_mark, "csr_mark"},
    {op::mask_count, "mask_count"},
    {op::mask_rows, "mask_rows"},
    {op::gather_sub, "gather_sub"},
    {op::scatter_clip, "scatter_clip"},
    {op::hconcat, "hconcat"},
    {op::place_block, "place_block"},
    {op::reserved_142, "reserved_142"},
    {op::reserved_143, "reserved_143"},
    {op::reserved_144, "reserved_144"},
    {op::reserved_145, "reserved_145"},
    {op::reserved_146, "reserved_146"},
    {op::reserved_147, "reserved_147"},
    {op::reserved_148, "reserved_148"},
    {op::reserved_149, "reserved_149"},
    {op::reserved_150, "reserved_150"},
    {op::reserved_151, "reserved_151"},
    {op::reserved_152, "reserved_152"},
    {op::reserved_153, "reserved_153"},
    {op::reserved_154, "reserved_154"},
    {op::reserved_155, "reserved_155"},
    {op::reserved_156, "reserved_156"},
    {op::zero_fill, "zero_fill"},
    {op::cat_mark, "cat_mark"},
    {op::mark_count, "mark_count"},
    {op::mark_index, "mark_index"},
    {op::reserved_161, "reserved_161"},
    {op::csb1_part, "csb1_part"},
    {op::col_any, "col_any"},
    {op::csr_dense, "csr_dense"},
    {op::csb1_ss, "csb1_ss"},
    {op::fcb_part, "fcb_part"},
    {op::fcb_fin, "fcb_fin"},
    {op::frb_part1, "frb_part1"},
    {op::frb_mean, "frb_mean"},
    {op::frb_part2, "frb_part2"},
    {op::frb_fin, "frb_fin"},
    {op::ptb_part1, "ptb_part1"},
    {op::ptb_mean, "ptb_mean"},
    {op::ptb_part2, "ptb_part2"},
    {op::ptb_fin, "ptb_fin"},
    {op::ptb_step, "ptb_step"},
    {op::p2v_code_count, "p2v_code_count"},
    {op::p2v_col_scan, "p2v_col_scan"},
    {op::p2v_vec_scan, "p2v_vec_scan"},
    {op::p2v_code_scatter, "p2v_code_scatter"},
    {op::p2v_row_gather, "p2v_row_gather"},
    {op::p2v_rand_below, "p2v_rand_below"},
    {op::p2v_sel_count, "p2v_sel_count"},
    {op::p2v_row_scan, "p2v_row_scan"},
    {op::p2v_sel_write, "p2v_sel_write"},
    {op::p2v_transpose, "p2v_transpose"},
    {op::p2v_has_value, "p2v_has_value"},
    {op::p2v_abscorr_cell, "p2v_abscorr_cell"},
    {op::p2v_col_norm, "p2v_col_norm"},
    {op::q64_softmax, "q64_softmax"},
    {op::f2_block_wsum, "f2_block_wsum"},
    {op::f2_cumsum, "f2_cumsum"},
    {op::f2_wdraw, "f2_wdraw"},
    {op::f2_perm, "f2_perm"},
    {op::f2_wpick, "f2_wpick"},
    {op::f2_nonneg, "f2_nonneg"},
    {op::gb_part, "gb_part"},
    {op::reserved_237, "reserved_237"},
    {op::gb_fold, "gb_fold"},
    {op::qcb_part, "qcb_part"},
    {op::qcb_fold, "qcb_fold"},
    {op::f2_code_gather, "f2_code_gather"},
    {op::c2_tail_above, "c2_tail_above"},
    {op::c2_kfold, "c2_kfold"},
    {op::c2_lower_weight, "c2_lower_weight"},
    {op::c2_code_bound, "c2_code_bound"},
    {op::c2_strat_fold, "c2_strat_fold"},
    {op::c2_integral, "c2_integral"},
    {op::c2_isum, "c2_isum"},
    {op::c2_code_below, "c2_code_below"},
    {op::c2_inf_m1, "c2_inf_m1"},
    {op::c2_inf_code, "c2_inf_code"},
    {op::c2_empty_fill, "c2_empty_fill"},
    {op::c2_key64, "c2_key64"},
    {op::c2_top_keys, "c2_top_keys"},
    {op::c2_key_above, "c2_key_above"},
    {op::c2_low_rank_clear, "c2_low_rank_clear"},
    {op::c2_zero_tally, "c2_zero_tally"},
    {op::c2_code_offset, "c2_code_offset"},
    {op::c2_order, "c2_order"},
    {op::c2_select_rows, "c2_select_rows"},
    {op::c2_ii_rand, "c2_ii_rand"},
    {op::c2_nanmax, "c2_nanmax"},
    {op::c2_grid, "c2_grid"},
    {op::c2_pair_check, "c2_pair_check"},
    {op::c2_col_blank, "c2_col_blank"},
    {op::c2_zero_flag, "c2_zero_flag"},
    {op::c2_rec5_check, "c2_rec5_check"},
    {op::c2_rec4_gather, "c2_rec4_gather"},
    {op::c2_add64, "c2_add64"},
    {op::c2_count_nonfinite, "c2_count_nonfinite"},
};
// The rows above carry literal numbers, while kCodeNames takes its codes from the op::Code
// enumerators, so this comparison is what links the two. If op::mi_dc stopped being 94, or its
// entry moved from between cat_flp and mi_dd, the build would fail here. Adding an operation
// therefore means three edits that agree: the enumerator, the table row and the name entry. Only
// listed entries are compared, so an enumerator absent from both tables goes unnoticed by this
// line.
static_assert(core::lists_rows(kOps, kCodeNames), "op::Code must list the op table in order");

}  // namespace deruzo::x_prep::host::program
