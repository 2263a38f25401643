#pragma once
// The parts the quantised inverted-file searches and builds share (ivf_pq_host.cpp,
// ivf_sq_host.cpp, ivf_rabitq_host.cpp): the build checks, the hand-over of the coarse lists,
// the per-query probe loop and the batched scan of one list. Internal to x_ann/host.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/knn_host_search.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "x_ann/host/distance_tile.hpp"
#include "x_ann/host/ivf_pq_host.hpp"
#include "x_ann/host/ivf_scan.hpp"

namespace deruzo::x_ann::host::ivf_list_search {

using core::host_sat_add;
using core::host_sat_mul;

inline std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }
inline std::int64_t ceil8(std::int64_t v) { return (v + 7) / 8 * 8; }
inline constexpr float kInf = std::numeric_limits<float>::infinity();

// The residual of row v against centre c, flushed on both sides, over dim components.
inline float residual(float v, float c) { return flush(flush(v) - flush(c)); }

// The SQ and RaBitQ builds' checks, and the IVF-PQ build's rows-per-code check (its n_lists
// check, which comes earlier there, passes again).
inline void check_build_lists(std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists, std::int64_t pq_bits) {
  check_build_rows(n_rows, dim);
  if (n_lists < 1 || n_lists > n_rows) throw Refusal("IVF-PQ: n_lists must be in [1, n_rows]");
  if (n_rows < (std::int64_t{1} << pq_bits)) throw Refusal("IVF-PQ: 2**pq_bits codes need at least that many rows");
}

// The coarse lists handed over to a built index.
template <class Index>
inline void take_lists(Index& index, CoarseLists& coarse) {
  index.centres = std::move(coarse.centres);
  index.offsets = std::move(coarse.offsets);
  index.ids = std::move(coarse.ids);
}

// A query's start: its output row (od, oi: k slots) filled with (+inf, -1), its d values
// flushed into qf and its probes (scratch and best as _query_probes takes them) written to
// probe_ids; returns their count.
inline std::int64_t begin_query(const float* query, std::int64_t d, std::span<const float> ctp, std::int64_t n_lists,
                                std::int64_t n_probes, float* od, std::int32_t* oi, std::int64_t k, float* qf,
                                float* scratch, float* best, std::int32_t* probe_ids) {
  std::fill_n(od, k, kInf);
  std::fill_n(oi, k, -1);
  for (std::int64_t j = 0; j < d; ++j) qf[j] = flush(query[j]);
  return _query_probes(qf, ctp, n_lists, d, n_probes, scratch, best, probe_ids);
}

// Query-probe pairs of one pass of walk_by_rank (its probe table's size).
inline constexpr std::int64_t kRankPairs = std::int64_t{1} << 22;
// Pieces per worker of one rank's pairs in walk_by_rank.
inline constexpr std::int64_t kRankPiecesPerTask = 8;

// Waits until a query has finished `rank` ranks; the acquire makes their writes visible.
inline void wait_for_rank(const std::atomic<std::int32_t>& done, std::int64_t rank) {
  for (int spins = 0; done.load(std::memory_order_acquire) < rank; ++spins) {
    if (spins < 4096) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

// The walk of search_queries by rank: first every query's fill and probes,
// then for each rank r the queries whose probe r exists, ordered by that probe's list
// (ascending query within a list) and split over the workers, so the queries of one list
// read its rows together while they sit in cache instead of each query fetching its own
// lists. A query still meets its lists one rank after another, each in one scorer call as
// before, so every output row, count and tie comes out as the query-major loop leaves it.
template <class MakeScorer>
void walk_by_rank(std::span<const float> ctp, std::int64_t d, std::int64_t cost, const std::int32_t* offsets,
                  const std::int32_t* ids, std::int64_t n_lists, std::int64_t dim, const float* queries,
                  std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, SearchOut out, MakeScorer& make) {
  // A scorer call's work: a table and one list's rows.
  const std::int64_t scan_cost =
      std::max<std::int64_t>(1, host_sat_add(host_sat_mul(d, 256), host_sat_mul(d, offsets[n_lists] / n_lists + 1)));
  const std::int64_t chunk = std::max<std::int64_t>(1, kRankPairs / n_probes);
  // The probe table and each rank's order and work sums (at most n_probes ranks), left unset:
  // the workers write every entry read, on fresh huge pages where large.
  const std::int64_t most = std::min(chunk, n_queries);
  // Centres on which the distance tile's flushes cannot fire (with queries that pass too).
  const bool centres_free = core::host_tile_flush_free(ctp);
  auto probes = core::large_unset_of<std::int32_t>(most * n_probes);
  auto order = core::large_unset_of<std::int32_t>(most * n_probes);
  auto weight = core::large_unset_of<std::int64_t>(n_probes * (most + 1));
  std::vector<std::int64_t> found, count, bound, rank_pairs, piece_start;
  // Ranks each query of the chunk has finished.
  const std::unique_ptr<std::atomic<std::int32_t>[]> done(new std::atomic<std::int32_t>[sz(most)]);
  // One query buffer, scorer and list of waiting pairs per worker, kept over the ranks.
  using Slot = std::optional<std::tuple<std::vector<float>, decltype(make()), std::vector<std::int64_t>>>;
  std::vector<Slot> scorers;
  for (std::int64_t c0 = 0; c0 < n_queries; c0 += chunk) {
    const std::int64_t nc = std::min(chunk, n_queries - c0);
    found.assign(sz(nc), 0);
    count.assign(sz(nc), 0);
    // Eight queries to a tile call: each centre block then serves all eight while in
    // registers, and each query's distances are the ones a call of its own gives.
    core::parallel_work(nc, cost, [&](std::int64_t q0, std::int64_t q1) {
      const std::int64_t width = ceil8(n_lists);
      std::vector<float> dist(sz(8 * width)), best(sz(n_probes)), qf(sz(8 * d));
      const float* qrow[8];
      for (std::int64_t u0 = q0; u0 < q1; u0 += 8) {
        const int nq = static_cast<int>(std::min<std::int64_t>(8, q1 - u0));
        bool plain = centres_free;
        for (int t = 0; t < nq; ++t) {
          const std::int64_t q = c0 + u0 + t;
          std::fill_n(out.dist + q * k, k, kInf);
          std::fill_n(out.idx + q * k, k, -1);
          for (std::int64_t j = 0; j < d; ++j) qf[sz(t * d + j)] = flush(queries[q * dim + j]);
          qrow[t] = qf.data() + t * d;
          plain = plain && core::host_tile_flush_free(std::span<const float>(qrow[t], sz(d)));
        }
        tile_rows(qrow, nq, ctp.data(), n_lists, d, dist.data(), width, plain);
        for (int t = 0; t < nq; ++t) {
          const std::int64_t u = u0 + t;
          found[sz(u)] = _pick_probes(dist.data() + t * width, n_lists, n_probes, best.data(),
                                      probes.data() + u * n_probes);
        }
      }
    });
    const std::int64_t ranks = *std::max_element(found.begin(), found.end());
    // Each rank's queries ordered by that rank's list (a counting sort) and their running
    // work (a table and the list's rows each), all ranks at once over the workers.
    rank_pairs.resize(sz(ranks));
    core::parallel_work(ranks, host_sat_add(host_sat_mul(nc, 4), n_lists), [&](std::int64_t r0, std::int64_t r1) {
      std::vector<std::int64_t> start(sz(n_lists + 1));
      for (std::int64_t r = r0; r < r1; ++r) {
        std::fill(start.begin(), start.end(), 0);
        for (std::int64_t u = 0; u < nc; ++u)
          if (r < found[sz(u)]) ++start[sz(probes[sz(u * n_probes + r)] + 1)];
        for (std::int64_t l = 0; l < n_lists; ++l) start[sz(l + 1)] += start[sz(l)];
        const std::int64_t pairs = start[sz(n_lists)];
        std::int32_t* ord = order.data() + r * nc;
        for (std::int64_t u = 0; u < nc; ++u)
          if (r < found[sz(u)]) ord[start[sz(probes[sz(u * n_probes + r)])]++] = static_cast<std::int32_t>(u);
        std::int64_t* wt = weight.data() + r * (nc + 1);
        wt[0] = 0;
        for (std::int64_t i = 0; i < pairs; ++i) {
          const std::int32_t l = probes[sz(ord[i] * n_probes + r)];
          wt[i + 1] = wt[i] + 256 + (offsets[l + 1] - offsets[l]);
        }
        rank_pairs[sz(r)] = pairs;
      }
    });
    // Each rank's pairs in pieces of about equal work, all ranks' pieces claimed in rank
    // order by the workers as they come free: list sizes vary several-fold and the queries
    // crowd the large lists, so equal pair counts leave most workers idle at a rank's end,
    // and a worker done with one rank goes on to the next instead of waiting for the rest.
    // A pair waits only until its query's pair of the rank before is in (done[u] ranks are),
    // so each query still meets its lists rank after rank, each in one scorer call. Every
    // piece of a rank is claimed, by a running task, before any of the next: the lowest rank
    // in progress never waits.
    std::int64_t tasks = 1;
    piece_start.assign(sz(ranks + 1), 0);
    bound.clear();
    for (std::int64_t r = 0; r < ranks; ++r) {
      const std::int64_t pairs = rank_pairs[sz(r)];
      const std::int64_t* wt = weight.data() + r * (nc + 1);
      const std::int64_t rank_tasks = core::host_work_task_count(pairs, scan_cost);
      const std::int64_t pieces = std::min(pairs, rank_tasks > 1 ? kRankPiecesPerTask * rank_tasks : 1);
      tasks = std::max(tasks, rank_tasks);
      for (std::int64_t c = 0; c < pieces; ++c)
        bound.push_back(std::lower_bound(wt, wt + pairs, wt[pairs] / pieces * c) - wt);
      piece_start[sz(r + 1)] = piece_start[sz(r)] + pieces;
    }
    for (std::int64_t u = 0; u < nc; ++u) done[sz(u)].store(0, std::memory_order_relaxed);
    if (std::ssize(scorers) < tasks) scorers.resize(sz(tasks));
    core::parallel_claimed(piece_start[sz(ranks)], tasks, [&](std::int64_t task, std::int64_t c) {
      const std::int64_t r = std::upper_bound(piece_start.begin(), piece_start.end(), c) - piece_start.begin() - 1;
      const std::int32_t* ord = order.data() + r * nc;
      const std::int64_t end = c + 1 < piece_start[sz(r + 1)] ? bound[sz(c + 1)] : rank_pairs[sz(r)];
      Slot& slot = scorers[sz(task)];
      if (!slot) slot.emplace(std::vector<float>(sz(d)), make(), std::vector<std::int64_t>());
      auto& [qf, scorer, later] = *slot;
      auto run = [&](std::int64_t u) {
        const std::int64_t q = c0 + u;
        const std::int32_t l = probes[sz(u * n_probes + r)];
        for (std::int64_t j = 0; j < d; ++j) qf[sz(j)] = flush(queries[q * dim + j]);
        scorer(qf.data(), l, ids + offsets[l], offsets[l + 1] - offsets[l], out.dist + q * k, out.idx + q * k, k,
               count[sz(u)]);
        done[sz(u)].store(static_cast<std::int32_t>(r + 1), std::memory_order_release);
      };
      // A pair whose query is still in the rank before waits at the piece's end.
      later.clear();
      for (std::int64_t i = bound[sz(c)]; i < end; ++i) {
        const std::int64_t u = ord[i];
        if (done[sz(u)].load(std::memory_order_acquire) < r) {
          later.push_back(u);
        } else {
          run(u);
        }
      }
      for (const std::int64_t u : later) {
        wait_for_rank(done[sz(u)], r);
        run(u);
      }
    });
    for (std::int64_t u = 0; u < nc; ++u) out.count[c0 + u] = static_cast<std::int32_t>(count[sz(u)]);
  }
}

// The shared query loop of the three quantised searches: per query the (+inf, -1) fill,
// the probes, then scorer(qf, list, slot ids, size, out rows, count) for each probed list
// in probe order. make() builds one scorer per task (its scratch lives for the task).
// by_rank: the same calls walked rank by rank (walk_by_rank), for calls with many queries
// per list.
template <class MakeScorer>
void search_queries(const float* centres, const std::int32_t* offsets, const std::int32_t* ids,
                    std::int64_t n_lists, std::int64_t dim, const float* queries, std::int64_t n_queries,
                    std::int64_t k, std::int64_t n_probes, SearchOut out, MakeScorer&& make, bool by_rank = false) {
  const std::vector<float> ctp = _centers_t(centres, n_lists, dim);
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  const std::int64_t cost = std::max<std::int64_t>(1, host_sat_mul(n_lists, host_sat_add(d, n_probes)));
  if (by_rank) {
    walk_by_rank(ctp, d, cost, offsets, ids, n_lists, dim, queries, n_queries, k, n_probes, out, make);
    return;
  }
  core::parallel_work(n_queries, cost, [&](std::int64_t q0, std::int64_t q1) {
    std::vector<float> scratch(sz(ceil8(n_lists))), best(sz(n_probes)), qf(sz(d));
    std::vector<std::int32_t> probes(sz(n_probes));
    auto scorer = make();
    for (std::int64_t q = q0; q < q1; ++q) {
      float* od = out.dist + q * k;
      std::int32_t* oi = out.idx + q * k;
      const std::int64_t np = begin_query(queries + q * dim, d, ctp, n_lists, n_probes, od, oi, k, qf.data(),
                                          scratch.data(), best.data(), probes.data());
      std::int64_t count = 0;
      for (std::int64_t p = 0; p < np; ++p) {
        const std::int32_t l = probes[sz(p)];
        scorer(qf.data(), l, ids + offsets[l], offsets[l + 1] - offsets[l], od, oi, k, count);
      }
      out.count[q] = static_cast<std::int32_t>(count);
    }
  });
}

// Rows per batch of the step-by-step form (a call whose buffers share memory): the batch of
// 8 rows that each scan gathers before it offers them.
inline constexpr int kPlainBatch = 8;

// Up to `most` (at most kScanBatch) admitted rows (row_mask != 0) of a list, in list order,
// gathered from position p on; returns the number gathered and advances p.
inline int gather_batch(const std::int32_t* slot_ids, std::int64_t size, std::int64_t& p, const std::int32_t* row_mask,
                        std::int32_t (&batch)[kScanBatch], int most = kScanBatch) {
  int nb = 0;
  while (p < size && nb < most) {
    const std::int32_t r = slot_ids[p++];
    if (row_mask[r] != 0) batch[nb++] = r;
  }
  return nb;
}

// Scores a list's admitted rows kScanBatch at a time (kPlainBatch in the step-by-step form)
// with score(batch, nb, values) and offers them to the output row in list order, counting each.
template <class Score>
void scan_list(const std::int32_t* slot_ids, std::int64_t size, const std::int32_t* row_mask, float* od,
               std::int32_t* oi, std::int64_t k, std::int64_t& count, Score&& score, bool plain = false) {
  std::int64_t p = 0;
  std::int32_t batch[kScanBatch];
  float val[kScanBatch];
  const int most = plain ? kPlainBatch : kScanBatch;
  while (p < size) {
    const int nb = gather_batch(slot_ids, size, p, row_mask, batch, most);
    if (nb == 0) break;
    score(batch, nb, val);
    for (int i = 0; i < nb; ++i) host_topk_insert(od, oi, k, val[i], batch[i]);
    count += nb;
  }
}

}  // namespace deruzo::x_ann::host::ivf_list_search
