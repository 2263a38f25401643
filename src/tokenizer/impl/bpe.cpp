#include "tokenizer/impl/bpe.hpp"

#include <limits>
#include <queue>
#include <string>

#include "core/refusal.hpp"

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
  thread_local std::vector<std::int64_t> bounds, pair_rank;
  const std::int64_t len = end - start;
  bounds.resize(static_cast<std::size_t>(len + 1));
  for (std::int64_t i = 0; i <= len; ++i) bounds[static_cast<std::size_t>(i)] = start + i;
  auto rank_at = [&](std::size_t k) {  // rank of parts k and k+1 merged
    const std::int64_t r = table.rank(bytes, bounds[k], bounds[k + 2] - bounds[k]);
    return r < 0 ? kNone : r;
  };
  pair_rank.resize(static_cast<std::size_t>(len - 1));
  for (std::size_t k = 0; k + 2 < bounds.size(); ++k) pair_rank[k] = rank_at(k);
  while (!pair_rank.empty()) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < pair_rank.size(); ++k) {
      if (pair_rank[k] < pair_rank[best]) best = k;
    }
    if (pair_rank[best] == kNone) break;
    bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(best + 1));
    pair_rank.erase(pair_rank.begin() + static_cast<std::ptrdiff_t>(best));
    if (best < pair_rank.size()) pair_rank[best] = rank_at(best);
    if (best > 0) pair_rank[best - 1] = rank_at(best - 1);
  }
  append_parts(ids, table, bytes, bounds.data(), bounds.size());
}

// Parts as a linked list over byte positions; heap entries (rank, start, end of the pair)
// go stale when either part changes and are skipped then.
void merge_long(std::vector<std::int64_t>& ids, const ranks::RankTable& table, const std::uint8_t* bytes,
                std::int64_t start, std::int64_t end) {
  const std::int64_t len = end - start;
  std::vector<std::int64_t> next(static_cast<std::size_t>(len + 1)), prev(static_cast<std::size_t>(len + 1));
  std::vector<char> alive(static_cast<std::size_t>(len + 1), 1);
  for (std::int64_t i = 0; i <= len; ++i) {
    next[static_cast<std::size_t>(i)] = i + 1;
    prev[static_cast<std::size_t>(i)] = i - 1;
  }
  struct Cand {
    std::int64_t rank, left, right_end;
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
  auto push = [&](std::int64_t left) {  // left: a live part whose right neighbour exists
    const std::int64_t mid = next[static_cast<std::size_t>(left)];
    if (mid >= len) return;
    const std::int64_t right_end = next[static_cast<std::size_t>(mid)];
    const std::int64_t r = table.rank(bytes, start + left, right_end - left);
    if (r >= 0) heap.push({r, left, right_end});
  };
  for (std::int64_t i = 0; i + 1 < len; ++i) push(i);
  while (!heap.empty()) {
    const Cand c = heap.top();
    heap.pop();
    if (!alive[static_cast<std::size_t>(c.left)]) continue;
    const std::int64_t mid = next[static_cast<std::size_t>(c.left)];
    if (mid >= len || next[static_cast<std::size_t>(mid)] != c.right_end) continue;
    alive[static_cast<std::size_t>(mid)] = 0;
    next[static_cast<std::size_t>(c.left)] = c.right_end;
    if (c.right_end <= len) prev[static_cast<std::size_t>(c.right_end)] = c.left;
    if (c.left > 0) push(prev[static_cast<std::size_t>(c.left)]);
    push(c.left);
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
