/*
 * Turns each float vector into doubled integer ranks by a radix sort on bit keys, then takes the
 * sign of the centred cross product of the two rank vectors. Past the keys everything is integer
 * arithmetic, so no rounding can flip the sign.
 */
#include "x_linear/spearman.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

namespace deruzo::x_linear {

namespace {

std::uint32_t sort_key(float v) {
  std::uint32_t u = std::bit_cast<std::uint32_t>(v);
  // Clears the sign of -0.0 so that both zeros share one key and tie.
  if ((u & 0x7fffffffu) == 0) u = 0;
  // Inverting negatives puts larger magnitudes lower: -1.0f gives 0x407FFFFF, 1.0f gives
  // 0xBF800000.
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

}  // namespace

void _sp_ranks_host(const float* values, std::int64_t n, std::int64_t* ranks) {
  std::vector<std::uint32_t> keys(static_cast<std::size_t>(n));
  std::vector<std::int64_t> order(static_cast<std::size_t>(n)), target(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    keys[i] = sort_key(values[i]);
    order[i] = i;
  }
  std::array<std::int64_t, 257> count{};
  for (int shift = 0; shift < 32; shift += 8) {
    count.fill(0);
    for (std::int64_t i = 0; i < n; ++i) ++count[((keys[order[i]] >> shift) & 0xff) + 1];
    for (int b = 1; b <= 256; ++b) count[b] += count[b - 1];
    // Must stay stable: equal bytes keep the order set by the lower bytes.
    for (std::int64_t i = 0; i < n; ++i) target[count[(keys[order[i]] >> shift) & 0xff]++] = order[i];
    order.swap(target);
  }
  for (std::int64_t p = 0; p < n;) {
    std::int64_t q = p;
    while (q + 1 < n && keys[order[q + 1]] == keys[order[p]]) ++q;
    // Sorted values 5, 7, 7, 9 get 0, 3, 3, 6.
    for (std::int64_t t = p; t <= q; ++t) ranks[order[t]] = p + q;
    p = q + 1;
  }
}

int sp_sign_of_rank_covariance(const std::int64_t* ra, const std::int64_t* rb, std::int64_t n, std::int64_t center) {
  __int128 total = 0;
  for (std::int64_t lo = 0; lo < n; lo += 4096) {
    __int128 part = 0;
    for (std::int64_t i = lo; i < std::min(lo + 4096, n); ++i)
      part += static_cast<__int128>(rb[i] - center) * static_cast<__int128>(ra[i] - center);
    total += part;
  }
  return total > 0 ? 1 : (total < 0 ? -1 : 0);
}

int spearman_sign_host(const float* a, const float* b, std::int64_t n) {
  std::vector<std::int64_t> ra(static_cast<std::size_t>(n)), rb(static_cast<std::size_t>(n));
  _sp_ranks_host(a, n, ra.data());
  _sp_ranks_host(b, n, rb.data());
  // Doubled ranks average n - 1, ties included, so this centre is exact.
  return sp_sign_of_rank_covariance(ra.data(), rb.data(), n, n - 1);
}

}  // namespace deruzo::x_linear
