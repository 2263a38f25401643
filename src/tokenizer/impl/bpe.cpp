#include "tokenizer/impl/bpe.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "common/refusal.hpp"
#include "core/kept_floats.hpp"

namespace deruzo::tokenizer::impl::bpe {
namespace {

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
// Pieces up to this length keep one rank per adjacent pair and scan them for the lowest;
// longer ones take the lowest (rank, start) off a heap. Both merge in the same order.
constexpr std::int64_t kHeapFrom = 96;

void append_parts(std::vector<std::int64_t>& ids, const ranks::RankTable& table, const std::uint8_t* bytes,
                  const std::int64_t* bounds, std::size_t count) {
  for (std::size_t k = 0; k + 1 < count; ++k) {
    const std::int64_t len = bounds[k + 1] - bounds[k];
    const std::int64_t id = table.rank(bytes, bounds[k], len);
    if (id < 0) {
      throw Refusal("bpe: piece at offset " + std::to_string(bounds[k]) + " of length " + std::to_string(len) +
                    " has no rank; the table is missing a single-byte token");
    }
    ids.push_back(id);
  }
}

void merge_short(std::vector<std::int64_t>& ids, const ranks::RankTable& table, const std::uint8_t* bytes,
                 std::int64_t start, std::int64_t end) {
  const std::int64_t len = end - start;
  // The len + 1 part bounds, then the ranks of the len - 1 adjacent pairs.
  const core::KeptValues<std::int64_t> kept(core::KeptSlot::Task, 2 * len);
  std::int64_t* bounds = kept.data();
  std::int64_t* pair_rank = bounds + len + 1;
  std::size_t parts = static_cast<std::size_t>(len + 1), pairs = static_cast<std::size_t>(len - 1);
  for (std::int64_t i = 0; i <= len; ++i) bounds[i] = start + i;
  auto rank_at = [&](std::size_t k) {  // rank of parts k and k+1 merged
    const std::int64_t r = table.rank(bytes, bounds[k], bounds[k + 2] - bounds[k]);
    return r < 0 ? kNone : r;
  };
  for (std::size_t k = 0; k + 2 < parts; ++k) pair_rank[k] = rank_at(k);
  while (pairs > 0) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < pairs; ++k) {
      if (pair_rank[k] < pair_rank[best]) best = k;
    }
    if (pair_rank[best] == kNone) break;
    std::copy(bounds + best + 2, bounds + parts, bounds + best + 1);
    std::copy(pair_rank + best + 1, pair_rank + pairs, pair_rank + best);
    --parts;
    --pairs;
    if (best < pairs) pair_rank[best] = rank_at(best);
    if (best > 0) pair_rank[best - 1] = rank_at(best - 1);
  }
  append_parts(ids, table, bytes, bounds, parts);
}

// A min-heap with four children per node: the children of one node share a cache line,
// which halves the cache misses of a deep heap against the binary form.
class QuadHeap {
 public:
  using Key = unsigned __int128;
  explicit QuadHeap(std::size_t reserve) { keys_.reserve(reserve); }
  bool empty() const { return keys_.empty(); }
  void push(Key k) {
    std::size_t i = keys_.size();
    keys_.push_back(k);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (keys_[parent] <= k) break;
      keys_[i] = keys_[parent];
      i = parent;
    }
    keys_[i] = k;
  }
  Key pop() {
    const Key top = keys_[0];
    const Key last = keys_.back();
    keys_.pop_back();
    const std::size_t n = keys_.size();
    if (n == 0) return top;
    std::size_t i = 0;
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      const std::size_t stop = first + 4 < n ? first + 4 : n;
      for (std::size_t c = first + 1; c < stop; ++c) {
        if (keys_[c] < keys_[best]) best = c;
      }
      if (last <= keys_[best]) break;
      keys_[i] = keys_[best];
      i = best;
    }
    keys_[i] = last;
    return top;
  }

 private:
  std::vector<Key> keys_;
};

// Parts as a linked list over byte positions. The heap holds (rank, left) as one key;
// an entry is current when its left part is alive and the pair starting there still has
// that rank (an equal rank is the same token, so the same span). Stale entries are
// skipped when they come up.
void merge_long(std::vector<std::int64_t>& ids, const ranks::RankTable& table, const std::uint8_t* bytes,
                std::int64_t start, std::int64_t end) {
  using Key = QuadHeap::Key;
  const std::int64_t len = end - start;
  const auto size = static_cast<std::size_t>(len + 1);
  std::vector<std::int64_t> next(size), prev(size), pair_rank(size, -1);
  std::vector<char> alive(size, 1);
  for (std::int64_t i = 0; i <= len; ++i) {
    next[static_cast<std::size_t>(i)] = i + 1;
    prev[static_cast<std::size_t>(i)] = i - 1;
  }
  QuadHeap heap(size);
  auto push = [&](std::int64_t left) {  // left: a live part
    const std::int64_t mid = next[static_cast<std::size_t>(left)];
    std::int64_t r = -1;
    if (mid < len) r = table.rank(bytes, start + left, next[static_cast<std::size_t>(mid)] - left);
    pair_rank[static_cast<std::size_t>(left)] = r;
    if (r >= 0) heap.push(static_cast<Key>(r) << 64 | static_cast<std::uint64_t>(left));
  };
  for (std::int64_t i = 0; i + 1 < len; ++i) push(i);
  while (!heap.empty()) {
    const Key top = heap.pop();
    const auto rank = static_cast<std::int64_t>(top >> 64);
    const auto left = static_cast<std::int64_t>(static_cast<std::uint64_t>(top));
    if (!alive[static_cast<std::size_t>(left)] || pair_rank[static_cast<std::size_t>(left)] != rank) continue;
    const std::int64_t mid = next[static_cast<std::size_t>(left)];
    const std::int64_t right_end = next[static_cast<std::size_t>(mid)];
    alive[static_cast<std::size_t>(mid)] = 0;
    next[static_cast<std::size_t>(left)] = right_end;
    if (right_end <= len) prev[static_cast<std::size_t>(right_end)] = left;
    if (left > 0) push(prev[static_cast<std::size_t>(left)]);
    push(left);
  }
  std::vector<std::int64_t> bounds;
  for (std::int64_t p = 0; p < len; p = next[static_cast<std::size_t>(p)]) bounds.push_back(start + p);
  bounds.push_back(end);
  append_parts(ids, table, bytes, bounds.data(), bounds.size());
}

}  // namespace

void bpe_append(std::vector<std::int64_t>& ids, const ranks::RankTable& table, const std::uint8_t* bytes,
                std::int64_t start, std::int64_t end) {
  if (end - start < 1) return;
  const std::int64_t whole = table.rank(bytes, start, end - start);
  if (whole >= 0) {
    ids.push_back(whole);
    return;
  }
  if (end - start < kHeapFrom) {
    merge_short(ids, table, bytes, start, end);
  } else {
    merge_long(ids, table, bytes, start, end);
  }
}

}  // namespace deruzo::tokenizer::impl::bpe
