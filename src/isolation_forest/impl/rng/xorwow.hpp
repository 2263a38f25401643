#pragma once
// The XORWOW generator (Marsaglia's xorshift with a Weyl counter, with the seeding, output
// and uniform conversion of the cuRAND definition) and its skip-ahead by whole
// subsequences of 2^67 outputs through jump matrices over GF(2).
#include <array>
#include <cstdint>
#include <vector>

namespace deruzo::isolation_forest::impl::rng {

struct curandStateXORWOW {
  std::uint32_t d = 0;
  std::array<std::uint32_t, 5> v{};
};

// 160 × 160 matrices over GF(2), each 160 rows of five words (row r: the image of the
// register whose only set bit is r = 32 w + b, bit b of v[w]).
using JumpMatrix = std::vector<std::uint32_t>;  // 800 words

struct XorwowTables {
  std::vector<std::uint32_t> matrices;  // 32 matrices back to back; matrix k jumps 4^k subsequences
};

// The state of subsequence 0, offset 0 for `seed`.
curandStateXORWOW xorwow_seed(std::uint64_t seed);

// One output; advances the state.
inline std::uint32_t xorwow_next(curandStateXORWOW& s) {
  const std::uint32_t t = s.v[0] ^ (s.v[0] >> 2);
  const std::uint32_t fresh = (s.v[4] ^ (s.v[4] << 4)) ^ (t ^ (t << 1));
  s.v = {s.v[1], s.v[2], s.v[3], s.v[4], fresh};
  s.d += 362437u;
  return fresh + s.d;
}

// Two outputs, the first in the upper half.
inline std::uint64_t xorwow_draw64(curandStateXORWOW& s) {
  const std::uint64_t a = xorwow_next(s);
  return (a << 32) | xorwow_next(s);
}

// One output mapped into [2^-33, 1]: fma(float32(x), 2^-32, 2^-33).
float xorwow_uniform(curandStateXORWOW& s);

// The register moved forward by t subsequences (d unchanged).
void xorwow_skip_sequences(curandStateXORWOW& s, std::int64_t t, const XorwowTables& tables);

// C = A·B: applying C is applying A, then B.
JumpMatrix _matmat(const JumpMatrix& A, const JumpMatrix& B);

// The one-step matrix of the register.
JumpMatrix xorwow_step_matrix();

// Matrix k = M^(2^67 · 4^k), k = 0..31. Pure data: built once per process and shared.
const XorwowTables& build_xorwow_tables();

}  // namespace deruzo::isolation_forest::impl::rng
