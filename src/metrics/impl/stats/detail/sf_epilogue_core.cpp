/*
 * Sums entropy and mutual-information terms with software binary64 operations on bit patterns.
 * Both part builders cut their input into runs of 64 entries and return one partial per run, which
 * sf_fold_list can then reduce to a single value. Run limits come from the index alone, so a
 * skipped zero term does not move later terms into another run.
 */
#include "metrics/impl/stats/detail/sf_epilogue_core.hpp"

#include <algorithm>

#include "checks/soft_f64.hpp"

namespace deruzo::metrics::impl::stats::detail {

using namespace deruzo::checks::soft_f64;

namespace {
constexpr std::size_t kBlock = 64;
constexpr std::uint64_t kPlusZero = 0;
constexpr std::uint64_t kSignBit = 0x8000000000000000ull;
}  // namespace

std::vector<std::uint64_t> entropy_sf_parts(std::span<const std::int32_t> counts, std::int64_t n) {
  std::vector<std::uint64_t> parts;
  if (counts.empty()) return parts;
  const std::uint64_t big_n = sf64_from_int(n);
  for (std::size_t b = 0; b < counts.size(); b += kBlock) {
    std::uint64_t s = kPlusZero;
    for (std::size_t i = b; i < std::min(counts.size(), b + kBlock); ++i) {
      const std::int32_t c = counts[i];
      if (c == 0) continue;  // the +0 term leaves s unchanged (s is never -0)
      const std::uint64_t p = sf64_div(sf64_from_int(c), big_n);
      // Masking the sign bit catches both zeros, so sf64_log is not called on a zero ratio.
      if ((p & ~kSignBit) == 0) continue;
      // Flipping the sign bit negates p without rounding; c = 1 and n = 4 add -0.25 * ln 0.25,
      // about 0.3466.
      s = sf64_add(s, sf64_mul(p ^ kSignBit, sf64_log(p)));
    }
    parts.push_back(s);
  }
  return parts;
}

std::vector<std::uint64_t> mi_sf_parts(std::span<const std::int32_t> table, std::span<const std::int64_t> row_sums,
                                       std::span<const std::int64_t> col_sums, std::int64_t k, std::int64_t n) {
  std::vector<std::uint64_t> parts;
  const std::int64_t cells = k * k;
  if (cells < 1) return parts;
  const std::uint64_t big_n = sf64_from_int(n);
  for (std::int64_t b = 0; b < cells; b += static_cast<std::int64_t>(kBlock)) {
    std::uint64_t s = kPlusZero;
    for (std::int64_t i = b; i < std::min<std::int64_t>(cells, b + kBlock); ++i) {
      // Row and column of a flat cell: with k = 3, i = 7 gives r = 2 and c = 1.
      const std::int64_t r = i / k;
      const std::int64_t c = i - r * k;
      const std::int64_t x = table[i];
      const std::int64_t y = row_sums[r] * col_sums[c];
      if (x == 0 || y == 0) continue;
      const std::uint64_t big_x = sf64_from_int(x);
      const std::uint64_t diff = sf64_sub(sf64_log(sf64_mul(big_n, big_x)), sf64_log(sf64_from_int(y)));
      s = sf64_add(s, sf64_mul(big_x, diff));
    }
    parts.push_back(s);
  }
  return parts;
}

std::uint64_t sf_fold_list(std::vector<std::uint64_t> partials) {
  if (partials.empty()) return kPlusZero;
  // Runs at least once, so a lone partial is also added to +0; 130 partials become 3, then 1.
  do {
    std::vector<std::uint64_t> next;
    for (std::size_t g = 0; g < partials.size(); g += kBlock) {
      std::uint64_t s = kPlusZero;
      for (std::size_t i = g; i < std::min(partials.size(), g + kBlock); ++i) s = sf64_add(s, partials[i]);
      next.push_back(s);
    }
    partials = std::move(next);
  } while (partials.size() >= 2);
  return partials[0];
}

}  // namespace deruzo::metrics::impl::stats::detail
