#include "x_metrics/host/program.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "core/refusal.hpp"
#include "x_metrics/apportion.hpp"
#include "x_metrics/cls_epi.hpp"
#include "x_metrics/colmax.hpp"
#include "x_metrics/confusion.hpp"
#include "x_metrics/contingency.hpp"
#include "x_metrics/curve_out.hpp"
#include "x_metrics/curves.hpp"
#include "x_metrics/finish.hpp"
#include "x_metrics/folds.hpp"
#include "x_metrics/labels.hpp"
#include "x_metrics/common.hpp"
#include "x_metrics/extent.hpp"
#include "x_metrics/grouping.hpp"
#include "x_metrics/par.hpp"
#include "x_metrics/skill.hpp"
#include "x_metrics/plan.hpp"
#include "x_metrics/regression.hpp"
#include "x_metrics/rowterms.hpp"
#include "x_metrics/sort.hpp"
#include "x_metrics/split.hpp"

namespace deruzo::x_metrics::host::program {
namespace {

using common::Arena;
using Unit = void (*)(const Arena&, const std::int32_t*, std::int64_t, std::int64_t);

// Task op -> unit; a null entry is a task op whose family is not built.
struct Units {
  Unit at[85] = {};
  Units() {
    at[0] = grouping::task_group;
    at[1] = grouping::task_group_sums;
    at[2] = grouping::task_pair_codes;
    at[3] = grouping::task_error_terms;
    at[4] = sort::task_argsort;
    at[5] = regression::task_percentile;
    at[6] = colmax::task_colmax;
    at[7] = curves::task_curve_points;
    at[8] = rowterms::task_row_terms;
    at[9] = rowterms::task_centroid_dist;
    at[10] = split::task_permutation;
    at[11] = grouping::task_chunk_counts;
    at[12] = grouping::task_chunk_prefix;
    at[13] = grouping::task_bucket_starts;
    at[14] = grouping::task_chunk_scatter;
    at[15] = grouping::task_block_sums;
    at[16] = grouping::task_block_merge;
    at[17] = grouping::task_group_fold;
    at[18] = sort::task_sort_keys;
    at[19] = sort::task_sort_blocks;
    at[20] = sort::task_merge_pass;
    at[21] = sort::task_copy_index;
    at[22] = curves::task_planes;
    at[24] = regression::task_gather;
    at[27] = curves::task_scatter;
    at[32] = curves::task_block_totals;
    at[33] = curves::task_block_carries;
    at[34] = curves::task_running;
    at[35] = curves::task_keep;
    at[42] = curves::task_kept_counts;
    at[43] = curves::task_kept_scan;
    at[44] = curves::task_compact;
    at[26] = regression::task_select;
    at[28] = regression::task_copy_cum;
    at[29] = colmax::task_block_max;
    at[30] = colmax::task_fold_max;
    at[31] = regression::task_unit_ranks;
    at[46] = par::curve_fold_unit;
    at[47] = par::task_chunk;
    at[48] = par::task_finish;
    at[49] = regression::task_block_totals;
    at[50] = regression::task_carries;
    at[51] = regression::task_block_scan;
    at[36] = folds::task_folds;
    at[37] = folds::task_deal;
    at[38] = folds::task_block_members;
    at[39] = folds::task_fold_scan;
    at[40] = folds::task_fold_rows;
    at[41] = folds::task_widen;
    at[45] = folds::task_stratified;
    at[52] = labels::task_indicator;
    at[53] = labels::task_repeat;
    at[54] = labels::task_interleave;
    at[55] = cls_epi::task_cls_epi;
    at[56] = labels::task_counts;
    at[57] = labels::task_domain;
    at[58] = labels::task_prob_rows;
    at[59] = confusion::task_confusion;
    at[60] = finish::task_regression;
    at[61] = skill::task_skill;
    at[64] = curve_out::task_keep_flags;
    at[65] = curve_out::task_points;
    at[66] = curve_out::task_det_slice;
    at[68] = curve_out::task_block_area;
    at[69] = curve_out::task_total_area;
    at[62] = finish::task_cluster;
    at[81] = apportion::task_apportion;
    at[71] = contingency::task_cells;
    at[72] = contingency::task_row_sums;
    at[73] = contingency::task_col_sums;
    at[74] = contingency::task_block_squares;
    at[75] = contingency::task_pairs;
    at[76] = contingency::task_entropy_terms;
    at[77] = contingency::task_block_fold;
    at[78] = contingency::task_final_fold;
    at[79] = contingency::task_mi_terms;
    at[80] = contingency::emi_cell_unit;
  }
};

const Units& units() {
  static const Units u;
  return u;
}

// Items [index * chunk, min((index + 1) * chunk, items)) of one task.
void _range(const Arena& a, const std::int32_t* params, std::int64_t op, std::int64_t items, std::int64_t chunk,
            std::int64_t index) {
  const std::int64_t lo = index * chunk;
  if (lo >= items) return;
  const std::int64_t hi = std::min(lo + chunk, items);
  const Unit u = op >= 0 && op < 85 ? units().at[op] : nullptr;
  if (u != nullptr) u(a, params, lo, hi);
}

// Runs the task records in order; stops after a task that set the run flag.
void _run(std::uint32_t* words, std::int64_t caller_len, std::int64_t total, const std::int32_t* tasks,
          std::int64_t n_tasks, std::int64_t threads) {
  std::atomic<std::int32_t> bad{0};
  for (std::int64_t t = 0; t < n_tasks; ++t) {
    const std::int32_t* r = tasks + t * plan::kWords;
    const std::int64_t M = effective_items(r);
    if (M < 1) continue;
    const Arena a{words, caller_len, total, M, &bad};
    const auto [ranges, chunk] = split_of(r[0], M, workers_for(M, threads));
    if (ranges <= 1) {
      _range(a, r + 2, r[0], M, M, 0);
    } else {
      core::host_parallelize([&, chunk = chunk](std::int64_t i) { _range(a, r + 2, r[0], M, chunk, i); }, ranges);
    }
    if (bad.load(std::memory_order_relaxed) != 0) {
      throw Refusal("x_metrics: an index read from the arena is out of range");
    }
  }
}

}  // namespace

std::int64_t weight_of(std::int64_t op) {
  switch (op) {
    case 15: return 32;
    case 12: case 19: case 26: return 64;
    case 11: case 14: return 256;
    case 29: return 512;
    case 32: case 34: case 38: case 40: case 42: case 44: case 47: case 49: case 51: case 77: return 1024;
    case 20: return 4096;
    case 0: case 1: case 4: case 5: case 6: case 7: case 10: case 46: case 80: return 16384;
    default: return 1;
  }
}

std::int64_t effective_items(const std::int32_t* r) {
  if (r[0] == 20) return sort::merge_items(r[1], r[2], r[3]);
  return r[1];
}

std::pair<std::int64_t, std::int64_t> split_of(std::int64_t op, std::int64_t M, std::int64_t W) {
  const std::int64_t work = core::host_sat_mul(M, weight_of(op));
  const std::int64_t want = work / 16384 + (work % 16384 != 0 ? 1 : 0);
  const std::int64_t n = std::max<std::int64_t>(1, std::min(W, want));
  return {n, M / n + (M % n != 0 ? 1 : 0)};
}

std::int64_t workers_for(std::int64_t M, std::int64_t threads) {
  if (M <= 1) return 1;
  if (threads > 0) return std::min(threads, M);
  return core::host_task_count(M);
}

void run_program_host_ptr(float* arena, std::int64_t arena_len, const std::int32_t* program, std::int64_t n_records,
                          std::int64_t flags, std::int64_t threads) {
  for (std::int64_t i = 0; i < n_records; ++i) {
    const std::int64_t op = program[i * plan::kWords];
    if (!plan::is_program_op(op)) throw Refusal("x_metrics: unknown op " + std::to_string(op));
    if (!extent::built(op)) throw Refusal("x_metrics: op " + std::to_string(op) + " is not built yet");
  }
  extent::check_program(program, n_records, arena_len);
  auto* words = reinterpret_cast<std::uint32_t*>(arena);
  if ((flags & 1) != 0) {
    _run(words, arena_len, arena_len, program, n_records, 1);
    return;
  }
  const plan::Plan pl = plan::plan_program(program, n_records, arena_len);
  if (pl.top == arena_len) {
    _run(words, arena_len, arena_len, pl.code.data(), pl.n_tasks, threads);
    return;
  }
  std::vector<std::uint32_t> work(static_cast<std::size_t>(pl.top), 0u);
  if (arena_len > 0) std::memcpy(work.data(), words, static_cast<std::size_t>(arena_len) * 4);
  struct CopyBack {
    std::uint32_t* to;
    const std::vector<std::uint32_t>& from;
    std::int64_t len;
    ~CopyBack() {
      if (len > 0) std::memcpy(to, from.data(), static_cast<std::size_t>(len) * 4);
    }
  } back{words, work, arena_len};
  _run(work.data(), arena_len, pl.top, pl.code.data(), pl.n_tasks, threads);
}

}  // namespace deruzo::x_metrics::host::program
