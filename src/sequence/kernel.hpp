#pragma once
// The numbered kernel template of the sequence executor: Kernel<OP> holds the item body of
// kernel number OP. Each unit's header defines the bodies of its kernels; catalogue.hpp
// gathers every unit into the kernel table.
#include <cstdint>

#include "sequence/ops.hpp"

namespace deruzo::sequence::kernel {

// The kernel numbers by name, in the order of the kernel table (catalogue.hpp checks that
// it lists every row, each with the row's number and name).
enum Code : int {
  bias_rows = 2,
  colsum = 3,
  cell_fwd = 4,
  cell_bwd = 5,
  seq_gather = 6,
  row_gather = 7,
  sq_residual = 8,
  cross_entropy = 9,
  scaled_sum = 10,
  opt_update = 11,
  fill = 12,
  bit_copy = 13,
  time_to_sample = 14,
  softmax = 15,
  stl = 16,
  var_design = 17,
  colscale = 18,
  cholsolve = 19,
  scale_by = 20,
  var_forecast = 21,
  subtract = 22,
  scale = 23,
  mlp_rowloss = 26,
  mlp_bloss = 28,
  af_alpha = 31,
  af_row = 32,
  af_col = 33,
  mean_floor = 34,
  af_update_mat = 35,
  af_vec = 36,
  af_denom = 37,
  fma_update = 38,
  lamb_upd = 40,
  ln_fwd = 43,
  ln_bwd_x = 44,
  ln_bwd_w = 45,
  theta = 46,
  croston = 47,
  ets_chunk = 48,
  garch = 49,
  prophet_features = 50,
  prophet_fit = 51,
  prophet_predict = 52,
  moe_route = 53,
  moe_hidden = 54,
  moe_out = 55,
  colsum_scaled = 61,
  gemm_epi_tail = 62,
  gemm_splitk = 64,
  af_blk_sumsq = 67,
  lamb_blk = 68,
  lamb_segfold = 69,
  lamb_trust = 71,
  lamb_apply_all = 72,
  labels_to_rows = 80,
  binary_proba = 81,
  mlp_l2part = 90,
  mlp_l2fold = 91,
  block_sums = 92,
  keyed_position = 93,
  mlp_epoch_loss = 94,
  iota = 95,
  prophet_prep = 96,
};

}  // namespace deruzo::sequence::kernel

namespace deruzo::sequence::catalogue {

using ops::Args;
using ops::qdiv;

template <int OP>
struct Kernel;  // item body: static void item(std::int64_t i, const Args& a); optionally a
                // range body range(lo, hi, a) that runs items lo..hi-1 with the same results

}  // namespace deruzo::sequence::catalogue
