#pragma once
// Held rounds of the eigen-solver's tournament for the tests and drivers of its eigenvector
// walk (x_decomp/rr_kernels.hpp, HeldRounds).
#include <cstdint>
#include <vector>

#include "x_decomp/rr.hpp"

namespace jacobi_test {

// The tables of held rounds rounds[0], rounds[1], ... of the tournament over the n indices
// (m = n, or n + 1 with the phantom index n): slot k of held round j at j·half + k, q = -1
// for the phantom pair, and (c, s) = draw() for each slot in turn.
struct HeldTables {
  std::int64_t half = 0;
  std::vector<std::int32_t> p, q;
  std::vector<float> c, s;
};

template <class Draw>
HeldTables held_tables(std::int64_t n, const std::vector<std::int64_t>& rounds, Draw&& draw) {
  const std::int64_t m = n % 2 ? n + 1 : n, half = m / 2;
  const auto size = static_cast<std::size_t>(static_cast<std::int64_t>(rounds.size()) * half);
  HeldTables t{half, std::vector<std::int32_t>(size), std::vector<std::int32_t>(size), std::vector<float>(size),
               std::vector<float>(size)};
  for (std::size_t j = 0; j < rounds.size(); ++j)
    for (std::int64_t k = 0; k < half; ++k) {
      const auto [p, q] = deruzo::x_decomp::rr_pair(rounds[j], k, m);
      const auto o = static_cast<std::size_t>(static_cast<std::int64_t>(j) * half + k);
      t.p[o] = static_cast<std::int32_t>(p);
      t.q[o] = q < n ? static_cast<std::int32_t>(q) : -1;
      const auto [c, s] = draw();
      t.c[o] = c;
      t.s[o] = s;
    }
  return t;
}

// Rounds first, first + 1, ... (count of them) of the tournament over m indices, past its
// last round (m - 2) on from round 0.
inline std::vector<std::int64_t> consecutive_rounds(std::int64_t first, std::int64_t count, std::int64_t m) {
  std::vector<std::int64_t> r(static_cast<std::size_t>(count));
  for (std::int64_t j = 0; j < count; ++j) r[static_cast<std::size_t>(j)] = (first + j) % (m - 1);
  return r;
}

}  // namespace jacobi_test
