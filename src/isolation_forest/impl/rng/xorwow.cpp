/*
 * Seeds the XORWOW generator and jumps it ahead. One step is linear over the register's 160 bits,
 * so it can be written as a bit matrix, and repeated squaring gives matrices for huge jumps.
 */
#include "isolation_forest/impl/rng/xorwow.hpp"

#include <bit>
#include <cmath>

namespace deruzo::isolation_forest::impl::rng {
namespace {

// x·A for a register x.
std::array<std::uint32_t, 5> apply(const std::array<std::uint32_t, 5>& x, const std::uint32_t* A) {
  std::array<std::uint32_t, 5> out{};
  for (int w = 0; w < 5; ++w) {
    // XORs together the rows of A selected by the set bits of x; bits &= bits - 1 clears the
    // lowest one.
    for (std::uint32_t bits = x[w]; bits != 0; bits &= bits - 1) {
      const std::uint32_t* row = A + 5 * (32 * w + std::countr_zero(bits));
      for (int q = 0; q < 5; ++q) out[q] ^= row[q];
    }
  }
  return out;
}

}  // namespace

curandStateXORWOW xorwow_seed(std::uint64_t seed) {
  const std::uint64_t w = seed ^ 0xf7dcefddaad26b49ull;
  const std::uint32_t s0 = static_cast<std::uint32_t>(w), s1 = static_cast<std::uint32_t>(w >> 32);
  const std::uint32_t t0 = 1099087573u * s0, t1 = 2591861531u * s1;
  curandStateXORWOW s;
  s.v = {123456789u + t0, 362436069u ^ t0, 521288629u + t1, 88675123u ^ t1, 5783321u + t0};
  s.d = 6615241u + t1 + t0;
  return s;
}

float xorwow_uniform(curandStateXORWOW& s) {
  // The half-step offset keeps the result above 0: a zero word gives 2^-33.
  return std::fma(static_cast<float>(xorwow_next(s)), 0x1p-32f, 0x1p-33f);
}

void xorwow_skip_sequences(curandStateXORWOW& s, std::int64_t t, const XorwowTables& tables) {
  // Reads t in base 4, applying table k once per unit of digit k: t = 6 uses table 0 twice and
  // table 1 once.
  for (int k = 0; t > 0 && k < 32; ++k, t /= 4) {
    for (std::int64_t r = 0; r < t % 4; ++r) s.v = apply(s.v, tables.matrices.data() + 800 * k);
  }
}

JumpMatrix _matmat(const JumpMatrix& A, const JumpMatrix& B) {
  JumpMatrix C(800, 0);
  for (int r = 0; r < 160; ++r) {
    const std::array<std::uint32_t, 5> row{A[5 * r], A[5 * r + 1], A[5 * r + 2], A[5 * r + 3], A[5 * r + 4]};
    const std::array<std::uint32_t, 5> out = apply(row, B.data());
    for (int q = 0; q < 5; ++q) C[5 * r + q] = out[q];
  }
  return C;
}

JumpMatrix xorwow_step_matrix() {
  JumpMatrix M(800, 0);
  for (int r = 0; r < 160; ++r) {
    curandStateXORWOW s;
    // Stepping a register with one bit set yields that bit's matrix row.
    s.v[r / 32] = 1u << (r % 32);
    xorwow_next(s);
    for (int q = 0; q < 5; ++q) M[5 * r + q] = s.v[q];
  }
  return M;
}

const XorwowTables& build_xorwow_tables() {
  static const XorwowTables tables = [] {
    XorwowTables t;
    JumpMatrix A = xorwow_step_matrix();
    // 67 squarings turn one step into 2^67 steps; two more per table multiply the jump by 4.
    for (int i = 0; i < 67; ++i) A = _matmat(A, A);
    for (int k = 0; k < 32; ++k) {
      t.matrices.insert(t.matrices.end(), A.begin(), A.end());
      A = _matmat(A, A);
      A = _matmat(A, A);
    }
    return t;
  }();
  return tables;
}

}  // namespace deruzo::isolation_forest::impl::rng
