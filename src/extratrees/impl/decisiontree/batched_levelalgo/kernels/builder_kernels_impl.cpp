/*
 * Splits a node's slice of row_ids in place by pairing rows that sit on the wrong side of the
 * boundary and swapping them, so rows already on their side stay put. It relies on split.n_left
 * being the exact count of rows at or below the threshold: both sides then hold equally many
 * misplaced rows, and finishing one side finishes the other.
 */
#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels_impl.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels_impl {

void partition_samples(const Dataset& ds, const Split& split, const builder_kernels::NodeWorkItem& item,
                       std::int32_t lanes) {
  const std::int64_t b = item.rows.begin, n = item.rows.count, n_left = split.n_left;
  if (n_left <= 0 || n_left >= n) return;
  const std::int64_t part = b + n_left, end = b + n;
  const float thr = split.threshold;
  const std::int32_t col = split.column;
  std::int32_t* ids = ds.row_ids;
  std::vector<std::uint8_t> lflag(lanes, 0), rflag(lanes, 0);
  std::vector<std::int64_t> lpos(lanes), rpos(lanes);
  std::int64_t lo = b, ro = part, llen = 0, rlen = 0, minlen = 0;
  // Misplaced rows are gathered a block of lanes at a time on each side and exchanged
  // pairwise by rank; a side's leftovers carry over to the next round.
  while (lo < part && ro < end) {
    // A block is reloaded only once its flags are all spent; both lengths start at 0, so the first
    // round loads both.
    if (llen == minlen)
      for (std::int32_t t = 0; t < lanes; ++t) lflag[t] = lo + t < part && ds.value(ids[lo + t], col) > thr;
    if (rlen == minlen)
      for (std::int32_t t = 0; t < lanes; ++t) rflag[t] = ro + t < end && ds.value(ids[ro + t], col) <= thr;
    llen = rlen = 0;
    for (std::int32_t t = 0; t < lanes; ++t) {
      if (lflag[t]) lpos[llen++] = lo + t;
      if (rflag[t]) rpos[rlen++] = ro + t;
    }
    // With 4 lanes, 3 misplaced rows on the left and 1 on the right, minlen is 1: one pair is
    // swapped, the right block advances and the left keeps its last 2 flags.
    minlen = std::min(llen, rlen);
    std::int64_t rank = 0;
    for (std::int32_t t = 0; t < lanes; ++t)
      if (lflag[t] && rank++ < minlen) lflag[t] = 0;
    rank = 0;
    for (std::int32_t t = 0; t < lanes; ++t)
      if (rflag[t] && rank++ < minlen) rflag[t] = 0;
    if (llen == minlen) lo += lanes;
    if (rlen == minlen) ro += lanes;
    for (std::int64_t r = 0; r < minlen; ++r) std::swap(ids[lpos[r]], ids[rpos[r]]);
  }
}

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels_impl
