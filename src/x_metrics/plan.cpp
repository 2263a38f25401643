/*
 * Turns a metric program into a flat list of task records, either expanding a record into a chain
 * of smaller tasks or copying it to run in its direct form. plan_program walks the records in
 * order; an expander reads the slots, checks sizes and room, reserves scratch words by raising
 * Plan::top, and emits its tasks so that producers come before their readers. top starts at the
 * arena length and only grows, so expansions never share scratch. An expander that returns false
 * has changed nothing in the plan, and those for ops with no direct unit throw Refusal instead.
 */
#include "x_metrics/plan.hpp"

#include <algorithm>
#include <string>

#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/record_slots.hpp"
#include "x_metrics/colmax.hpp"
#include "x_metrics/contingency.hpp"
#include "x_metrics/curve_out.hpp"
#include "x_metrics/curves.hpp"
#include "x_metrics/folds.hpp"
#include "x_metrics/grouping.hpp"
#include "x_metrics/op_table.hpp"
#include "x_metrics/par.hpp"
#include "x_metrics/regression.hpp"
#include "x_metrics/sort.hpp"
#include "x_metrics/split.hpp"

namespace deruzo::x_metrics::plan {
namespace {

using core::host_sat_add;
using core::host_sat_mul;

// ceil(x / y) for x >= 0, y >= 1.
std::int64_t cdiv(std::int64_t x, std::int64_t y) { return x / y + (x % y != 0 ? 1 : 0); }

// The low 32 bits of a planned word: every slot a task record holds.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The records of the tasks that read a prefix of a longer task's layout: its slots up to
// the last they read, the rest 0.
grouping::ChunkSlots chunk_counts(grouping::ChunkSlots s) {  // task 11 of task 14's
  s.starts = s.perm = 0;
  return s;
}
folds::FoldBlocksSlots block_members(folds::FoldBlocksSlots s) {  // task 38 of task 40's
  s.index_rows = s.sizes = 0;
  return s;
}
curves::CompactSlots kept_counts(curves::CompactSlots s) {  // task 42 of task 44's
  s.fps = s.tps = s.thresholds = s.compact = s.plane_len = 0;
  return s;
}

// The compaction of `problems` curves by `moves`: the kept rows counted per block (42), their
// offsets scanned per problem with the totals at `totals` (43), the rows moved (44).
void emit_compaction(Plan& pl, const curves::CompactSlots& moves, std::int64_t problems, std::int32_t totals) {
  pl.emit(op::kept_counts, problems * moves.blocks, kept_counts(moves));
  // The scan works on the same kept_offsets words that the count task fills and the compact task
  // reads, so these three emits cannot be reordered.
  pl.emit(op::kept_scan, problems,
          curves::KeptScanSlots{.kept_offsets = moves.kept_offsets, .blocks = moves.blocks, .totals = totals});
  pl.emit(op::compact, problems * moves.blocks, moves);
}

// T + need < 2^31 with every term saturated, so huge words can never pass.
bool fits(std::int64_t t, std::int64_t need) { return need >= 0 && host_sat_add(t, need) < kBound; }

// Program op 0: the chunked counting sort.
bool plan_group(Plan& pl, const std::int32_t* r) {
  const auto rec = core::slots_of<grouping::GroupSlots>(r + 2);
  const std::int64_t n = rec.rows, k = rec.k, T = pl.top;
  if (n < 1 || k < 1) return false;
  // Aims at about 256 rows a chunk but limits the chunks so that the chunks × k count table stays
  // within 4194304 words; one chunk is always allowed, however large k is. For n = 1000 and k = 10
  // this gives 4 chunks of 250 rows.
  const std::int64_t c0 = std::min(cdiv(n, 256), std::max<std::int64_t>(1, 4194304 / (k + 1)));
  // Rounding the chunk size up can only lower the chunk count, so C <= c0 and (c0 + 1) * k covers
  // both the C * k counts and the k class totals reserved below.
  if (!fits(T, host_sat_mul(c0 + 1, k))) return false;
  const std::int64_t R = cdiv(n, c0), C = cdiv(n, R), H = T, S = T + C * k;
  pl.top = T + C * k + k;
  const grouping::ChunkSlots chunk{.codes = rec.codes, .rows = low32(n), .k = low32(k), .chunk_counts = low32(H),
                                   .chunks = low32(C), .chunk_rows = low32(R), .starts = rec.starts, .perm = rec.perm};
  pl.emit(op::chunk_counts, C, chunk_counts(chunk));
  pl.emit(op::chunk_prefix, k,
          grouping::ChunkPrefixSlots{.chunk_counts = low32(H), .chunks = low32(C), .class_totals = low32(S)});
  pl.emit(op::bucket_starts, 1,
          grouping::BucketStartsSlots{.class_totals = low32(S), .k = low32(k), .starts = rec.starts});
  pl.emit(op::chunk_scatter, C, chunk);
  // Remembers the row count under the offset of starts, the only link by which a later group_sums
  // record can find this grouping. A grouping that falls back to its direct form is not entered.
  pl.group_offsets.push_back(rec.starts);
  pl.group_rows.push_back(n);
  return true;
}

// Program op 1: block sums, pairwise merges and the final fold over an earlier grouping.
bool plan_group_sums(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<grouping::GroupSumsSlots>(r + 2);
  std::int64_t nB = -1;
  bool found = false;
  // Searches from the newest entry, so when several groupings wrote to the same starts offset the
  // latest one supplies the row count.
  for (std::size_t i = pl.group_offsets.size(); i-- > 0;) {
    if (pl.group_offsets[i] == rec.starts) {
      nB = pl.group_rows[i];
      found = true;
      break;
    }
  }
  const std::int64_t K = rec.columns, T = pl.top;
  // Without a known row count the scratch cannot be sized, so the record runs directly. The same
  // happens when it has neither values nor weights.
  if (!found || nB < 0 || K < 1 || (rec.values < 0 && rec.weights < 0)) return false;
  // A group of s rows needs at most s / 32 + 1 blocks, so all q groups together need at most nB /
  // 32 + q for each column. With 100 rows, 3 groups and 2 columns this reserves (3 + 3 + 1) * 2 =
  // 14 words.
  const std::int64_t q = h / K, need = host_sat_mul(nB / 32 + q + 1, K);
  if (!fits(T, need)) return false;
  const std::int64_t V = T;
  pl.top = T + need;
  pl.emit(op::block_sums, need,
          grouping::GroupBlockSumsSlots{.starts = rec.starts, .perm = rec.perm, .values = rec.values,
                                        .value_stride = rec.value_stride, .weights = rec.weights,
                                        .block_sums = low32(V), .columns = low32(K), .groups = low32(q)});
  if (nB >= 64) {
    // Level u is planned while 2^(u + 1) <= nB / 32. For 256 rows the limit is 8, which gives
    // levels 0, 1 and 2; for 64 rows it is 2, which gives level 0 alone. The levels work in place
    // on the same block sums, so they must stay in ascending order.
    for (std::int64_t u = 0; u == 0 || (std::int64_t{2} << u) <= nB / 32; ++u) {
      pl.emit(op::block_merge, need,
              grouping::BlockMergeSlots{.starts = rec.starts, .block_sums = low32(V), .columns = low32(K),
                                        .groups = low32(q), .level = low32(u)});
    }
  }
  pl.emit(op::group_fold, h, grouping::GroupFoldSlots{.starts = rec.starts, .block_sums = low32(V), .columns = low32(K),
                                          .out = rec.out, .values = rec.values, .weights = rec.weights});
  return true;
}

bool plan_argsort(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<sort::ArgsortSlots>(r + 2);
  const std::int64_t n = rec.rows;
  // Six words a key are the two sets of three planes that Plan::sort takes without a check of its
  // own, so every caller has to test for them first.
  if (n < 2 || !fits(pl.top, host_sat_mul(6, host_sat_mul(h, n)))) return false;
  const std::int64_t X = pl.sort(0, n, h, rec.keys, rec.stride, 0);
  pl.emit(op::copy_index, h * n, sort::CopyIndexSlots{.planes = low32(X), .elements = low32(h * n), .out = rec.out});
  return true;
}

bool plan_percentile(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<regression::PercentileSlots>(r + 2);
  const std::int64_t n = rec.rows, T = pl.top;
  if (n < 1) return false;
  const std::int64_t nb = cdiv(n, 1024);
  // Covers n gathered words, n running words and nb block totals per problem. The block totals are
  // counted even when the unit-rank branch below does not reserve them.
  if (!fits(T, host_sat_mul(h, host_sat_add(nb, host_sat_mul(2, n))))) return false;
  const std::int64_t A = T, B = T + n * h;
  pl.top = T + 2 * n * h;
  pl.emit(op::gather, n * h,
          regression::GatherSlots{.rows = low32(n), .ranks = rec.ranks, .weights = rec.weights, .gathered = low32(A)});
  // Without weights the running sum at position i is just a count, so the three scan tasks can be
  // skipped. The limit is 2^24, up to which a 32-bit float holds every integer exactly; longer
  // columns take the block scan.
  if (n <= 16777216 && rec.weights < 0) {
    pl.emit(op::unit_ranks, n * h, regression::UnitRanksSlots{.rows = low32(n), .running = low32(B)});
  } else {
    const std::int64_t C = pl.top;
    pl.top += nb * h;
    pl.emit(op::regression_block_totals, nb * h,
            regression::WeightBlockTotalsSlots{.rows = low32(n), .gathered = low32(A), .block_totals = low32(C),
                                               .blocks = low32(nb), .block_rows = 1024});
    // The carries must sit between the two block tasks: they work on the totals that the first one
    // stores, and block_scan reads those words afterwards to start each block.
    pl.emit(op::carries, h, regression::WeightCarriesSlots{.block_totals = low32(C), .blocks = low32(nb)});
    pl.emit(op::block_scan, nb * h,
            regression::WeightBlockScanSlots{.rows = low32(n), .gathered = low32(A), .running = low32(B),
                                             .block_totals = low32(C), .blocks = low32(nb), .block_rows = 1024});
  }
  pl.emit(op::copy_cum, n * h, regression::CopyCumSlots{.running = low32(B), .cum = rec.cum});
  pl.emit(op::select, h, rec);  // the selection reads op 5's own slots
  return true;
}

bool plan_colmax(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<colmax::ColmaxSlots>(r + 2);
  const std::int64_t n = rec.rows, T = pl.top;
  // The split form is used only when the record covers whole rows, with the stride equal to the
  // number of columns; otherwise, or for a single row, the direct unit runs.
  if (n < 2 || rec.stride != h) return false;
  const std::int64_t nb = cdiv(n, 512);
  // Two words are kept for each block and column. With n = 1300 and h = 4 there are 3 blocks of up
  // to 512 rows, so 24 words.
  if (!fits(T, host_sat_mul(2, host_sat_mul(nb, h)))) return false;
  pl.top = T + 2 * nb * h;
  pl.emit(op::block_max, nb * h,
          colmax::BlockMaxSlots{.x = rec.x, .rows = low32(n), .stride = rec.stride, .block_max = low32(T),
                                .blocks = low32(nb), .block_rows = 512});
  pl.emit(op::fold_max, h,
          colmax::FoldMaxSlots{.x = rec.x, .stride = rec.stride, .block_max = low32(T), .blocks = low32(nb),
                               .out = rec.out});
  return true;
}

bool plan_curve_points(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<curves::CurvePointsSlots>(r + 2);
  const std::int64_t n = rec.rows;
  if (n < 2) return false;
  const std::int64_t N = h * n, u = cdiv(n, 1024);
  // Per problem: 6n words for the sort planes, 6n + 1 for the work area and 3u for the block
  // totals. For n = 2000, u is 2 and the total is 24007 words. The sums saturate, so an oversized
  // record fails the test instead of wrapping round.
  const std::int64_t need = host_sat_mul(h, host_sat_add(host_sat_mul(3, u), host_sat_add(host_sat_mul(12, n), 1)));
  if (!fits(pl.top, need)) return false;
  const std::int64_t X = pl.sort(1, n, h, rec.scores, rec.stride, rec.weights);
  const std::int64_t W = pl.top;
  pl.top += 6 * N + h;
  const std::int64_t V = pl.top;
  pl.top += 3 * h * u;
  pl.emit(op::planes, N,
          curves::PlanesSlots{.rows = low32(n), .sorted = low32(X), .elements = low32(N), .scores = rec.scores,
                              .stride = rec.stride, .labels = rec.labels, .weights = rec.weights, .work = low32(W),
                              .order = rec.order});
  const curves::CurveBlocksSlots blocks{.rows = low32(n), .work = low32(W), .elements = low32(N),
                                        .block_totals = low32(V), .blocks = low32(u), .block_rows = 1024,
                                        .weights = rec.weights};
  // The block totals and the running pass share one slot record, so they cut the same blocks of
  // 1024 rows. The carries emitted between them turn the totals of one pass into the starting
  // points of the other.
  pl.emit(op::curves_block_totals, h * u, blocks);
  pl.emit(op::block_carries, h,
          curves::CurveCarriesSlots{.work = low32(W), .elements = low32(N), .block_totals = low32(V),
                                    .blocks = low32(u), .weights = rec.weights});
  pl.emit(op::running, h * u, blocks);
  pl.emit(op::scatter, N,
          curves::ScatterSlots{.rows = low32(n), .work = low32(W), .elements = low32(N), .fps = rec.fps,
                               .tps = rec.tps, .thresholds = rec.thresholds, .counts = rec.counts});
  return true;
}

bool plan_permutation(Plan& pl, const std::int32_t* r) {
  const auto rec = core::slots_of<split::PermutationSlots>(r + 2);
  const std::int64_t m = rec.n;
  if (m < 2 || !fits(pl.top, host_sat_mul(6, m))) return false;
  // The generic sort arguments change meaning with the kind: for kind 2 the places of key offset
  // and stride carry the two seed words, and there is one problem of m keys. No weights are
  // involved.
  const std::int64_t X = pl.sort(2, m, 1, rec.seed_low, rec.seed_high, 0);
  pl.emit(op::copy_index, m, sort::CopyIndexSlots{.planes = low32(X), .elements = low32(m), .out = rec.out});
  return true;
}

bool plan_folds(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<folds::FoldsSlots>(r + 2);
  const std::int64_t n = rec.rows, m = rec.k, T = pl.top;
  if (h != 1 || n < 2 || m < 1) return false;
  // One count word for each pair of fold and block. With n = 3000 and k = 5 there are 3 blocks and
  // 15 words. The saturated product makes the room test fail for a huge k.
  const std::int64_t nb = cdiv(n, 1024), S = host_sat_mul(m, nb);
  if (!fits(T, S)) return false;
  const std::int64_t Pb = T;
  pl.top = T + S;
  // A negative order emits no deal, and the tasks below then use the fold ids already in the
  // arena. Otherwise the deal has to come first because it fills them.
  if (rec.order >= 0) {
    pl.emit(op::deal, n,
            folds::FoldsSlots{.rows = rec.rows, .k = rec.k, .fold_ids = rec.fold_ids, .order = rec.order,
                              .index_rows = 0, .sizes = 0});  // the deal reads the first four
  }
  const folds::FoldBlocksSlots rows{.rows = rec.rows, .k = rec.k, .fold_ids = rec.fold_ids,
                                    .member_counts = low32(Pb), .blocks = low32(nb), .block_rows = 1024,
                                    .index_rows = rec.index_rows, .sizes = rec.sizes};
  pl.emit(op::block_members, S, block_members(rows));
  pl.emit(op::fold_scan, m, folds::FoldScanSlots{.member_counts = low32(Pb), .blocks = low32(nb), .sizes = rec.sizes});
  pl.emit(op::fold_rows, S, rows);
  return true;
}

bool plan_area_fold(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<par::CurveFoldSlots>(r + 2);
  const std::int64_t n = rec.rows, B = rec.chunk, T = pl.top;
  if (n < 1 || B < 1) return false;
  // Chunks are cut from the row capacity n, since the real point count is an arena word not known
  // while planning. Each takes the three words that task_chunk writes at T + 3 * e: n = 2500 with
  // chunks of 1000 gives 3 chunks, hence 9 words a problem.
  const std::int64_t u = cdiv(n, B);
  if (!fits(T, host_sat_mul(3, host_sat_mul(h, u)))) return false;
  pl.top = T + 3 * h * u;
  pl.emit(op::chunk, h * u,
          par::AreaChunkSlots{.rows = rec.rows, .x = rec.x, .y = rec.y, .counts = rec.counts, .chunk_sums = low32(T),
                              .chunks = low32(u), .chunk = rec.chunk, .mode = rec.mode, .th_hi = rec.th_hi,
                              .th_lo = rec.th_lo});
  pl.emit(op::finish, h,
          par::AreaFinishSlots{.rows = rec.rows, .x = rec.x, .y = rec.y, .counts = rec.counts,
                               .chunk_sums = low32(T), .chunks = low32(u), .out = rec.out, .mode = rec.mode});
  return true;
}

void plan_curve_out(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<curve_out::CurveOutSlots>(r + 2);
  const std::int64_t n = rec.rows, T = pl.top;
  // The table has no direct unit for this op, so unsuitable sizes are refused here instead of
  // falling back to a copy of the record.
  if (h != 1 || n < 1) throw Refusal("x_metrics: curve_out takes one problem of at least one point");
  const std::int64_t nb = cdiv(n, 1024);
  if (!fits(T, host_sat_add(host_sat_mul(4, n), nb + 2))) throw Refusal("x_metrics: curve_out exceeds the arena bound");
  std::int64_t W = 0, X1 = 0, X2 = 0, X3 = 0, X4 = 0;
  if (rec.thin != 0) {
    // Scratch in order: n keep flags at F, nb kept offsets at Q, three planes of n words at D, the
    // kept count at K and the first index at W. For n = 2000, nb is 2 and the offsets from T are
    // 0, 2000, 2002, 8002 and 8003.
    const std::int64_t F = T, Q = T + n, D = T + n + nb, K = T + 4 * n + nb;
    W = K + 1;
    pl.top = K + 2;
    pl.emit(op::keep_flags, n,
            curve_out::KeepFlagsSlots{.rows = low32(n), .tps = rec.tps, .counts = rec.counts, .flags = low32(F)});
    const curves::CompactSlots moves{.rows = low32(n), .keep = low32(F), .counts = rec.counts,
                                     .kept_offsets = low32(Q), .blocks = low32(nb), .block_rows = 1024,
                                     .fps = rec.fps, .tps = rec.tps, .thresholds = rec.thresholds,
                                     .compact = low32(D), .plane_len = low32(n)};
    emit_compaction(pl, moves, 1, low32(K));
    // From here on the later tasks read the compacted planes, and the count must come from K as
    // well: the record's own count still describes the curve before thinning.
    X1 = D, X2 = D + n, X3 = D + 2 * n, X4 = K;
  } else {
    W = T;
    pl.top = T + 1;
    X1 = rec.fps, X2 = rec.tps, X3 = rec.thresholds, X4 = rec.counts;
  }
  if (rec.mode == 2) {
    pl.emit(op::det_slice, 1,
            curve_out::DetSliceSlots{.fps = low32(X1), .tps = low32(X2), .counts = low32(X4), .header = rec.header,
                                     .first = low32(W), .rows = low32(n)});  // n guards the stored count
  }
  // The item count is the capacity n + 1, as the number of points kept is known only once the
  // earlier tasks have run. It follows det_slice, which is given the same first word at W.
  pl.emit(op::points, n + 1,
          curve_out::PointsSlots{.mode = rec.mode, .rows = low32(n), .fps = low32(X1), .tps = low32(X2),
                                 .thresholds = low32(X3), .counts = low32(X4), .out = rec.out, .header = rec.header,
                                 .first = low32(W)});
}

void plan_auc_xy(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<curve_out::AucXySlots>(r + 2);
  const std::int64_t n = rec.rows, B = rec.block, T = pl.top;
  if (h != 1 || n < 2 || B < 1) throw Refusal("x_metrics: auc_xy takes one problem of at least 2 points");
  const std::int64_t u = cdiv(n, B);
  // Each block of B points takes five words, so n = 10 with B = 4 gives 3 blocks and 15 words.
  // There is no direct form to fall back on.
  if (!fits(T, host_sat_mul(5, u))) throw Refusal("x_metrics: auc_xy exceeds the arena bound");
  pl.top = T + 5 * u;
  pl.emit(op::block_area, u,
          curve_out::BlockAreaSlots{.rows = low32(n), .x = rec.x, .y = rec.y, .block_areas = low32(T),
                                    .blocks = low32(u), .block = low32(B)});
  pl.emit(op::total_area, 1, curve_out::TotalAreaSlots{.block_areas = low32(T), .blocks = low32(u), .out = rec.out});
}

void plan_cont_stats(Plan& pl, const std::int32_t* r, std::int64_t h) {
  const auto rec = core::slots_of<contingency::ContingencySlots>(r + 2);
  const std::int64_t R = rec.rows, C = rec.cols, T = pl.top;
  if (h != 1 || R < 0 || C < 0 || rec.stride < R || rec.stride < C) throw Refusal("x_metrics: cont_stats sizes");
  // The inner 1 keeps at least one block even for an empty table. R and C are 32-bit words, so
  // their product cannot overflow 64 bits.
  const std::int64_t nb = cdiv(std::max<std::int64_t>({R, C, 1}), 1024), RC = R * C;
  // One bound for all scratch of this expansion, including the partials that _plan_ff reserves
  // unchecked. For R = 2000 and C = 3 it asks for 60200 words, while the reservations below add up
  // to 60084 with both mi and emi present. Any new scratch below must be added here too.
  std::int64_t need = host_sat_add(host_sat_mul(6, R), host_sat_mul(4, C));
  need = host_sat_add(need, host_sat_mul(8, RC));
  need = host_sat_add(need, host_sat_add(22 * nb, host_sat_mul(16, RC / 1024)));
  need = host_sat_add(need, 64);
  if (!fits(T, need)) throw Refusal("x_metrics: cont_stats exceeds the arena bound");
  pl.top = T + 2 * R;
  pl.emit(op::cells, RC,
          contingency::CellsSlots{.bounds = rec.bounds, .cols = rec.cols, .stride = rec.stride, .addend = rec.addend,
                                  .cells = rec.cells, .float_cells = rec.float_cells, .rows = rec.rows});
  pl.emit(op::row_sums, R,
          contingency::MarginSlots{.cells = rec.cells, .rows = rec.rows, .cols = rec.cols, .sums = rec.row_sums,
                                   .squares = low32(T)});
  pl.emit(op::col_sums, C,
          contingency::MarginSlots{.cells = rec.cells, .rows = rec.rows, .cols = rec.cols, .sums = rec.col_sums,
                                   .squares = 0});  // columns need no squares
  const std::int64_t T2 = pl.top;
  pl.top += 6 * nb;
  pl.emit(op::block_squares, nb,
          contingency::BlockSquaresSlots{.row_sums = rec.row_sums, .col_sums = rec.col_sums, .row_squares = low32(T),
                                         .rows = rec.rows, .cols = rec.cols, .block_squares = low32(T2),
                                         .block = 1024, .blocks = low32(nb)});
  pl.emit(op::pairs, 1,
          contingency::PairsSlots{.block_squares = low32(T2), .blocks = low32(nb), .total = rec.total,
                                  .pairs = rec.pairs});
  const std::int64_t T3 = pl.top;
  pl.top += 4 * (R + C);
  const auto margin_terms = [&](std::int64_t terms) {
    return contingency::MarginTermsSlots{.row_sums = rec.row_sums, .col_sums = rec.col_sums, .rows = rec.rows,
                                         .cols = rec.cols, .total = rec.total, .terms = low32(terms)};
  };
  pl.emit(op::entropy_terms, R + C, margin_terms(T3));
  // Four words a term and two words a result: the R row terms come first and the C column terms
  // start 4 * R words later, with their result two words after the first. For kind 0 the last
  // argument is the offset of the total, not a number to use as it stands.
  _plan_ff(pl, T3, R, rec.entropies, 0, rec.total);
  _plan_ff(pl, T3 + 4 * R, C, std::int64_t{rec.entropies} + 2, 0, rec.total);
  if (rec.mi >= 0) {
    const std::int64_t T5 = pl.top;
    pl.top += 4 * RC;
    pl.emit(op::mi_terms, RC,
            contingency::MiTermsSlots{.cells = rec.cells, .row_sums = rec.row_sums, .col_sums = rec.col_sums,
                                      .rows = rec.rows, .cols = rec.cols, .total = rec.total, .terms = low32(T5)});
    // For kind 1 the last argument is a plain 0 or 1 that marks a table with a single row or
    // column, unlike the offset passed for the entropies.
    _plan_ff(pl, T5, RC, rec.mi, 1, (R == 1 || C == 1) ? 1 : 0);
  }
  if (rec.emi >= 0) {
    const std::int64_t T6 = pl.top;
    pl.top += 4 * RC;
    pl.emit(op::emi_cell, RC, margin_terms(T6));
    _plan_ff(pl, T6, RC, rec.emi, 2, 0);
  }
}

}  // namespace

// The ops a program may hold, listed on their own: the op table gives each of them record
// checks, and a table test holds the two sets equal.
bool is_program_op(std::int64_t op) {
  // The two ranges lean on the numbering of op::Code: every code from 0 to 10 and from 52 to 63 is
  // a program op. A planner-only op numbered inside either range would be accepted from a program.
  return (op >= op::group && op <= op::permutation) || op == op::folds || op == op::widen ||
         op == op::stratified || op == op::curve_fold || (op >= op::indicator && op <= op::curve_out) ||
         op == op::auc_xy || op == op::contingency || op == op::apportion;
}

// Appends one zeroed record and returns its first slot, two words in, after the op and the count.
// The pointer goes into a growing vector, so it must be filled before the next open or copy, which
// may move the storage.
std::int32_t* Plan::open(std::int64_t op, std::int64_t count) {
  const std::size_t at = code.size();
  code.resize(at + kWords, 0);
  code[at] = low32(op);
  code[at + 1] = low32(count);
  ++n_tasks;
  return code.data() + at + 2;
}

// Takes the record word for word, so its op code and slots serve unchanged as a task and the op's
// direct unit runs it.
Plan& Plan::copy(const std::int32_t* record) {
  code.insert(code.end(), record, record + kWords);
  ++n_tasks;
  return *this;
}

// Plans the sort of o problems of m keys and returns the offset of the planes that hold the
// result, which may be either buffer. Callers must use that return value and not assume the first
// one. They must also have checked room for the six words a key taken here.
std::int64_t Plan::sort(std::int64_t kind, std::int64_t m, std::int64_t o, std::int64_t a, std::int64_t b,
                        std::int64_t c) {
  const std::int64_t E = m * o, X = top, Y = top + 3 * E;
  top += 6 * E;
  emit(op::sort_keys, E,
       sort::SortKeysSlots{.kind = low32(kind), .rows = low32(m), .planes = low32(X), .elements = low32(E),
                           .keys = low32(a), .stride = low32(b), .weights = low32(c)});
  std::int64_t src = X, dst = Y;
  const std::int64_t B = cdiv(m, sort::kRadixBlock);
  // The counts' words, with room left for what the callers place after the planes (at most
  // 8 words a key), keep the plan inside the arena's bound.
  if (m >= sort::kRadixRows && fits(top, host_sat_add(host_sat_mul(o * B, 256), host_sat_mul(8, E)))) {
    // Least significant byte first, each pass stable: the keys start in position order, so
    // the planes end as the merges leave them. Kind 0 has hi 0 and kind 1 hi 0 or 1 (1 only
    // with weights), so their upper passes would move nothing.
    const std::int64_t C = top;
    top += o * B * 256;
    // One pass for each key byte: 8 passes for kind 2, 5 for kind 1 with weights and 4 otherwise.
    // An even number of swaps ends in X and the 5-pass case ends in Y, which is why src is
    // returned.
    const std::int64_t bits = kind == 2 ? 64 : (kind == 1 && c >= 0 ? 40 : 32);
    for (std::int64_t shift = 0; shift < bits; shift += 8) {
      const sort::RadixSlots pass{.rows = low32(m), .from = low32(src), .to = low32(dst), .elements = low32(E),
                                  .shift = low32(shift), .counts = low32(C), .blocks = low32(B)};
      emit(op::radix_counts, o * B, pass);
      // Each pass uses the counts area at C again, so its three tasks form a fixed chain: count
      // the bytes, turn counts into starts, move the keys. The next pass may overwrite the counts
      // only after the moves.
      emit(op::radix_starts, o, sort::RadixStartsSlots{.rows = low32(m), .counts = low32(C), .blocks = low32(B)});
      emit(op::radix_moves, o * B, pass);
      std::swap(src, dst);
    }
    return src;
  }
  emit(op::sort_blocks, o * cdiv(m, 16),
       sort::SortBlocksSlots{.rows = low32(m), .planes = low32(X), .elements = low32(E)});
  if (m >= 17) {
    // Sorted runs start at 16 keys and double with each pass until one run covers the problem. For
    // m = 100 the passes run at 16, 32 and 64, so three swaps leave the result in Y; for m <= 16
    // the block sort alone is enough and the result stays in X.
    for (std::int64_t F = 16; F < m; F *= 2) {
      emit(op::merge_pass, E,
           sort::MergePassSlots{.rows = low32(m), .run = low32(F), .from = low32(src), .to = low32(dst),
                                .elements = low32(E)});
      std::swap(src, dst);
    }
  }
  return src;  // after the last swap the buffer written last
}

void _plan_keep(Plan& pl, const std::int32_t* r, std::int64_t n, std::int64_t h) {
  const auto rec = core::slots_of<curves::CurvePointsSlots>(r + 2);
  if (n <= 0 || rec.thin != 1) return;
  pl.emit(op::keep, n * h,
          curves::KeepSlots{.rows = low32(n), .fps = rec.fps, .tps = rec.tps, .counts = rec.counts, .keep = rec.keep});
  const std::int64_t u = cdiv(n, 1024);
  // Compaction is optional: when compact is below 1 or the h * u offset words do not fit, only the
  // keep flags are planned and no refusal is raised.
  if (rec.compact >= 1 && host_sat_add(pl.top, host_sat_mul(h, u)) <= kBound - 1) {
    const std::int64_t K = pl.top;
    pl.top += h * u;
    const curves::CompactSlots moves{.rows = low32(n), .keep = rec.keep, .counts = rec.counts,
                                     .kept_offsets = low32(K), .blocks = low32(u), .block_rows = 1024,
                                     .fps = rec.fps, .tps = rec.tps, .thresholds = rec.thresholds,
                                     .compact = rec.compact, .plane_len = low32(n * h)};
    emit_compaction(pl, moves, h, rec.compact_counts);
  }
}

void _plan_ff(Plan& pl, std::int64_t src, std::int64_t n, std::int64_t dst, std::int64_t kind, std::int64_t extra) {
  // Four words of partial result for each block of 1024 terms, so 3000 terms give 3 blocks and 12
  // words. With n = 0 no block fold is emitted, but the final fold still is, with zero blocks.
  // Room is the caller's duty, as nothing is checked here.
  const std::int64_t o = n > 0 ? cdiv(n, 1024) : 0, Pb = pl.top;
  if (o > 0) {
    pl.top += 4 * o;
    pl.emit(op::block_fold, o,
            contingency::BlockFoldSlots{.terms = low32(src), .n = low32(n), .partials = low32(Pb), .block = 1024,
                                        .blocks = low32(o)});
  }
  pl.emit(op::final_fold, 1,
          contingency::FinalFoldSlots{.partials = low32(Pb), .blocks = low32(o), .out = low32(dst),
                                      .kind = low32(kind), .extra = low32(extra)});
}

Plan plan_program(const std::int32_t* program, std::int64_t n_records, std::int64_t arena_len) {
  Plan pl;
  pl.top = arena_len;
  for (std::int64_t i = 0; i < n_records; ++i) {
    const std::int32_t* r = program + i * kWords;
    const std::int64_t op = r[0], h = r[1];
    if (!is_program_op(op)) throw Refusal("x_metrics: unknown op " + std::to_string(op));
    // A record with no items is copied before any expander sees it, so expanders may rely on h >=
    // 1, and the refusals for sizes are not reached.
    if (h < 1) {
      pl.copy(r);
      continue;
    }
    bool expanded = false;
    switch (op) {
      case op::group: expanded = plan_group(pl, r); break;
      case op::group_sums: expanded = plan_group_sums(pl, r, h); break;
      case op::argsort: expanded = plan_argsort(pl, r, h); break;
      case op::percentile: expanded = plan_percentile(pl, r, h); break;
      case op::colmax: expanded = plan_colmax(pl, r, h); break;
      case op::curve_points:
        expanded = plan_curve_points(pl, r, h);
        // This op cannot share the copy at the end of the loop: the keep tasks read the curve
        // written by either form, so they have to be emitted after the copy as well as after the
        // expansion.
        if (!expanded) pl.copy(r);
        _plan_keep(pl, r, core::slots_of<curves::CurvePointsSlots>(r + 2).rows, h);
        continue;
      case 10: expanded = plan_permutation(pl, r); break;
      case 36: expanded = plan_folds(pl, r, h); break;
      case 46: expanded = plan_area_fold(pl, r, h); break;
      case 63: plan_curve_out(pl, r, h); expanded = true; break;
      case 67: plan_auc_xy(pl, r, h); expanded = true; break;
      case 70: plan_cont_stats(pl, r, h); expanded = true; break;
      default: break;  // ops that always run in their direct form
    }
    // This fallback relies on every expander returning false before its first emit and before it
    // moves top; otherwise the direct task would follow a half-built chain.
    if (!expanded) pl.copy(r);
  }
  return pl;
}

}  // namespace deruzo::x_metrics::plan
