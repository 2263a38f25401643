// The convolutional layers' GEMM against the reference order, the loss's exponential and
// logarithm against their polynomial definitions, and the two average-pooling gathers.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "gemm/host/gemm_oracle.hpp"
#include "x_cnn/host/gemm_host.hpp"
#include "x_cnn/ops.hpp"

namespace {

using deruzo::x_cnn::host::gemm_host::gemm_host_into;
namespace ops = deruzo::x_cnn::ops;

// Checks kernels by bit pattern rather than by tolerance: f and u convert between a float and its
// 32 bits, so even the sign of a zero counts. The GEMM cases run one random problem through
// gemm_host_into and through an oracle told which leaf length to use. The loss functions are swept
// against exp32_def and log32_def, which must keep their exact order of fused and plain steps,
// since another order rounds differently. The pooling test needs no reference of its own, because
// it compares two gathers element by element on the same record.
float f(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t u(float x) { return std::bit_cast<std::uint32_t>(x); }

// Leaf length for depth k, which the oracle needs to add in the same order as the kernel. Up to
// 131072 = 128 · 1024 the leaf stays at 128 or less; beyond that it grows so that at most 1024
// leaves are needed. For k = 131073 the result is 132096 / 1024 = 129.
std::int64_t leaf_of(std::int64_t k) {
  if (k <= 128) return k;
  if (k <= 131072) return 128;
  return (k + 1023) / 1024;
}

struct GemmCase {
  std::int64_t m, n, k, op;
};

class XCnnGemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(XCnnGemm, EqualsTheOracleAtItsLeaf) {
  const auto c = GetParam();
  // Seeding from k and op makes a failing case repeatable on its own.
  std::mt19937 rng(static_cast<unsigned>(c.k + c.op));
  std::normal_distribution<float> nd;
  std::vector<float> A(c.m * c.k), B(c.k * c.n);
  for (auto& v : A) v = nd(rng);
  for (auto& v : B) v = nd(rng);
  A[0] = 1e-40f;  // a subnormal operand is read as zero
  // The prefill of 7 would show up in the result if the kernel added to C instead of overwriting
  // it.
  std::vector<float> C(c.m * c.n, 7.0f);
  gemm_host_into(A.data(), B.data(), C.data(), c.op, c.m, c.n, c.k);
  const auto ref = deruzo::gemm::host::gemm_oracle_at_leaf(A, B, c.op, c.m, c.n, c.k, leaf_of(c.k));
  for (std::size_t i = 0; i < C.size(); ++i) ASSERT_EQ(u(C[i]), u(ref[i])) << i;
}

// Depths sit on both sides of the two switches in leaf_of, 128/129 and 131072/131073, and ops 0, 1
// and 2 each occur.
INSTANTIATE_TEST_SUITE_P(Leaves, XCnnGemm,
                         ::testing::Values(GemmCase{3, 5, 128, 0}, GemmCase{3, 5, 129, 1}, GemmCase{2, 3, 129, 2},
                                           GemmCase{2, 3, 131072, 0}, GemmCase{2, 2, 131073, 2},
                                           GemmCase{1, 1, 131073, 1}));

// The last three arguments are m, n, k. With m = 0 there is no output element, so C must stay
// untouched; with k = 0 the sums are empty, and each element must be overwritten with +0, which
// the bit comparison tells apart from -0.
TEST(XCnnGemm, EdgeShapes) {
  std::vector<float> A{1.0f, 2.0f}, B{3.0f, 4.0f}, C{9.0f, 9.0f, 9.0f, 9.0f};
  gemm_host_into(A.data(), B.data(), C.data(), 0, 0, 2, 1);
  EXPECT_EQ(C[0], 9.0f);
  gemm_host_into(A.data(), B.data(), C.data(), 0, 2, 2, 0);
  for (float v : C) EXPECT_EQ(u(v), 0u);
  // An op other than 1 and 2 reads as 0.
  std::vector<float> C0(4), C7(4);
  gemm_host_into(A.data(), B.data(), C0.data(), 0, 2, 2, 1);
  gemm_host_into(A.data(), B.data(), C7.data(), 7, 2, 2, 1);
  EXPECT_EQ(C0, C7);
}

// The exponential and logarithm of the loss, written out from their definitions.
float exp32_def(float x) {
  // Outside this range the definition's last step decides alone (and the integer
  // conversion below would not be defined).
  if (std::isnan(x)) return x;
  if (x > f(0x42B17217)) return INFINITY;
  if (x < f(0xC2AEAC50)) return 0.0f;
  // Adding 0.5 before the floor rounds the scaled x to the nearest integer; t is then what remains
  // of x after n multiples are taken out in two fused steps.
  float n = std::floor(std::fma(x, f(0x3FB8AA3B), 0.5f));
  float t = std::fma(n, f(0xBF318000), x);
  t = std::fma(n, f(0x395E8083), t);
  float q = f(0x39506967);
  // Horner's scheme, highest coefficient first, with one rounding per step.
  for (std::uint32_t c : {0x3AB743CEu, 0x3C088908u, 0x3D2AA9C1u, 0x3E2AAAAAu, 0x3F000000u}) q = std::fma(q, t, f(c));
  const float tt = t * t;
  q = std::fma(q, tt, t);
  float y = q + 1.0f;
  const std::int32_t k = static_cast<std::int32_t>(n);
  // The power of two is applied as two factors because one may not fit: for k = 128 a single
  // factor would have the exponent field 255, which is infinity, while h = 64 and k - h = 64 are
  // both ordinary floats.
  const std::int32_t h = k >> 1;
  y = (y * f(static_cast<std::uint32_t>((h << 23) + 0x3F800000))) *
      f(static_cast<std::uint32_t>(((k - h) << 23) + 0x3F800000));
  if (y < f(0x00800000) || x < f(0xC2AEAC50)) y = 0.0f;
  if (x > f(0x42B17217)) y = INFINITY;
  if (std::isnan(x)) y = x;
  return y;
}

// The order of the early returns matters. Subnormals become zero before the sign is tested, so
// -1e-40 gives -infinity, while a normal negative number gives NaN.
float log32_def(float s) {
  if (std::isnan(s)) return s;
  const float v = std::fabs(s) < f(0x00800000) ? 0.0f : s;
  if (v == 0.0f) return -INFINITY;
  if (v < 0.0f) return f(0x7FC00000);
  if (v == INFINITY) return INFINITY;
  // Splits v into fr · 2^e with fr in [0.5, 1) by replacing the exponent field. v is positive
  // here, so the shift yields the exponent without a sign bit.
  float fr = f((u(v) & 0x7FFFFF) | 0x3F000000);
  std::int32_t e = static_cast<std::int32_t>(u(v) >> 23) - 126;
  float w;
  if (fr >= f(0x3F3504F3)) {
    w = fr - 1.0f;
  } else {
    // Doubling a small fr and lowering e keeps w close to zero. For v = 1, fr = 0.5 and e = 1
    // become w = 0 and e = 0, so the logarithm is exactly 0.
    w = (fr + fr) - 1.0f;
    e -= 1;
  }
  const float z = w * w;
  float q = f(0x3D9021BB);
  for (std::uint32_t c : {0xBDEBD1B8u, 0x3DEF251Au, 0xBDFE5D4Fu, 0x3E11E9BFu, 0xBE2AAE50u, 0x3E4CCEACu, 0xBE7FFFFCu,
                          0x3EAAAAAAu})
    q = std::fma(q, w, f(c));
  float y = (w * z) * q;
  const float E = static_cast<float>(e);
  // E enters twice, first with the small constant and last with the large one; moving either
  // addition would change the low bits.
  y = std::fma(E, f(0xB95E8083), y);
  y = std::fma(z, -0.5f, y);
  y = y + w;
  y = std::fma(E, f(0x3F318000), y);
  return y;
}

TEST(XCnnLoss, ExpAndLogFollowTheirDefinitionsOverASweep) {
  // Every 509th bit pattern of both signs covers normals, subnormals, zeros, infinities, NaN.
  for (std::uint64_t b = 0; b <= 0xFFFFFFFFull; b += 509) {
    const float x = f(static_cast<std::uint32_t>(b));
    const float e = ops::exp32(x), ed = exp32_def(x);
    // Two NaNs agree whatever their payload; other results must match in each bit.
    ASSERT_TRUE(u(e) == u(ed) || (std::isnan(e) && std::isnan(ed))) << std::hex << b;
    const float l = ops::log32(x), ld = log32_def(x);
    ASSERT_TRUE(u(l) == u(ld) || (std::isnan(l) && std::isnan(ld))) << std::hex << b;
  }
  // The sweep's stride can step over the cut-offs, so inputs at them and just past them are tried
  // by hand.
  for (float x : {0.0f, -0.0f, 1.0f, 88.7228317f, 88.73f, -87.3365479f, -87.34f, -103.0f}) {
    EXPECT_EQ(u(ops::exp32(x)), u(exp32_def(x))) << x;
  }
}

TEST(XCnnPool, TilingAverageGatherEqualsTheGeneralOne) {
  for (int asc = 0; asc < 2; ++asc) {
    // N, C, H, W, KH, KW, SH, SW, PH, PW, DH, DW, OH, OW, inc, asc, ceil, div
    std::vector<std::int32_t> rec{2, 2, 7, 9, 2, 3, 2, 3, 0, 0, 1, 1, 3, 3, 0, asc, 0, 0};
    const std::int64_t n_in = 2 * 2 * 7 * 9;
    std::vector<float> dy(2 * 2 * 3 * 3);
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    for (auto& v : dy) v = nd(rng);
    dy[1] = 1e-39f;
    std::vector<float> a(n_in), b(n_in);
    for (std::int64_t i = 0; i < n_in; ++i) {
      ops::avgpool_bwd_at(i, dy.data(), a.data(), a.data(), a.data(), rec.data(), rec.data());
      ops::avgpool_bwd_general_at(i, dy.data(), b.data(), b.data(), b.data(), rec.data(), rec.data());
      ASSERT_EQ(u(a[i]), u(b[i])) << i;
    }
  }
}

}  // namespace
