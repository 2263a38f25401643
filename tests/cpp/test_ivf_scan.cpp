// The IVF batch scoring against its element rules written out, in both vector widths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.hpp"
#include "x_ann/host/ivf_scan.hpp"

namespace {

using test_support::bits;
using test_support::fl;
namespace xh = deruzo::x_ann::host;

struct ScanCase {
  int nb;
  std::int64_t dim;   // pq_dim, dim, or d_pad
  bool tiny;          // values near the subnormal range, so the flushes decide bits
};

// Rows picked out of order and repeated, as a list's rows are.
std::vector<std::int32_t> picked_rows(int nb, std::int32_t n_rows, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<std::int32_t> r(static_cast<std::size_t>(nb));
  for (auto& v : r) v = static_cast<std::int32_t>(g() % static_cast<std::uint32_t>(n_rows));
  return r;
}

std::vector<float> values(std::int64_t n, std::uint32_t seed, bool tiny) {
  auto v = test_support::random_values(n, seed);
  if (tiny)
    for (auto& x : v) x *= 0x1p-120f;
  return v;
}

class IvfScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(IvfScan, EveryWidthGivesTheElementRule) {
  const ScanCase c = GetParam();
  constexpr std::int32_t kRows = 40;
  const auto rows = picked_rows(c.nb, kRows, 3 + c.nb);
  std::mt19937 g(11);
  // PQ: codes in [0, n_codes), one table row per subspace.
  const std::int64_t n_codes = 16;
  std::vector<std::int32_t> pq_codes(static_cast<std::size_t>(kRows * c.dim));
  for (auto& v : pq_codes) v = static_cast<std::int32_t>(g() % n_codes);
  const auto lut = values(c.dim * n_codes, 5, c.tiny);
  // SQ: 8-bit codes, decode vp + c·dp.
  std::vector<std::int32_t> sq_codes(static_cast<std::size_t>(kRows * c.dim));
  for (auto& v : sq_codes) v = static_cast<std::int32_t>(g() % 256);
  const auto qr = values(c.dim, 6, c.tiny);
  const auto vp = values(c.dim, 7, c.tiny);
  auto dp = values(c.dim, 8, c.tiny);
  for (auto& x : dp) x /= 256.0f;
  // RaBitQ: 32-bit words covering d_pad bits.
  const std::int64_t words = (c.dim + 31) / 32;
  std::vector<std::int32_t> rb_codes(static_cast<std::size_t>(kRows * words));
  for (auto& v : rb_codes) v = static_cast<std::int32_t>(g());

  std::vector<float> want_pq(c.nb), want_sq(c.nb), want_rb(c.nb);
  for (int i = 0; i < c.nb; ++i) {
    const std::int64_t r = rows[i];
    float a = 0.0f, s = 0.0f, q = 0.0f;
    for (std::int64_t j = 0; j < c.dim; ++j) {
      a = fl(a + lut[j * n_codes + pq_codes[r * c.dim + j]]);
      const float dec = fl(std::fma(static_cast<float>(sq_codes[r * c.dim + j]), dp[j], vp[j]));
      const float t = fl(qr[j] - dec);
      s = fl(std::fma(t, t, s));
      const bool set = (static_cast<std::uint32_t>(rb_codes[r * words + j / 32]) >> (j % 32)) & 1u;
      q = fl(q + (set ? qr[j] : -qr[j]));
    }
    want_pq[i] = a;
    want_sq[i] = s;
    want_rb[i] = q;
  }
  test_support::for_each_vector_width([&](const char* width) {
    std::vector<float> pq(c.nb, 7.0f), sq(c.nb, 7.0f), rb(c.nb, 7.0f);
    xh::pq_score_batch(rows.data(), c.nb, pq_codes.data(), c.dim, lut.data(), n_codes, pq.data());
    xh::sq_score_batch(rows.data(), c.nb, sq_codes.data(), c.dim, qr.data(), vp.data(), dp.data(), sq.data());
    xh::rabitq_score_batch(rows.data(), c.nb, rb_codes.data(), words, c.dim, qr.data(), rb.data());
    for (int i = 0; i < c.nb; ++i) {
      EXPECT_EQ(bits(pq[i]), bits(want_pq[i])) << width << " pq row " << i;
      EXPECT_EQ(bits(sq[i]), bits(want_sq[i])) << width << " sq row " << i;
      EXPECT_EQ(bits(rb[i]), bits(want_rb[i])) << width << " rabitq row " << i;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Batches, IvfScan,
                         ::testing::Values(ScanCase{1, 1, false}, ScanCase{7, 5, false}, ScanCase{8, 33, false},
                                           ScanCase{9, 64, true}, ScanCase{16, 70, true}, ScanCase{13, 100, false}));

}  // namespace
