// Exact re-ranking of candidate lists on the host.
#include "x_ann/host/ivf_pq_host.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "x_ann/host/distance_tile.hpp"
#include "x_ann/host/ivf_list_search.hpp"

namespace deruzo::x_ann::host {

using checks::numerics::portable_sqrtf;
using namespace ivf_list_search;

void refine_host(const float* x, std::int64_t n, std::int64_t d, const float* queries, std::int64_t m,
                 const std::int32_t* candidates, std::int64_t n_candidates, std::int64_t k, float* out_dist,
                 std::int32_t* out_idx, bool take_sqrt, bool plain) {
  // The step-by-step form offers each candidate before it reads the next.
  const int group_rows = plain ? 1 : kGatherRows;
  // Per candidate, d steps for the distance and up to n_candidates for the repeat check,
  // saturating so that huge shapes cannot overflow.
  const std::int64_t cost = std::max<std::int64_t>(1, host_sat_mul(n_candidates, host_sat_add(d, n_candidates)));
  core::parallel_work(m, cost, [&](std::int64_t q0, std::int64_t q1) {
    std::vector<float> qf(sz(d)), scratch(sz(kGatherRows * d));
    std::int32_t group[kGatherRows];
    float dist[kGatherRows];
    for (std::int64_t q = q0; q < q1; ++q) {
      float* od = out_dist + q * k;
      std::int32_t* oi = out_idx + q * k;
      // The id -1 marks a slot as empty for host_topk_insert, so both rows must be reset before
      // the first offer.
      std::fill_n(od, k, kInf);
      std::fill_n(oi, k, -1);
      for (std::int64_t j = 0; j < d; ++j) qf[sz(j)] = flush(queries[q * d + j]);
      const std::int32_t* cand = candidates + q * n_candidates;
      int held = 0;
      auto score = [&] {
        if (held == 0) return;
        gathered_distances(qf.data(), x, d, group, held, scratch.data(), dist);
        for (int i = 0; i < held; ++i) host_topk_insert(od, oi, k, dist[i], group[i]);
        held = 0;
      };
      for (std::int64_t p = 0; p < n_candidates; ++p) {
        const std::int32_t r = cand[p];
        if (r < 0 || r >= n) continue;
        bool repeat = false;
        // Looks back through the raw list, not the results, so it also catches a row still waiting
        // in the group: 7, -1, 7, 3 scores 7 and 3 once each. host_topk_insert does not compare
        // ids for equality, so a repeat could fill two slots.
        for (std::int64_t i = 0; i < p && !repeat; ++i) repeat = cand[i] == r;
        if (repeat) continue;
        group[held++] = r;
        if (held == group_rows) score();
      }
      // Scores the last, partly filled group; without it those candidates would be lost.
      score();
      // Roots come last because ranking compares squared distances.
      if (take_sqrt) {
        for (std::int64_t j = 0; j < k; ++j) od[j] = portable_sqrtf(od[j]);
      }
    }
  });
}

}  // namespace deruzo::x_ann::host
