#pragma once
// The preprocessing interpreter: a program of 64-byte op records (int32 words: op, n,
// p0..p13) run strictly in order over one float32 arena; each op runs its unit for items
// [0, n) on the calling thread or in contiguous chunks on the runtime's threads.
#include <concepts>
#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <utility>

#include "core/op_table.hpp"
#include "core/parallel.hpp"
#include "core/record_slots.hpp"

namespace deruzo::x_prep::host::program {

using std::int32_t;
using std::int64_t;

// The wiring of an op code is one of the forms below (or a struct of its own with a
// stage(n, arena, p)); a wiring may add
//   static std::optional<std::string> check(const int32_t* record)
// to refuse a record in validation. op_table.hpp gives each built code its wiring.

// A unit called as unit(i, arena, p) for every item.
template <void (*Unit)(int64_t, float*, const int32_t*)>
struct ItemOp {
  static constexpr bool whole = false;
  static void run(int64_t i, float* arena, const int32_t* p) { Unit(i, arena, p); }
};

// The same with a range form run_range(begin, end, arena, p) that gives, for items
// begin..end-1 in order, exactly what the unit gives item by item (it only saves the
// per-item decomposition).
template <void (*Unit)(int64_t, float*, const int32_t*), void (*Range)(int64_t, int64_t, float*, const int32_t*)>
struct RangeItemOp : ItemOp<Unit> {
  static void run_range(int64_t begin, int64_t end, float* arena, const int32_t* p) { Range(begin, end, arena, p); }
};

// A unit that ignores the item and does its whole work per call: run once for any
// n >= 1, since repeats would race on the same cells and some units are not idempotent.
template <void (*Unit)(float*, const int32_t*)>
struct WholeOp {
  static constexpr bool whole = true;
  static void run(int64_t, float* arena, const int32_t* p) { Unit(arena, p); }
};

// A handler that takes its sizes from the record and spreads its own work: run once on the
// calling thread whatever n holds.
template <void (*Stage)(float*, const int32_t*)>
struct HandlerOp {
  static constexpr bool whole = true;
  static constexpr bool handler = true;
  static void run(int64_t, float* arena, const int32_t* p) { Stage(arena, p); }
};
template <class Op>
concept IsHandler = Op::handler;

// An op without body: the counting rules still run (empty tasks for items >= 2).
struct NoOp {
  static constexpr bool whole = false;
  static void run(int64_t, float*, const int32_t*) {}
};

// An op wiring with a record check: a message refuses the record in validation.
template <class Op>
concept HasCheck = requires(const int32_t* record) {
  { Op::check(record) } -> std::same_as<std::optional<std::string>>;
};

// How one op of `items` work items is spread: `tasks` contiguous chunks of `chunk`
// items (tasks = 1: inline on the calling thread, in item order).
struct StagePlan {
  int64_t tasks;
  int64_t chunk;
};
// DERUZO_CPU_THREADS (or the physical core count when unset) clamped to [1, min(items, 1024)].
StagePlan stage_plan(int64_t items);

template <class Op>
concept HasRange = requires(int64_t b, float* a, const int32_t* p) { Op::run_range(b, b, a, p); };

// Items [begin, end) in order on the calling thread.
template <class Op>
void run_items(int64_t begin, int64_t end, float* arena, const int32_t* p) {
  if constexpr (HasRange<Op>)
    Op::run_range(begin, end, arena, p);
  else
    for (int64_t i = begin; i < end; ++i) Op::run(i, arena, p);
}

// Runs the items of one op under the caller's floating-point mode and returns when all
// have finished. Op supplies run(i, arena, p) and `whole` (and may supply run_range).
template <class Op>
void run_stage(int64_t n, float* arena, const int32_t* p) {
  if constexpr (IsHandler<Op>) {
    Op::run(0, arena, p);
    return;
  }
  int64_t items = n;
  if constexpr (Op::whole) items = n >= 1 ? 1 : 0;
  if (items < 1) return;
  if (items == 1) {
    Op::run(0, arena, p);
    return;
  }
  const StagePlan plan = stage_plan(items);
  if (plan.tasks < 2) {
    run_items<Op>(0, items, arena, p);
    return;
  }
  core::host_parallelize(
      [&](int64_t c) {
        const int64_t begin = c * plan.chunk;
        const int64_t end = plan.chunk < items - begin ? begin + plan.chunk : items;
        if (begin < end) run_items<Op>(begin, end, arena, p);
      },
      plan.tasks);
}

// An op with two forms: a per-cell Unit over n items, or a Host kernel over the items that
// Rule(n, p) gives when it is not negative (one row or column each). The choice is made
// once per record and holds for the inline and the parallel path alike. HostOp runs the
// host items: ItemOp<Host>, or a RangeItemOp of Host whose ranges give Host's bits.
template <void (*Unit)(int64_t, float*, const int32_t*), void (*Host)(int64_t, float*, const int32_t*),
          int64_t (*Rule)(int64_t, const int32_t*), class HostOp = ItemOp<Host>>
struct GroupedOp {
  static constexpr bool whole = false;
  static void run(int64_t i, float* arena, const int32_t* p) { Unit(i, arena, p); }
  static void stage(int64_t n, float* arena, const int32_t* p) {
    const int64_t groups = Rule(n, p);
    if (groups >= 0)
      run_stage<HostOp>(groups, arena, p);
    else
      run_stage<ItemOp<Unit>>(n, arena, p);
  }
};

// An op whose n items are columns taken Width at a time by Group(b, w, arena, p) (columns
// [b, b + w)), so one pass over a row-major matrix serves a whole group; Unit is the
// one-column form. The split is the same for the inline and the parallel path.
template <void (*Unit)(int64_t, float*, const int32_t*), void (*Group)(int64_t, int64_t, float*, const int32_t*),
          int64_t Width>
struct ColumnGroupOp {
  static constexpr bool whole = false;
  static void run(int64_t i, float* arena, const int32_t* p) { Unit(i, arena, p); }
  static void stage(int64_t n, float* arena, const int32_t* p) {
    if (n < 1) return;
    const int64_t groups = (n + Width - 1) / Width;
    const auto span = [&](int64_t g0, int64_t g1) {
      for (int64_t g = g0; g < g1; ++g) Group(g * Width, n - g * Width < Width ? n - g * Width : Width, arena, p);
    };
    const StagePlan plan = stage_plan(groups);
    if (plan.tasks < 2) {
      span(0, groups);
      return;
    }
    core::host_parallelize(
        [&](int64_t c) {
          const int64_t begin = c * plan.chunk;
          const int64_t end = plan.chunk < groups - begin ? begin + plan.chunk : groups;
          if (begin < end) span(begin, end);
        },
        plan.tasks);
  }
};

template <class Op>
concept HasStage = requires(int64_t n, float* a, const int32_t* p) { Op::stage(n, a, p); };

// The handler of an op code, instantiated with the code's wiring (op_table.hpp): runs one
// record of n items, p = its slots p0..p13, by the wiring's own stage when it has one, else
// by run_stage's counting rules; returns when every item has finished.
template <class Op>
void _run_stage(int64_t n, float* arena, const int32_t* p) {
  if constexpr (HasStage<Op>)
    Op::stage(n, arena, p);
  else
    run_stage<Op>(n, arena, p);
}

// The op codes by name, in the order of the op table (op_table.hpp ties the two row by row).
namespace op {
enum Code : int32_t {
  sort_cols = 0,
  col_stats = 1,
  quantile = 2,
  affine = 3,
  scale_params = 4,
  unique_cols = 5,
  mode_cols = 6,
  lookup = 7,
  count_neg = 8,
  onehot = 9,
  i32_to_f32 = 10,
  f32_to_i32 = 11,
  threshold = 12,
  matmul = 13,
  row_softmax = 14,
  row_argmax = 15,
  class_stats = 16,
  center_rows = 17,
  eigh_rr = 18,
  fill_negative = 19,
  te_global = 20,
  te_enc = 21,
  te_apply = 22,
  mark_missing = 23,
  impute_gather = 24,
  kbins_edges = 25,
  kbins_codes = 26,
  gnb_eps = 27,
  gnb_params = 28,
  gnb_jll = 29,
  class_log_prior = 30,
  mnb_params = 31,
  bnb_params = 32,
  cnb_params = 33,
  cat_params = 34,
  cat_jll = 35,
  lda_prep = 36,
  lda_w = 37,
  lda_stage2 = 38,
  lda_stage3 = 39,
  qda_cov = 40,
  qda_prep = 41,
  qda_dec = 42,
  qt_apply = 43,
  pt_fit = 44,
  pt_apply = 45,
  std_params = 46,
  normalize = 47,
  poly = 48,
  spline_knots = 49,
  spline_apply = 50,
  label_binarize = 51,
  mark_cells = 52,
  ii_mean = 53,
  ii_gram = 54,
  ii_sub = 55,
  ii_br = 56,
  ii_predict = 57,
  ii_copy = 58,
  ii_conv = 59,
  ii_indicator = 60,
  ii_take = 61,
  var_ptp = 62,
  f_classif = 63,
  f_regression = 64,
  chi2 = 65,
  mi_colscale = 66,
  mi_noise = 67,
  mi_cc = 68,
  mi_cd = 69,
  mi_reduce = 70,
  sqsum_cols = 71,
  log = 72,
  robust_uv = 73,
  qt_inverse = 74,
  pt_inverse = 75,
  block_argmax = 76,
  ord_inverse = 77,
  code_table = 78,
  code_fill = 79,
  kbins_inverse = 80,
  da_shrink = 81,
  da_pool = 82,
  sym_fn = 83,
  da_intercept = 84,
  evr = 85,
  class_stats_w = 86,
  binarize = 87,
  code_counts = 88,
  remap_codes = 89,
  add = 90,
  gnb_merge = 91,
  cat_counts = 92,
  cat_flp = 93,
  mi_dc = 94,
  mi_dd = 95,
  kbins_gw = 96,
  kbins_wq = 97,
  kbins_wkm = 98,
  ii_sigma = 99,
  ii_post = 100,
  scaler_stats = 101,
  std_scale = 102,
  gate_cols = 103,
  pt_init = 104,
  pt_map = 105,
  pt_fold = 106,
  ii_rowabs = 107,
  te_bucket = 108,
  pt_log = 109,
  pt_spts = 110,
  pt_smap = 111,
  pt_sfold = 112,
  pt_sres = 113,
  index_gather = 114,
  te_hist = 115,
  te_chunk_scan = 116,
  te_starts = 117,
  te_hscatter = 118,
  lab_load = 119,
  block_runs = 120,
  block_scan = 121,
  block_heads = 122,
  block_neg = 123,
  colb_part = 124,
  colb_fold = 125,
  colb_ss = 126,
  colb_var = 127,
  maxabs_scale = 128,
  csb_part = 129,
  csb_fold = 130,
  csb_ss = 131,
  csb_var = 132,
  cat_hpart = 133,
  cat_hfold = 134,
  csr_mark = 135,
  mask_count = 136,
  mask_rows = 137,
  gather_sub = 138,
  scatter_clip = 139,
  hconcat = 140,
  place_block = 141,
  reserved_142 = 142,
  reserved_143 = 143,
  reserved_144 = 144,
  reserved_145 = 145,
  reserved_146 = 146,
  reserved_147 = 147,
  reserved_148 = 148,
  reserved_149 = 149,
  reserved_150 = 150,
  reserved_151 = 151,
  reserved_152 = 152,
  reserved_153 = 153,
  reserved_154 = 154,
  reserved_155 = 155,
  reserved_156 = 156,
  zero_fill = 157,
  cat_mark = 158,
  mark_count = 159,
  mark_index = 160,
  reserved_161 = 161,
  csb1_part = 162,
  col_any = 163,
  csr_dense = 164,
  csb1_ss = 165,
  fcb_part = 166,
  fcb_fin = 167,
  frb_part1 = 168,
  frb_mean = 169,
  frb_part2 = 170,
  frb_fin = 171,
  ptb_part1 = 172,
  ptb_mean = 173,
  ptb_part2 = 174,
  ptb_fin = 175,
  ptb_step = 176,
  p2v_code_count = 200,
  p2v_col_scan = 201,
  p2v_vec_scan = 202,
  p2v_code_scatter = 203,
  p2v_row_gather = 204,
  p2v_rand_below = 205,
  p2v_sel_count = 206,
  p2v_row_scan = 207,
  p2v_sel_write = 208,
  p2v_transpose = 209,
  p2v_has_value = 210,
  p2v_abscorr_cell = 211,
  p2v_col_norm = 212,
  q64_softmax = 213,
  f2_block_wsum = 230,
  f2_cumsum = 231,
  f2_wdraw = 232,
  f2_perm = 233,
  f2_wpick = 234,
  f2_nonneg = 235,
  gb_part = 236,
  reserved_237 = 237,
  gb_fold = 238,
  qcb_part = 239,
  qcb_fold = 240,
  f2_code_gather = 241,
  c2_tail_above = 242,
  c2_kfold = 243,
  c2_lower_weight = 244,
  c2_code_bound = 245,
  c2_strat_fold = 246,
  c2_integral = 247,
  c2_isum = 248,
  c2_code_below = 249,
  c2_inf_m1 = 250,
  c2_inf_code = 251,
  c2_empty_fill = 252,
  c2_key64 = 253,
  c2_top_keys = 254,
  c2_key_above = 255,
  c2_low_rank_clear = 256,
  c2_zero_tally = 257,
  c2_code_offset = 258,
  c2_order = 259,
  c2_select_rows = 260,
  c2_ii_rand = 261,
  c2_nanmax = 262,
  c2_grid = 263,
  c2_pair_check = 264,
  c2_col_blank = 265,
  c2_zero_flag = 266,
  c2_rec5_check = 267,
  c2_rec4_gather = 268,
  c2_add64 = 269,
  c2_count_nonfinite = 270,
};
}  // namespace op

// Codes 0..176, 200..213 and 230..270.
constexpr bool valid_code(int64_t code) {
  return (code >= op::sort_cols && code <= op::ptb_step) || (code >= op::p2v_code_count && code <= op::q64_softmax) ||
         (code >= op::f2_block_wsum && code <= op::c2_count_nonfinite);
}

// Runs one record: n items over the arena, p = the record's slots p0..p13.
using Handler = void (*)(int64_t n, float* arena, const int32_t* p);
// Refuses a whole record (words op, n, p0..p13) in validation, or returns nothing.
using Check = std::optional<std::string> (*)(const int32_t* record);

// One row of the op table (op_table.hpp): a built code, its name, its unit and its checks.
struct OpRow {
  int32_t code;
  std::string_view name;
  Handler unit;
  Check checks;
};

template <std::size_t N>
constexpr bool every_code_valid(const OpRow (&rows)[N]) {
  for (const OpRow& r : rows)
    if (!valid_code(r.code)) return false;
  return true;
}

// The row of a code or of a name, or null.
const OpRow* find_op(int64_t code);
const OpRow* find_op(std::string_view name);

// Validates every record (the first failure is refused: an unknown code with
// "x_prep: unknown op <code>", a valid code whose unit is not built with "x_prep: op
// <code> is not built yet", or a record check's text), then runs the records in order.
// Nothing is written when it refuses. arena_len is not used.
void run_program_host_ptr(float* arena, int64_t arena_len, const int32_t* prog, int64_t n_ops);

// The refusal run_program_host_ptr would raise, or nothing.
std::optional<std::string> validate_program(const int32_t* prog, int64_t n_ops);

}  // namespace deruzo::x_prep::host::program
