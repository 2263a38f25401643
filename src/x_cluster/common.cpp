/*
 * Picks starting centres for k-means by greedy k-means++ and provides the row and sum helpers
 * around it. Random draws advance the caller's generator in place, so their number and order are
 * part of the result. The seeding keeps each row's distance to its nearest chosen centre and the
 * total of these, and both must follow the same winning candidate.
 */
#include "x_cluster/common.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <unordered_map>

#include "x_cluster/post_bodies.hpp"

namespace deruzo::x_cluster::common {

// Finds the first entry strictly above the target in a non-empty, non-decreasing array. For {1, 1,
// 4} and a uniform draw of 0.25 the target is 1 and the result is 2, so index 1, which adds no
// weight, is skipped.
std::int64_t weighted_draw(const std::vector<double>& cumulative, SplitMix64& g) {
  const double target = g.uniform() * cumulative.back();
  std::size_t lo = 0, hi = cumulative.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    // NaN counts as above everything, so a NaN total gives index 0.
    if (target < cumulative[mid] || std::isnan(target) || std::isnan(cumulative[mid])) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // An all-zero array has no entry above the target 0; the last index is returned.
  return static_cast<std::int64_t>(lo < cumulative.size() ? lo : cumulative.size() - 1);
}

std::vector<std::int64_t> greedy_kmeans_pp_indices(HostOps& ops, const std::vector<float>& x, std::int64_t n,
                                                   std::int64_t d, std::int64_t k, SplitMix64& g,
                                                   const std::vector<float>& sample_weight) {
  // Grows with ln k: k = 8 gives 2 + 2 = 4 candidates per centre.
  const std::int64_t trials = 2 + static_cast<std::int64_t>(std::log(static_cast<double>(k)));
  const std::int64_t data = ops.put(x);
  const std::int64_t wslot = sample_weight.empty() ? -1 : ops.put(sample_weight);
  // The first centre is drawn uniformly, even when sample weights are given.
  const std::int64_t first = static_cast<std::int64_t>(g.index_below(static_cast<std::uint64_t>(n)));
  const std::int64_t cand = ops.zeros_i(trials);
  ops.set_i(cand, {static_cast<std::int32_t>(first)});
  const std::int64_t cand_rows = ops.zeros(trials * d);
  ops.gather_rows(data, d, cand, 1, cand_rows);
  const std::int64_t closest = ops.zeros(n);
  ops.sqdist(cand_rows, 1, data, n, d, closest);
  const float* w = wslot < 0 ? nullptr : ops._fp(wslot);
  const post_bodies::FF s = post_bodies::ff_fold_host(w ? 2 : 0, ops._fp(closest), w, nullptr, n);
  double pot = static_cast<double>(s.hi) + static_cast<double>(s.lo);
  const std::int64_t dist = ops.zeros(trials * n);
  std::vector<std::int64_t> centres{first};
  std::vector<double> targets(static_cast<std::size_t>(trials));
  for (std::int64_t c = 1; c < k; ++c) {
    for (auto& t : targets) t = g.uniform() * pot;
    ops.kpp_search(closest, wslot, n, targets, cand);
    ops.gather_rows(data, d, cand, trials, cand_rows);
    ops.sqdist(cand_rows, trials, data, n, d, dist);
    const std::vector<double> pots = ops.kpp_pots(dist, closest, wslot, trials, n);
    std::int64_t best = 0;
    for (std::int64_t t = 1; t < trials; ++t) {
      // Strict, so equal totals keep the earliest candidate.
      if (pots[best] > pots[t]) best = t;
    }
    float* cl = ops._fp(closest);
    const float* db = ops._fp(dist) + best * n;
    for (std::int64_t i = 0; i < n; ++i) {
      // dist holds one row of n distances per candidate; only the winner's lowers closest,
      // matching the new pot.
      if (cl[i] > db[i]) cl[i] = db[i];
    }
    pot = pots[best];
    centres.push_back(ops.get_i(cand, trials)[static_cast<std::size_t>(best)]);
  }
  return centres;
}

std::vector<float> gather_rows(const std::vector<float>& rows, std::int64_t d, const std::vector<std::int64_t>& idx) {
  std::vector<float> out;
  out.reserve(idx.size() * static_cast<std::size_t>(std::max<std::int64_t>(d, 0)));
  for (std::int64_t r : idx) out.insert(out.end(), rows.begin() + r * d, rows.begin() + r * d + d);
  return out;
}

double sum_f64(const float* values, std::int64_t n) {
  double acc = 0.0;
  for (std::int64_t i = 0; i < n; ++i) acc += static_cast<double>(values[i]);
  return acc;
}

// Ineligible rows get -1 and cannot represent others: rows A, B, A give 0, 1, 0, or -1, 1, 2 if
// row 0 is ineligible.
std::vector<std::int64_t> first_equal_rows(const float* rows, std::int64_t n, std::int64_t d,
                                           const std::function<bool(std::int64_t)>& eligible) {
  // Rows keyed by their bits with -0 made +0, so bit equality is float equality; rows
  // holding a NaN never enter the table. Same answer as comparing with every earlier row.
  const std::int64_t dd = std::max<std::int64_t>(d, 0);
  std::unordered_map<std::string, std::int64_t> first;
  std::vector<std::int64_t> out(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), -1);
  std::vector<std::uint32_t> key(static_cast<std::size_t>(dd));
  for (std::int64_t i = 0; i < n; ++i) {
    if (!eligible(i)) continue;
    bool has_nan = false;
    for (std::int64_t f = 0; f < dd; ++f) {
      const float v = rows[i * dd + f];
      has_nan = has_nan || std::isnan(v);
      key[f] = v == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v);
    }
    if (has_nan) {
      // NaN equals nothing, so the row stands for itself.
      out[i] = i;
      continue;
    }
    const std::string k(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(std::uint32_t));
    // try_emplace leaves an existing entry alone, so the earliest index survives.
    out[i] = first.try_emplace(k, i).first->second;
  }
  return out;
}

}  // namespace deruzo::x_cluster::common
