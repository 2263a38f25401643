// Mean shift: its cells on the clustering slot store (declared in x_cluster/host/host_ops.hpp),
// beside its driver in x_cluster/meanshift.cpp.
#include "x_cluster/host/host_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "checks/numerics.hpp"
#include "cluster/host/host_cells.hpp"
#include "common/flush.hpp"
#include "x_cluster/common.hpp"

namespace deruzo::x_cluster::host::host_ops {

using cluster::host::host_cells;

// Moves each seed in place to the mean of the rows within the bandwidth, until the shift is at
// most the threshold or the limit is reached. The scratch slot must hold 2 * m * d floats: a
// running total and a block buffer per seed.
void HostOps::meanshift(std::int64_t x, std::int64_t n, std::int64_t d, float bandwidth, float threshold,
                        std::int64_t seeds, std::int64_t m, std::int64_t limit, std::int64_t scratch,
                        std::int64_t counts, std::int64_t iters) {
  using checks::numerics::portable_sqrtf;
  const float* xs = _fp(x);
  float* sd = _fp(seeds);
  float* sc = _fp(scratch);
  std::int32_t* cnts = _ip(counts);
  std::int32_t* its = _ip(iters);
  const std::int64_t dd = std::max<std::int64_t>(d, 0);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        // A seed writes only its own centre, scratch piece, count and iteration number, so ranges
        // of seeds do not depend on each other.
        for (std::int64_t s = lo; s < hi; ++s) {
          float* centre = sd + s * dd;
          float* total = sc + 2 * dd * s;
          float* block = total + dd;
          for (std::int64_t it = 0;; ++it) {
            std::fill(total, total + dd, 0.0f);
            std::int64_t cnt = 0;
            // Rows are summed in blocks of 256 and the block sums are then added, so 600 rows form
            // blocks of 256, 256 and 88. The grouping decides the rounding, so another block size
            // can change the resulting bits.
            for (std::int64_t b = 0; b < n; b += 256) {
              std::fill(block, block + dd, 0.0f);
              for (std::int64_t p = b; p < std::min(b + 256, n); ++p) {
                const float* row = xs + p * dd;
                if (!(bandwidth >= portable_sqrtf(sq_sum(centre, row, d)))) continue;
                ++cnt;
                for (std::int64_t f = 0; f < dd; ++f) block[f] = flush(block[f] + flush(row[f]));
              }
              for (std::int64_t f = 0; f < dd; ++f) total[f] = flush(total[f] + block[f]);
            }
            // The seed stays where it is, and its count of 0 makes ms_unique leave it out.
            if (cnt == 0) {
              cnts[s] = 0;
              its[s] = static_cast<std::int32_t>(it);
              break;
            }
            // The new mean goes through the block buffer so the shift compares it with the old centre.
            const float cf = static_cast<float>(cnt);
            for (std::int64_t f = 0; f < dd; ++f) block[f] = flush(flush(total[f]) / cf);
            const float shift2 = sq_sum(block, centre, d);
            std::copy(block, block + dd, centre);
            // This count belongs to the position before the move just made, not to the new mean.
            cnts[s] = static_cast<std::int32_t>(cnt);
            // A negative limit stops like a limit of 0 instead of never.
            if (threshold >= portable_sqrtf(shift2) || it >= limit) {
              its[s] = static_cast<std::int32_t>(it);
              break;
            }
          }
        }
      },
      m, 3 * std::max<std::int64_t>(n, 1) * std::max<std::int64_t>(d, 1));
}

std::pair<std::int64_t, std::int64_t> HostOps::ms_unique(std::int64_t seeds, std::int64_t counts,
                                                         std::int64_t iters, std::int64_t m, std::int64_t d,
                                                         std::int64_t out) {
  const float* sd = _fp(seeds);
  const std::int32_t* cnt = _ip(counts);
  const std::int32_t* its = _ip(iters);
  float* o = _fp(out);
  const std::int64_t dd = std::max<std::int64_t>(d, 0);
  std::int64_t n_iter = 0;
  // The maximum runs over all seeds, including those that reached no row.
  for (std::int64_t s = 0; s < m; ++s) n_iter = std::max<std::int64_t>(n_iter, its[s]);
  const auto rep = common::first_equal_rows(sd, m, d, [&](std::int64_t s) { return cnt[s] != 0; });
  std::vector<std::int64_t> inten(static_cast<std::size_t>(std::max<std::int64_t>(m, 0)), 0), reps;
  for (std::int64_t s = 0; s < m; ++s) {
    // Seeds ending at the same point may carry different counts, and the last one wins: seeds 0
    // and 2 with counts 5 and 6 give inten[0] = 6.
    if (rep[s] >= 0) inten[rep[s]] = cnt[s];
    if (rep[s] == s) reps.push_back(s);
  }
  // g ranks before r: more intensity, or as much and a larger first differing feature.
  // Rows whose order a NaN leaves open keep their seed order, so ranks stay distinct.
  auto before = [&](std::int64_t g, std::int64_t r) {
    if (inten[g] != inten[r]) return inten[g] > inten[r];
    for (std::int64_t f = 0; f < dd; ++f) {
      const float a = sd[g * dd + f], b = sd[r * dd + f];
      if (!(a == b)) {
        if (a > b) return true;
        return !(b > a) && g < r;
      }
    }
    return g < r;
  };
  // A centre's rank is the number of centres before it, and is also its output row. One-feature
  // centres 1, 0 and 3 with intensities 5, 9 and 5 come out as 0, 3, 1.
  for (std::int64_t r : reps) {
    std::int64_t rank = 0;
    for (std::int64_t g : reps) rank += g != r && before(g, r);
    std::copy(sd + r * dd, sd + r * dd + dd, o + rank * dd);
  }
  return {static_cast<std::int64_t>(reps.size()), n_iter};
}

// Walks the centres in stored order, so an earlier one removes later ones within the bandwidth.
// With centres 0, 1.5 and 3 and a bandwidth of 2, 0 removes 1.5, and 3 survives because a removed
// centre removes nothing.
std::int64_t HostOps::ms_suppress(std::int64_t centres, std::int64_t dist, float bandwidth, std::int64_t c,
                                  std::int64_t d, std::int64_t out) {
  const float* cs = _fp(centres);
  const float* ds = _fp(dist);
  float* o = _fp(out);
  const std::int64_t dd = std::max<std::int64_t>(d, 0);
  std::vector<char> keep(static_cast<std::size_t>(std::max<std::int64_t>(c, 0)), 1);
  for (std::int64_t p = 0; p < c; ++p) {
    if (!keep[p]) continue;
    for (std::int64_t q = 0; q < c; ++q) {
      if (bandwidth >= ds[p * c + q]) keep[q] = 0;
    }
    // The loop also cleared p itself, at distance 0 from its own row.
    keep[p] = 1;
  }
  std::int64_t a = 0;
  for (std::int64_t q = 0; q < c; ++q) {
    // The index a advances only for kept rows, which closes the gaps and preserves their order.
    if (keep[q]) std::copy(cs + q * dd, cs + q * dd + dd, o + dd * a++);
  }
  return a;
}

}  // namespace deruzo::x_cluster::host::host_ops
