/*
 * Sorts eigenvalues ascending and reorders the matching eigenvector columns. Each float becomes an
 * unsigned key, and a value's position follows from counting the keys that must come after it, at
 * n comparisons per value. The resulting source list then drives the column gather, so values and
 * vectors share one permutation.
 */
#include "decomposition/host/linalg_public.hpp"

#include <bit>
#include <utility>

#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::decomposition::host {

namespace {

std::uint32_t order_key(float x) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  if (b == 0x80000000u) b = 0;
  // Negatives are inverted, so larger magnitudes get smaller keys, and the rest move to the upper
  // half: -1.0f gives 0x407FFFFF, 1.0f gives 0xBF800000.
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

}  // namespace

AscendingOrder ascending_order(const std::vector<float>& values, std::int64_t n) {
  if (n < 0 || static_cast<std::int64_t>(values.size()) < n) DERUZO_ABORT("ascending_order: list shorter than n");
  std::vector<std::uint32_t> key(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) key[i] = order_key(values[i]);
  AscendingOrder out{std::vector<float>(static_cast<std::size_t>(n)),
                     std::vector<std::int64_t>(static_cast<std::size_t>(n))};
  // The ranks are a permutation (ties go by index), so each position has one source.
  core::parallel_work(n, n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      std::int64_t h = 0;
      // h counts the values placed after i. For {2, 1, 2} the counts are 0, 2, 1, so source
      // becomes {1, 2, 0}.
      for (std::int64_t j = 0; j < n; ++j) h += key[j] > key[i] || (j < i && key[j] == key[i]);
      const std::int64_t p = n - 1 - h;
      out.values[p] = values[i];
      out.source[p] = i;
    }
  });
  return out;
}

// The destination must not overlap the input, since a row's later positions may read columns
// already overwritten.
void gather_columns(const float* vectors, const std::vector<std::int64_t>& source, std::int64_t n, float* to) {
  // Row by row, every row read and written in place.
  core::parallel_work(n, n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) {
      const float* from = vectors + r * n;
      float* row = to + r * n;
      for (std::int64_t p = 0; p < n; ++p) row[p] = from[source[p]];
    }
  });
}

EighOrdered eigh_ascending(const std::vector<float>& values, const std::vector<float>& vectors, std::int64_t n,
                           bool converged, std::int64_t sweeps) {
  if (n < 0 || static_cast<std::int64_t>(values.size()) < n ||
      static_cast<std::int64_t>(vectors.size()) < n * n)
    DERUZO_ABORT("eigh_ascending: lists shorter than n");
  AscendingOrder order = ascending_order(values, n);
  // Only the values are moved out; order.source is still needed for the gather below.
  EighOrdered out{std::move(order.values), core::large_zeros(n * n), converged, sweeps};
  gather_columns(vectors.data(), order.source, n, out.vectors.data());
  return out;
}

}  // namespace deruzo::decomposition::host
