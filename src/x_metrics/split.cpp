/*
 * Builds a seeded permutation by heap sorting the positions 0 to n - 1 on their hashes, in place
 * in the output. task_permutation fills the positions, builds a max-heap with _sift and then
 * extracts from it. Hashes are recomputed on each comparison, so no key storage is needed. The
 * order, hash then position, matches kind 2 of the sort keys for the same seed and length.
 */
#include "x_metrics/split.hpp"

#include "x_metrics/sort.hpp"

namespace deruzo::x_metrics::split {
namespace {

// (hash, position) of a heap entry; the entries are positions this task wrote itself.
struct Keyed {
  std::uint64_t z;
  std::int32_t j;
  bool operator>(const Keyed& o) const { return z != o.z ? z > o.z : j > o.j; }
};

Keyed keyed(const common::Arena& a, std::int64_t at, std::uint64_t seed, std::int64_t e) {
  const std::int32_t j = a.i32(at + e);
  return {sort::hash_key(seed, j), j};
}

}  // namespace

// Both subtrees of node must already be heaps; the entry then sinks past its larger child until
// neither child exceeds it.
void _sift(const common::Arena& a, std::int64_t at, std::uint64_t seed, std::int64_t node, std::int64_t size) {
  for (;;) {
    const std::int64_t left = 2 * node + 1;
    if (left >= size) return;
    std::int64_t child = left;
    if (left + 1 < size && keyed(a, at, seed, left + 1) > keyed(a, at, seed, left)) child = left + 1;
    if (!(keyed(a, at, seed, child) > keyed(a, at, seed, node))) return;
    const std::uint32_t t = a.w[at + node];
    a.w[at + node] = a.w[at + child];
    a.w[at + child] = t;
    node = child;
  }
}

void task_permutation(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  if (!(lo == 0 && hi > 0)) return;
  const auto rec = core::slots_of<PermutationSlots>(p);
  const std::int64_t n = rec.n, out = rec.out;
  if (n < 1) return;
  for (std::int64_t j = 0; j < n; ++j) a.set_i32(out + j, static_cast<std::int32_t>(j));
  if (n == 1) return;
  const std::uint64_t seed = sort::seed_of(rec.seed_low, rec.seed_high);
  // Starts at the last node with a child, node 1 for n = 5, and goes up so that subtrees are ready
  // first.
  for (std::int64_t node = n / 2 - 1; node >= 0; --node) _sift(a, out, seed, node, n);
  // The largest entry moves behind the shrinking heap, leaving ascending hash order.
  for (std::int64_t size = n; size >= 2; --size) {
    const std::uint32_t t = a.w[out];
    a.w[out] = a.w[out + size - 1];
    a.w[out + size - 1] = t;
    _sift(a, out, seed, 0, size - 1);
  }
}

}  // namespace deruzo::x_metrics::split
