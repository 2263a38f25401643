#include "x_metrics/split.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "x_metrics/sort.hpp"

namespace deruzo::x_metrics::split {

void task_permutation(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  if (!(lo == 0 && hi > 0)) return;
  const std::int64_t n = p[0], out = p[1];
  if (n < 1) return;
  const std::uint64_t seed = sort::seed_of(p[2], p[3]);
  // (hash, position) is a total order, so any correct sort gives the one permutation.
  std::vector<std::pair<std::uint64_t, std::int32_t>> keys(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) keys[j] = {sort::hash_key(seed, j), static_cast<std::int32_t>(j)};
  std::sort(keys.begin(), keys.end());
  for (std::int64_t r = 0; r < n; ++r) a.set_i32(out + r, keys[r].second);
}

}  // namespace deruzo::x_metrics::split
