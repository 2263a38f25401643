/*
 * Splits a number of units among weighted items in integers, writing shares only for the requested
 * range. Quotas, remainders and tie groups are computed over all n items in every call, so
 * separate ranges agree on each share without exchanging data. Floors are handed out first, then
 * leftover units go down the remainder order, and a seeded draw settles the one tie group that the
 * leftover cuts through.
 */
#include "x_metrics/apportion.hpp"

#include <algorithm>
#include <vector>

#include "core/splitmix64.hpp"
#include "x_metrics/labels.hpp"
#include "x_metrics/sort.hpp"

namespace deruzo::x_metrics::apportion {

using namespace common;

void task_apportion(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<ApportionSlots>(p);
  const std::int64_t n = rec.n, T = rec.units;
  hi = std::min(hi, n);
  if (lo >= hi) return;
  std::vector<std::int64_t> w(static_cast<std::size_t>(n));
  std::uint64_t total_u = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    // Widened before subtracting, since the difference of two int32 values can exceed 32 bits.
    w[k] = rec.lower >= 0 ? std::int64_t{a.i32(rec.weights + k)} - a.i32(rec.lower + k)
                          : std::int64_t{a.i32(rec.weights + k)};
    total_u += static_cast<std::uint64_t>(w[k]);
  }
  const auto total = static_cast<std::int64_t>(total_u);
  // With no positive total there is nothing to divide by, so the range gets zeros and the flag
  // word is left alone.
  if (total <= 0) {
    for (std::int64_t i = lo; i < hi; ++i) a.set_i32(rec.out + i, 0);
    return;
  }
  // |w| < 2^32 and |T| <= 2^31, so every x fits.
  std::vector<std::int64_t> q(static_cast<std::size_t>(n)), r(static_cast<std::size_t>(n));
  std::uint64_t S = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const labels::FloorDiv f = labels::floor_div(w[k] * T, total);
    q[k] = f.q;
    r[k] = f.r;
    S += static_cast<std::uint64_t>(f.q);
  }
  // Units still to place after the floors. Three weights of 1 with T = 5 give quotients 1, 1, 1
  // and remainders 2, 2, 2, so L = 2.
  const auto L = static_cast<std::int64_t>(static_cast<std::uint64_t>(T) - S);
  // Items by remainder (descending), ties by index: G is the start of an item's tie group
  // in this order, E its size, pos its place inside.
  std::vector<std::int64_t> order(static_cast<std::size_t>(n)), G(static_cast<std::size_t>(n)),
      E(static_cast<std::size_t>(n)), pos(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) order[k] = k;
  // The index tie-break makes the order total, so pos comes out the same in every range call.
  std::sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return r[x] != r[y] ? r[x] > r[y] : x < y; });
  for (std::int64_t s = 0; s < n;) {
    std::int64_t e = s;
    while (e < n && r[order[e]] == r[order[s]]) ++e;
    for (std::int64_t t = s; t < e; ++t) {
      G[order[t]] = s;
      E[order[t]] = e - s;
      pos[order[t]] = t - s;
    }
    s = e;
  }
  // Only the tie group with G < L < G + E draws; its draws are ranked once.
  std::vector<std::int64_t> rank;
  auto draws_ranked = [&](std::int64_t size) {
    // A drawing group has at least two members, so a non-empty rank means the draw is done.
    if (!rank.empty()) return;
    std::uint64_t seed = sort::seed_of(rec.seed_low, rec.seed_high);
    if (rec.seed_offset >= 0) seed += static_cast<std::uint64_t>(std::int64_t{a.i32(rec.seed_offset)});
    const std::uint64_t stream = sort::seed_of(rec.stream_low, rec.stream_high);
    const std::uint64_t key = core::splitmix64_mix(seed + stream * core::kSplitMix64Gamma + 1);
    std::vector<std::uint64_t> u(static_cast<std::size_t>(size));
    std::vector<std::int64_t> by(static_cast<std::size_t>(size));
    for (std::int64_t j = 0; j < size; ++j) {
      // Draw j depends only on the key and j, not on which range asks for it.
      u[j] = core::splitmix64_mix(0xBF58476D1CE4E5B9ull * (key + 1) + static_cast<std::uint64_t>(j + 1) * core::kSplitMix64Gamma);
      by[j] = j;
    }
    std::sort(by.begin(), by.end(), [&](std::int64_t x, std::int64_t y) { return u[x] != u[y] ? u[x] < u[y] : x < y; });
    rank.assign(static_cast<std::size_t>(size), 0);
    for (std::int64_t t = 0; t < size; ++t) rank[by[t]] = t;
  };
  for (std::int64_t i = lo; i < hi; ++i) {
    std::int64_t extra;
    // The leftover runs out before this group starts; in the next case it covers the whole group.
    if (L <= G[i]) {
      extra = 0;
    } else if (L >= G[i] + E[i]) {
      extra = 1;
    } else {
      draws_ranked(E[i]);
      // In the example above G = 0 and E = 3, so the items ranked 0 and 1 get an extra unit and
      // the shares add up to 5.
      extra = rank[pos[i]] < L - G[i] ? 1 : 0;
      // Only the range holding the group's first item stores the flag, even when the group spans
      // several ranges.
      if (pos[i] == 0) store_flag(a, rec.flag);
    }
    a.set_i32(rec.out + i, static_cast<std::int32_t>(q[i] + extra));
  }
}

}  // namespace deruzo::x_metrics::apportion
