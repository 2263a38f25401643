// The IVF batch scoring against its element rules written out, in both vector widths.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/knn_host_search.hpp"
#include "test_support.hpp"
#include "x_ann/host/ivf_pq_host.hpp"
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

// The whole-table form against the step-by-step table entry, code counts below and at 16.
TEST(IvfScanPq, TablesGiveTheEntryRule) {
  for (const std::int64_t n_codes : {std::int64_t{2}, std::int64_t{16}, std::int64_t{256}}) {
    for (const std::int64_t len : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}}) {
      const std::int64_t pq_dim = 5, stride = (n_codes + 15) / 16 * 16;
      const auto qr = values(pq_dim * len, 21, false);
      auto books = values(pq_dim * n_codes * len, 22, false);
      for (std::size_t i = 0; i < books.size(); i += 7) books[i] = qr.empty() ? 0.0f : qr[i % qr.size()] * 0x1p-126f;
      std::vector<float> bt(static_cast<std::size_t>(pq_dim * len * stride), 0.0f);
      for (std::int64_t s = 0; s < pq_dim; ++s)
        for (std::int64_t c = 0; c < n_codes; ++c)
          for (std::int64_t j = 0; j < len; ++j) bt[(s * len + j) * stride + c] = fl(books[(s * n_codes + c) * len + j]);
      test_support::for_each_vector_width([&](const char* width) {
        std::vector<float> tab(static_cast<std::size_t>(pq_dim * stride), 7.0f);
        xh::pq_tables(qr.data(), bt.data(), 0, pq_dim, len, stride, tab.data());
        for (std::int64_t s = 0; s < pq_dim; ++s) {
          for (std::int64_t c = 0; c < n_codes; ++c) {
            float v = 0.0f;
            for (std::int64_t j = 0; j < len; ++j) {
              const float t = fl(qr[s * len + j] - fl(books[(s * n_codes + c) * len + j]));
              v = fl(std::fma(t, t, v));
            }
            EXPECT_EQ(bits(tab[s * stride + c]), bits(v)) << width << " codes " << n_codes << " len " << len;
          }
        }
      });
    }
  }
}

// Tables without the flushes on residuals and codebooks that pass the flush-free check:
// the flushing tables' bits under every rounding and flush mode the caller may run, on
// values at the check's edge (whose differences are 0 or near 2^-63, their squares near
// 2^-126), zeros of both signs, infinities and NaN.
TEST(IvfScanPq, PlainTablesGiveTheFlushingTables) {
  std::mt19937 g(41);
  auto admitted = [&](std::int64_t n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (float& x : v) {
      const float sign = (g() & 1) ? -1.0f : 1.0f;
      const unsigned r = g() % 16;
      if (r < 10) {
        x = std::ldexp(1.0f + static_cast<float>(g() % 4) * 0x1p-23f, -40);
      } else if (r < 12) {
        x = sign * 0.0f;
      } else if (r == 12) {
        x = g() % 2 == 0 ? sign * std::numeric_limits<float>::infinity() : std::nanf("");
      } else {
        x = sign * std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(g), static_cast<int>(g() % 30) - 40);
      }
    }
    return v;
  };
  const std::int64_t pq_dim = 6, len = 3, stride = 32;
  const std::vector<float> qr = admitted(pq_dim * len), bt = admitted(pq_dim * len * stride);
  ASSERT_TRUE(deruzo::core::host_tile_flush_free(qr) && deruzo::core::host_tile_flush_free(bt));
  const unsigned saved = _mm_getcsr();
  for (const unsigned mode : {0x1f80u, 0x9fc0u, 0x7f80u, 0x5f80u, 0x3f80u}) {
    test_support::for_each_vector_width([&](const char* width) {
      std::vector<float> want(static_cast<std::size_t>(pq_dim * stride)), got(want.size());
      _mm_setcsr(mode);
      xh::pq_tables(qr.data(), bt.data(), 0, pq_dim, len, stride, want.data(), false);
      xh::pq_tables(qr.data(), bt.data(), 0, pq_dim, len, stride, got.data(), true);
      _mm_setcsr(saved);
      for (std::size_t e = 0; e < want.size(); ++e)
        ASSERT_EQ(bits(got[e]), bits(want[e])) << width << " mode " << std::hex << mode << std::dec << " entry " << e;
    });
  }
}

// The packed scan with its pre-check against the k-th slot, against offering every admitted
// position in list order: ties on the k-th distance, NaN and signed zeros, partial, full and
// empty blocks, rows that start empty or full, and blocks left part way (more sub-spaces
// than one look at the partial sums covers); every table width the codes can have, each
// code used, and lists of more blocks than the scan takes first sums of at once.
TEST(IvfScanPq, PackedScanOffersAsEveryCandidate) {
  struct Case {
    std::int64_t stride, size;
  };
  for (const Case c : {Case{16, 75}, Case{32, 30}, Case{64, 1100}, Case{128, 200}, Case{256, 75}, Case{256, 1500}}) {
    const std::int64_t pq_dim = 20, stride = c.stride, size = c.size;
    std::mt19937 g(5);
    std::vector<float> tab(static_cast<std::size_t>(pq_dim * stride));
    for (auto& v : tab) v = g() % 6 == 0 ? static_cast<float>(g() % 4) * 0.5f : 0.0f;
    tab[1] = -0.0f;
    tab[stride + 2] = std::nanf("");
    const std::int64_t blocks = (size + 15) / 16;
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(blocks * 16 * pq_dim), 0);
    std::vector<std::uint16_t> admit(static_cast<std::size_t>(blocks), 0);
    std::vector<std::int32_t> ids(static_cast<std::size_t>(size));
    for (std::int64_t p = 0; p < size; ++p) {
      for (std::int64_t s = 0; s < pq_dim; ++s) {
        codes[(p / 16) * 16 * pq_dim + s * 16 + p % 16] = static_cast<std::uint8_t>(g() % stride);
      }
      ids[p] = static_cast<std::int32_t>((p * 37) % 101);
      // Block 2 empty, block 1 wholly admitted (its NaN sums meet the all-lanes look).
      if (p / 16 != 2 && (g() % 5 != 0 || p / 16 == 1))
        admit[p / 16] = static_cast<std::uint16_t>(admit[p / 16] | (1u << (p % 16)));
    }
    for (const std::int64_t k : {std::int64_t{1}, std::int64_t{4}, std::int64_t{20}, std::int64_t{80}}) {
      for (const bool prefilled : {false, true}) {
        std::vector<float> want_d(static_cast<std::size_t>(k), std::numeric_limits<float>::infinity());
        std::vector<std::int32_t> want_i(static_cast<std::size_t>(k), -1);
        if (prefilled)
          for (std::int64_t j = 0; j < k; ++j) xh::host_topk_insert(want_d.data(), want_i.data(), k, 1.0f, 200 + j);
        const std::vector<float> start_d = want_d;
        const std::vector<std::int32_t> start_i = want_i;
        std::int64_t want_count = 0;
        for (std::int64_t p = 0; p < size; ++p) {
          if (((admit[p / 16] >> (p % 16)) & 1u) == 0) continue;
          float acc = 0.0f;
          for (std::int64_t s = 0; s < pq_dim; ++s)
            acc = fl(acc + tab[s * stride + codes[(p / 16) * 16 * pq_dim + s * 16 + p % 16]]);
          xh::host_topk_insert(want_d.data(), want_i.data(), k, acc, ids[p]);
          ++want_count;
        }
        // The looks in sub-space order, and in another.
        std::vector<std::int32_t> order(static_cast<std::size_t>(pq_dim));
        for (std::int64_t s = 0; s < pq_dim; ++s) order[s] = static_cast<std::int32_t>((7 * s + 3) % pq_dim);
        test_support::for_each_vector_width([&](const char* width) {
          for (const std::int32_t* looks : {static_cast<const std::int32_t*>(nullptr), std::as_const(order).data()}) {
            std::vector<float> d = start_d;
            std::vector<std::int32_t> i = start_i;
            std::int64_t count = 0;
            xh::PqTable table{nullptr, nullptr, pq_dim, 0, stride, tab.data(), pq_dim, false, looks};
            xh::pq_scan_packed(codes.data(), admit.data(), size, table, ids.data(), d.data(), i.data(), k, count);
            const char* how = looks != nullptr ? " ordered looks" : "";
            EXPECT_EQ(count, want_count) << width << how;
            for (std::int64_t j = 0; j < k; ++j) {
              EXPECT_EQ(bits(d[j]), bits(want_d[j])) << width << how << " stride " << stride << " size " << size
                                                      << " k " << k << " slot " << j;
              EXPECT_EQ(i[j], want_i[j]) << width << how << " stride " << stride << " size " << size << " k " << k
                                         << " slot " << j;
            }
          }
        });
      }
    }
  }
}

// Looks in another order than the sub-spaces' sum the same entries with other roundings: a
// row whose sum in sub-space order ties the k-th on a smaller id, and whose partial sum in
// the looks' order passes the k-th, still enters, under every rounding the caller may run.
// In sub-space order 1 + 2^-24 + 2^-24 rounds to 1 (to nearest and down), while the looks'
// order takes the two halves first: 1 + 2^-23.
TEST(IvfScanPq, OrderedLooksKeepATieThatRoundingHides) {
  const std::int64_t pq_dim = 20, stride = 16, size = 16, k = 2;
  std::vector<float> tab(static_cast<std::size_t>(pq_dim * stride), 0.0f);
  tab[0 * stride + 1] = 1.0f;
  tab[1 * stride + 1] = 0x1p-24f;
  tab[2 * stride + 1] = 0x1p-24f;
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(16 * pq_dim), 0);
  for (std::int64_t s = 0; s < 3; ++s) codes[s * 16] = 1;  // lane 0 only; the others sum to 0
  const std::vector<std::uint16_t> admit = {0x0001};
  std::vector<std::int32_t> ids(16, 3);
  std::vector<std::int32_t> order(static_cast<std::size_t>(pq_dim));
  for (std::int64_t s = 0; s < pq_dim; ++s) order[s] = static_cast<std::int32_t>(s);
  std::swap(order[0], order[2]);  // 2, 1, 0, 3, ...: the halves, then the one
  const unsigned saved = _mm_getcsr();
  for (const unsigned mode : {0x1f80u, 0x9fc0u, 0x7f80u, 0x5f80u, 0x3f80u}) {
    _mm_setcsr(mode);
    float want = 0.0f;
    for (std::int64_t s = 0; s < pq_dim; ++s) want = want + tab[s * stride + codes[s * 16]];
    _mm_setcsr(saved);
    test_support::for_each_vector_width([&](const char* width) {
      // The row's k-th is `want` on a larger id.
      std::vector<float> d = {0.5f, want};
      std::vector<std::int32_t> i = {9, 7};
      std::int64_t count = 0;
      xh::PqTable table{nullptr, nullptr, pq_dim, 0, stride, tab.data(), pq_dim, false, order.data()};
      _mm_setcsr(mode);
      xh::pq_scan_packed(codes.data(), admit.data(), size, table, ids.data(), d.data(), i.data(), k, count);
      _mm_setcsr(saved);
      EXPECT_EQ(count, 1) << width;
      EXPECT_EQ(i, (std::vector<std::int32_t>{9, 3})) << width << " mode " << std::hex << mode;
      EXPECT_EQ(bits(d[1]), bits(want)) << width << " mode " << std::hex << mode;
    });
  }
}

// A sum that reaches the k-th distance part way and gains nothing after still enters on
// the smaller id; the block's other lanes pass the k-th at the first look.
TEST(IvfScanPq, PackedScanKeepsATieWithTheKth) {
  const std::int64_t pq_dim = 24, stride = 16, size = 16, k = 3;
  std::vector<float> tab(static_cast<std::size_t>(pq_dim * stride), 0.0f);
  tab[0] = 1.0f;
  tab[1] = 4.0f;
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(16 * pq_dim), 0);
  for (int i = 1; i < 16; ++i) codes[i] = 1;
  const std::vector<std::uint16_t> admit = {0xFFFF};
  std::vector<std::int32_t> ids(16);
  for (int i = 0; i < 16; ++i) ids[i] = 5 + i;
  test_support::for_each_vector_width([&](const char* width) {
    std::vector<float> d = {0.5f, 1.0f, 1.0f};
    std::vector<std::int32_t> i = {9, 7, 30};
    std::int64_t count = 0;
    xh::PqTable table{nullptr, nullptr, pq_dim, 0, stride, tab.data(), pq_dim};
    xh::pq_scan_packed(codes.data(), admit.data(), size, table, ids.data(), d.data(), i.data(), k, count);
    EXPECT_EQ(count, 16) << width;
    EXPECT_EQ(i, (std::vector<std::int32_t>{9, 5, 7})) << width;
    EXPECT_EQ(d, (std::vector<float>{0.5f, 1.0f, 1.0f})) << width;
  });
}

// A table the scan writes as its blocks reach each group of sub-spaces gives the results of
// the whole table; a row whose k-th every block passes at the first look leaves the last
// group unwritten, and a row that starts empty writes every sub-space.
TEST(IvfScanPq, PackedScanWritesTheTableItReaches) {
  const std::int64_t pq_dim = 20, len = 2, stride = 16, size = 50, k = 4;
  const auto qr = values(pq_dim * len, 31, false);
  std::vector<float> bt = values(pq_dim * len * stride, 32, false);
  for (auto& v : bt) v = fl(v + 3.0f);  // every entry well above zero
  std::vector<float> full(static_cast<std::size_t>(pq_dim * stride));
  xh::pq_tables(qr.data(), bt.data(), 0, pq_dim, len, stride, full.data());
  const std::int64_t blocks = (size + 15) / 16;
  std::mt19937 g(9);
  std::vector<std::uint8_t> codes(static_cast<std::size_t>(blocks * 16 * pq_dim));
  for (auto& c : codes) c = static_cast<std::uint8_t>(g() % 16);
  const std::vector<std::uint16_t> admit = {0xFFFF, 0x7FF7, 0xFFFF, 0x0003};
  std::vector<std::int32_t> ids(static_cast<std::size_t>(size));
  for (std::int64_t p = 0; p < size; ++p) ids[p] = static_cast<std::int32_t>((p * 13) % 61);
  struct Start {
    float kth;   // every slot's distance; NaN: the row starts empty
    std::int64_t ready;
  };
  for (const Start st : {Start{std::nanf(""), pq_dim}, Start{0.5f, 16}}) {
    std::vector<float> d0(static_cast<std::size_t>(k), std::numeric_limits<float>::infinity());
    std::vector<std::int32_t> i0(static_cast<std::size_t>(k), -1);
    if (!std::isnan(st.kth))
      for (std::int64_t j = 0; j < k; ++j) xh::host_topk_insert(d0.data(), i0.data(), k, st.kth, 100 + j);
    test_support::for_each_vector_width([&](const char* width) {
      std::vector<float> want_d = d0, d = d0;
      std::vector<std::int32_t> want_i = i0, i = i0;
      std::int64_t want_count = 0, count = 0;
      xh::PqTable whole{nullptr, nullptr, pq_dim, len, stride, full.data(), pq_dim};
      xh::pq_scan_packed(codes.data(), admit.data(), size, whole, ids.data(), want_d.data(), want_i.data(), k,
                         want_count);
      std::vector<float> tab(full.size(), 0.0f);  // unwritten entries would let every row in
      xh::PqTable lazy{qr.data(), bt.data(), pq_dim, len, stride, tab.data(), 0};
      xh::pq_scan_packed(codes.data(), admit.data(), size, lazy, ids.data(), d.data(), i.data(), k, count);
      EXPECT_EQ(lazy.ready, st.ready) << width;
      EXPECT_EQ(count, want_count) << width;
      EXPECT_EQ(i, want_i) << width;
      for (std::int64_t j = 0; j < k; ++j) EXPECT_EQ(bits(d[j]), bits(want_d[j])) << width << " slot " << j;
      for (std::int64_t e = 0; e < pq_dim * stride; ++e)
        EXPECT_EQ(bits(tab[e]), e < st.ready * stride ? bits(full[e]) : bits(0.0f)) << width << " entry " << e;
    });
  }
}

}  // namespace
