/*
 * Sorts by merging neighbouring runs of 1, 2, 4 and so on elements from the two lists into scratch
 * buffers, then copying both back before the width doubles.
 */
#include "hierarchy/impl/sparse/op/sort.hpp"

#include <algorithm>

#include "runtime/runtime.hpp"

namespace deruzo::hierarchy::impl::sparse::op {

void merge_sort_u64_with_index_host(std::vector<std::uint64_t>& keys, std::vector<std::int64_t>& idx) {
  const std::size_t n = keys.size();
  if (n <= 1) return;
  if (idx.size() < n) DERUZO_ABORT("merge_sort_u64_with_index_host: index list shorter than the keys");
  std::vector<std::uint64_t> sk(n);
  std::vector<std::int64_t> si(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t s = 0; s < n; s += 2 * width) {
      const std::size_t mid = std::min(s + width, n), end = std::min(s + 2 * width, n);
      std::size_t a = s, b = mid, o = s;
      while (a < mid && b < end) {
        // Strict comparison: on a tie the left run goes first, which keeps the sort stable.
        if (keys[b] < keys[a]) {
          sk[o] = keys[b];
          si[o++] = idx[b++];
        } else {
          sk[o] = keys[a];
          si[o++] = idx[a++];
        }
      }
      for (; a < mid; ++a, ++o) sk[o] = keys[a], si[o] = idx[a];
      for (; b < end; ++b, ++o) sk[o] = keys[b], si[o] = idx[b];
    }
    // The full range was filled above, since a run without a partner is copied through the tail
    // loops.
    std::copy(sk.begin(), sk.end(), keys.begin());
    std::copy(si.begin(), si.end(), idx.begin());
  }
}

}  // namespace deruzo::hierarchy::impl::sparse::op
