// k-means++ seeding: its cells on the clustering slot store (declared in x_cluster/host/host_ops.hpp),
// beside its driver in x_cluster/common.cpp.
#include "x_cluster/host/host_ops.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "x_cluster/post_bodies.hpp"
#include "x_linear/ff.hpp"

namespace deruzo::x_cluster::host::host_ops {

// Answers every target from one table of block sums instead of rescanning all rows. With n = 2500
// there are 3 blocks, the last covering rows 2048 to 2499. Whole blocks are added while the
// running sum stays below the target, then the block that reaches it is walked row by row.
void HostOps::kpp_search(std::int64_t closest, std::int64_t weight_slot, std::int64_t n,
                         const std::vector<double>& targets, std::int64_t out) {
  using post_bodies::FF;
  const float* cl = _fp(closest);
  const float* w = weight_slot < 0 ? nullptr : _fp(weight_slot);
  const std::int64_t mode = w ? 2 : 0;
  std::int32_t* o = _ip(out);
  constexpr std::int64_t kBlock = 1024;
  const std::int64_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<FF> sums(static_cast<std::size_t>(blocks));
  for (std::int64_t q = 0; q < blocks; ++q) {
    sums[q] = post_bodies::ff_chunk_host(mode, cl, w, nullptr, q * kBlock, std::min(q * kBlock + kBlock, n));
  }
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const float th = static_cast<float>(targets[t]);
    // The double target is split into a float and its remainder, so it can be compared with a
    // hi/lo sum: hi decides first, and lo only when the hi parts are equal.
    const float tl = static_cast<float>(targets[t] - static_cast<double>(th));
    auto reaches = [&](FF p) { return p.hi > th || (p.hi == th && p.lo >= tl); };
    std::int64_t found = n - 1;
    FF run{0.0f, 0.0f};
    for (std::int64_t q = 0; q < blocks; ++q) {
      const FF next = x_linear::ff_add(run, sums[q]);
      if (!reaches(next)) {
        run = next;
        continue;
      }
      const std::int64_t end = std::min(q * kBlock + kBlock, n);
      // Adding terms singly can round differently from adding the block sum. If the walk never
      // reaches the target, the block's last row stands.
      found = end - 1;
      for (std::int64_t i = q * kBlock; i < end; ++i) {
        run = x_linear::ff_add(run, post_bodies::ff_term(mode, cl, w, nullptr, i));
        if (reaches(run)) {
          found = i;
          break;
        }
      }
      break;
    }
    o[t] = static_cast<std::int32_t>(found);
  }
}

// Row t of `dist` starts at t * n, and each fold yields one total per candidate row. A negative
// weight slot selects the unweighted mode.
std::vector<double> HostOps::kpp_pots(std::int64_t dist, std::int64_t closest, std::int64_t weight_slot,
                                      std::int64_t m, std::int64_t n) {
  const float* ds = _fp(dist);
  const float* cl = _fp(closest);
  const float* w = weight_slot < 0 ? nullptr : _fp(weight_slot);
  std::vector<double> pots;
  for (std::int64_t t = 0; t < m; ++t) {
    const post_bodies::FF s = post_bodies::ff_fold_host(w ? 4 : 3, ds + t * n, cl, w, n);
    pots.push_back(static_cast<double>(s.hi) + static_cast<double>(s.lo));
  }
  return pots;
}

}  // namespace deruzo::x_cluster::host::host_ops
