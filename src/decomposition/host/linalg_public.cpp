#include "decomposition/host/linalg_public.hpp"

#include <bit>

#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::decomposition::host {

namespace {

std::uint32_t order_key(float x) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  if (b == 0x80000000u) b = 0;
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

}  // namespace

EighOrdered eigh_ascending(const std::vector<float>& values, const std::vector<float>& vectors, std::int64_t n,
                           bool converged, std::int64_t sweeps) {
  if (n < 0 || static_cast<std::int64_t>(values.size()) < n ||
      static_cast<std::int64_t>(vectors.size()) < n * n)
    DERUZO_ABORT("eigh_ascending: lists shorter than n");
  std::vector<std::uint32_t> key(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) key[i] = order_key(values[i]);
  EighOrdered out{std::vector<float>(static_cast<std::size_t>(n)), core::large_zeros(n * n), converged, sweeps};
  // The ranks are a permutation (ties go by index), so each position has one source; the
  // vectors are then gathered row by row, every row read and written in place.
  std::vector<std::int64_t> source(static_cast<std::size_t>(n));
  core::parallel_work(n, n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      std::int64_t h = 0;
      for (std::int64_t j = 0; j < n; ++j) h += key[j] > key[i] || (j < i && key[j] == key[i]);
      const std::int64_t p = n - 1 - h;
      out.values[p] = values[i];
      source[p] = i;
    }
  });
  core::parallel_work(n, n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t r = b; r < e; ++r) {
      const float* from = vectors.data() + r * n;
      float* to = out.vectors.data() + r * n;
      for (std::int64_t p = 0; p < n; ++p) to[p] = from[source[p]];
    }
  });
  return out;
}

}  // namespace deruzo::decomposition::host
