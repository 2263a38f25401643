/*
 * Ranks once for a whole op, so n items cost about one sort of m entries instead of n scans of m.
 * Three of the stages build a table of stable ranks and look each item up in it. The row selection
 * instead sorts just the flagged keys and finds positions by binary search.
 */
#include "x_prep/cpu2_keys.hpp"

namespace deruzo::x_prep::cpu2_prep {

namespace {

// Item i's rank: from the sorted ranks when i < m, else by its own scan.
template <class Value>
int64_t rank_at(const std::vector<int64_t>& ranks, int64_t i, int64_t m, Value value) {
  // An item at or past m has no table entry; its scan puts it after every equal entry, so its rank
  // can reach m.
  return i >= 0 && i < m ? ranks[i] : scan_rank(i, m, value);
}

}  // namespace

void c2_top_keys_stage(int64_t n, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2TopKeysSlots>(p);
  const int64_t m = s.count;
  const auto key = [&](int64_t j) { return get64(a, int64_t{s.keys} + 2 * j); };
  const auto ranks = sorted_ranks(m, key);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t r = m > 0 ? rank_at(ranks, i, m, key) : 0;
    // With m = 5 and top = 2, ranks 0 to 2 give 0 and ranks 3 and 4 give 1.
    a[int64_t{s.flags_out} + i] = r < m - s.top ? 0.0f : 1.0f;
  }
}

void c2_low_rank_clear_stage(int64_t n, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2LowRankClearSlots>(p);
  const int64_t m = s.count;
  const auto key = [&](int64_t j) { return get64(a, int64_t{s.keys} + 2 * j); };
  const auto ranks = sorted_ranks(m, key);
  for (int64_t i = 0; i < n; ++i) c2_low_rank_clear_at(a, s, i, m > 0 ? rank_at(ranks, i, m, key) : 0);
}

void c2_order_stage(int64_t n, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2OrderSlots>(p);
  const int64_t m = s.count;
  // Modes 2 and 3 depend on the index alone, so they skip the sort.
  const bool ranked = s.mode != 2 && s.mode != 3 && m > 0;
  const auto value = [&](int64_t j) { return geti(a, int64_t{s.values} + j); };
  const auto ranks = ranked ? sorted_ranks(m, value) : std::vector<int64_t>{};
  for (int64_t i = 0; i < n; ++i)
    seti(a, int64_t{s.order_out} + i, c2_order_of(s, i, ranked ? rank_at(ranks, i, m, value) : 0));
}

void c2_select_rows_stage(int64_t n, float* a, const int32_t* p) {
  const auto s = core::slots_of<C2SelectRowsSlots>(p);
  const int64_t m = s.count > 0 ? s.count : 0;
  const int64_t flags = s.flags, keys = s.keys;
  // Keys of the flagged entries, sorted: an item's position is the count strictly below.
  std::vector<int32_t> sorted;
  for (int64_t j = 0; j < m; ++j)
    if (geti(a, flags + j) > 0) sorted.push_back(geti(a, keys + j));
  std::sort(sorted.begin(), sorted.end());
  // Done ahead of the item loop, so the counts are written even when n is 0.
  for (int64_t r = 0; r < s.copies; ++r) seti(a, int64_t{s.counts_out} + r, static_cast<int32_t>(sorted.size()));
  for (int64_t i = 0; i < n; ++i) {
    if (geti(a, flags + i) <= 0) continue;
    const int32_t ki = geti(a, keys + i);
    // Flagged keys 9, 4, 6 land at 2, 0, 1. Equal keys share a position and the later item
    // overwrites, so filling the list needs distinct keys.
    const int64_t pos = std::lower_bound(sorted.begin(), sorted.end(), ki) - sorted.begin();
    c2_select_write(a, s, i, pos);
  }
}

}  // namespace deruzo::x_prep::cpu2_prep
