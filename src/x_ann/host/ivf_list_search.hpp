#pragma once
// The parts the quantised inverted-file searches and builds share (ivf_pq_host.cpp,
// ivf_sq_host.cpp, ivf_rabitq_host.cpp): the build checks, the hand-over of the coarse lists,
// the per-query probe loop and the batched scan of one list. Internal to x_ann/host.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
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

// The shared query loop of the three quantised searches: per query the (+inf, -1) fill,
// the probes, then scorer(qf, list, slot ids, size, out rows, count) for each probed list
// in probe order. make() builds one scorer per task (its scratch lives for the task).
template <class MakeScorer>
void search_queries(const float* centres, const std::int32_t* offsets, const std::int32_t* ids,
                    std::int64_t n_lists, std::int64_t dim, const float* queries, std::int64_t n_queries,
                    std::int64_t k, std::int64_t n_probes, SearchOut out, MakeScorer&& make) {
  const std::vector<float> ctp = _centers_t(centres, n_lists, dim);
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  const std::int64_t cost = std::max<std::int64_t>(1, host_sat_mul(n_lists, host_sat_add(d, n_probes)));
  core::parallel_work(n_queries, cost, [&](std::int64_t q0, std::int64_t q1) {
    std::vector<float> scratch(sz(ceil8(n_lists))), best(sz(n_probes)), qf(sz(d));
    std::vector<std::int32_t> probes(sz(n_probes));
    auto scorer = make();
    for (std::int64_t q = q0; q < q1; ++q) {
      float* od = out.dist + q * k;
      std::int32_t* oi = out.idx + q * k;
      std::fill_n(od, k, kInf);
      std::fill_n(oi, k, -1);
      for (std::int64_t j = 0; j < d; ++j) qf[sz(j)] = flush(queries[q * dim + j]);
      const std::int64_t np =
          _query_probes(qf.data(), ctp, n_lists, d, n_probes, scratch.data(), best.data(), probes.data());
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
