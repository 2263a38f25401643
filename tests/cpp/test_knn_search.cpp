/*
 * Checks the host nearest-neighbour search from its parts up to whole searches. The vector math
 * functions are held to their scalar twins, and the packing, distance tiles and row norms to plain
 * loops written in the tests. Those loops repeat the flush calls and the order of operations,
 * since results are mostly compared by bit pattern and not by tolerance. Blocks from
 * host_pack_index feed the tile tests, and host_knn_search is then run as a whole, for its size
 * refusal and for the agreement of a short list with a full ranking.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/distance.hpp"
#include "core/knn_host_search.hpp"
#include "neighbors/impl/distance/detail/distance_ops.hpp"
#include "test_support.hpp"

namespace {

using deruzo::flush;
using namespace deruzo::core;
using deruzo::checks::numerics::portable_expf8;
using deruzo::checks::numerics::portable_logf8;
using deruzo::checks::numerics::portable_sqrtf8;

// Equality on the pattern tells -0.0 from 0.0 and lets a NaN match a NaN with the same payload,
// neither of which float == does.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(KnnSearchUnits, VectorSqrtMatchesScalarOnEveryClassOfInput) {
  std::mt19937 rng(5);
  // Fifteen fixed patterns: zeros, subnormals, the smallest normal, both sides of 2^-96, the
  // largest finite value, infinities, NaNs, 1, -1 and 4. They come first, so the loop below, which
  // drops a last group shorter than eight, drops random patterns only (seven of the 400015).
  std::vector<std::uint32_t> patterns = {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x00800000u,
                                         0x0f7fffffu, 0x0f800000u, 0x7f7fffffu, 0x7f800000u, 0xff800000u,
                                         0x7fc00001u, 0xffc00000u, 0x3f800000u, 0xbf800000u, 0x40800000u};
  for (int i = 0; i < 400000; ++i) patterns.push_back(rng());
  for (std::size_t i = 0; i + 8 <= patterns.size(); i += 8) {
    alignas(32) float in[8];
    alignas(32) float out[8];
    for (int l = 0; l < 8; ++l) in[l] = std::bit_cast<float>(patterns[i + l]);
    _mm256_store_ps(out, portable_sqrtf8(_mm256_load_ps(in)));
    for (int l = 0; l < 8; ++l) {
      ASSERT_EQ(bits(out[l]), bits(deruzo::checks::numerics::portable_sqrtf(in[l]))) << std::hex << patterns[i + l];
    }
  }
}

TEST(KnnSearchUnits, VectorLogExpPowMatchScalar) {
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> ex(-3.0f, 3.0f);
  for (int i = 0; i < 200000; ++i) {
    alignas(32) float a[8], y[8], lg[8], e[8], pw[8];
    for (int l = 0; l < 8; ++l) {
      a[l] = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      // Odd lanes take an exponent in [-3, 3). Even lanes take 2^l, so 1, 4, 16 or 64, unless the
      // base is at least 1e30 in magnitude or a NaN, for which the comparison is false and the
      // exponent is 0.5.
      y[l] = (l & 1) ? ex(rng) : std::fabs(a[l]) < 1e30f ? std::ldexp(1.0f, l) : 0.5f;
    }
    a[0] = std::fabs(a[0]);
    _mm256_store_ps(lg, portable_logf8(_mm256_load_ps(a)));
    _mm256_store_ps(e, portable_expf8(_mm256_load_ps(y)));
    _mm256_store_ps(pw, pow32x8(_mm256_load_ps(a), _mm256_load_ps(y)));
    for (int l = 0; l < 8; ++l) {
      ASSERT_EQ(bits(lg[l]), bits(deruzo::checks::numerics::portable_logf(a[l]))) << a[l];
      ASSERT_EQ(bits(e[l]), bits(deruzo::checks::numerics::portable_expf(y[l]))) << y[l];
      ASSERT_EQ(bits(pw[l]), bits(pow32(a[l], y[l]))) << a[l] << " " << y[l];
    }
  }
}

TEST(KnnSearchUnits, PowerOfKnownValues) {
  EXPECT_EQ(pow32(25.0f, 0.5f), 5.0f);
  EXPECT_EQ(pow32(3.0f, 2.0f), 9.0f);
  EXPECT_EQ(pow32(INFINITY, 0.5f), INFINITY);
  EXPECT_EQ(pow32(1e30f, 40.0f), INFINITY);
  EXPECT_EQ(pow32(1e-30f, 40.0f), 0.0f);
}

TEST(KnnSearchUnits, PackIndexOfNineRows) {
  std::vector<float> x(18);
  for (int i = 0; i < 18; ++i) x[i] = static_cast<float>(i + 1);
  x[3] = 1e-40f;  // flushed on packing
  const std::vector<float> pan = host_pack_index(x, 9, 2);
  // Nine rows need two blocks of eight, each holding 2 features by 8 lanes: 2 * 2 * 8 = 32 floats.
  // Within a block the eight values of one feature lie together, so x[3], feature 1 of row 1,
  // lands at 8 + 1 = 9.
  ASSERT_EQ(pan.size(), 32u);
  for (int r = 0; r < 8; ++r) {
    EXPECT_EQ(pan[r], flush(x[r * 2]));
    EXPECT_EQ(pan[8 + r], flush(x[r * 2 + 1]));
  }
  EXPECT_EQ(bits(pan[9]), 0u);
  // Row 8 opens the second block, at 16 for feature 0 and 24 for feature 1; the seven lanes behind
  // it have no row and must hold +0.0.
  EXPECT_EQ(pan[16], 17.0f);
  EXPECT_EQ(pan[24], 18.0f);
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(bits(pan[16 + i]), 0u);
    EXPECT_EQ(bits(pan[24 + i]), 0u);
  }
}

TEST(KnnSearchUnits, DotTileOfOneQuery) {
  std::vector<float> rows = {3, 4, 0, 1};
  const std::vector<float> block = host_pack_index(rows, 2, 2);
  std::vector<float> q = {1, 2};
  HostTile tile;
  for (auto& r : tile) r.fill(-1.0f);
  // A query count of 0 still computes one row: 1*3 + 2*4 = 11 and 1*0 + 2*1 = 2. Lanes without a
  // row and the other three tile rows must be overwritten with zero.
  _host_block_tile_kind(q, 0, 0, block, 2, 0, 0.0f, tile);
  EXPECT_EQ(tile[0][0], 11.0f);
  EXPECT_EQ(tile[0][1], 2.0f);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(bits(tile[0][i]), 0u);
  for (int t = 1; t < 4; ++t)
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bits(tile[t][i]), 0u);
}

// Every kind, every query count, against a plain per-pair loop.
TEST(KnnSearchUnits, TileKindsMatchPlainLoops) {
  std::mt19937 rng(11);
  std::normal_distribution<float> nd;
  const std::int64_t d = 19;
  std::vector<float> rows(7 * d);
  std::vector<float> q(6 * d);
  for (auto& v : rows) v = nd(rng);
  for (auto& v : q) v = nd(rng);
  rows[5] = 1e-39f;
  q[7] = NAN;
  q[8] = rows[8];
  const std::vector<float> block = host_pack_index(rows, 7, d);
  for (int kind : {0, 1, 2, 3, 4, 5, 9}) {
    for (float p : {0.0f, 1.5f, -1.0f}) {
      for (std::int64_t nq : {0, 1, 2, 3, 4, 5}) {
        HostTile tile;
        _host_block_tile_kind(q, 1, nq, block, d, kind, p, tile);
        // The tile works on one to four queries: a count of 0 is raised to 1 and a count of 5 cut
        // to 4, and the rows past that count are expected as +0.0.
        const int nc = nq < 1 ? 1 : nq > 4 ? 4 : static_cast<int>(nq);
        for (int t = 0; t < 4; ++t) {
          for (int i = 0; i < 8; ++i) {
            float acc = 0.0f;
            if (t < nc) {
              for (std::int64_t j = 0; j < d; ++j) {
                const float u = flush(q[(1 + t) * d + j]);
                // Seven rows leave lane 7 as padding, which the tile treats as a row of zeros, so
                // for the difference kinds its distance is built from u alone.
                const float v = i < 7 ? flush(rows[i * d + j]) : 0.0f;
                const float w = flush(u - v);
                switch (kind) {
                  case 0: acc = flush(std::fma(u, v, acc)); break;
                  case 1: acc = flush(std::fabs(w) + acc); break;
                  case 2: if (std::fabs(w) > acc) acc = std::fabs(w); break;
                  case 4: acc = flush(std::fma(w, w, acc)); break;
                  case 5: acc = flush(acc + flush(w * w)); break;
                  // Kinds 3 and 9 both sum powers. The zero exponent is tested first, so a zero
                  // difference then counts as 1; with a negative exponent a zero difference gives
                  // infinity.
                  default: {
                    float term;
                    if (p == 0.0f) term = 1.0f;
                    else if (w == 0.0f) term = p < 0.0f ? INFINITY : 0.0f;
                    else if (std::isnan(w)) term = w;
                    else term = pow32(std::fabs(w), p);
                    acc = flush(flush(term) + acc);
                  }
                }
              }
            }
            ASSERT_EQ(bits(tile[t][i]), bits(acc)) << "kind " << kind << " p " << p << " nq " << nq;
          }
        }
        if (kind == 3 && p == 0.0f) {
          EXPECT_EQ(tile[0][3], static_cast<float>(d));
        }
      }
    }
  }
}

TEST(KnnSearchUnits, CosineZeroNormRow) {
  using deruzo::neighbors::impl::distance::detail::cosine_zero_norm_row;
  std::vector<float> v = {1, 0, NAN, 0, -0.0f, 0.0f, 0, 0};
  // Rows are {1, 0}, {NaN, 0}, {-0, 0}, {0, 0}: the first zero row is 2, as -0.0 counts as zero
  // and NaN does not. The first two rows alone hold none, giving -1, and rows of width 0 have zero
  // norm, so row 0 is reported.
  EXPECT_EQ(cosine_zero_norm_row(v, 4, 2), 2);
  EXPECT_EQ(cosine_zero_norm_row(v, 2, 2), -1);
  EXPECT_EQ(cosine_zero_norm_row(v, 0, 2), -1);
  EXPECT_EQ(cosine_zero_norm_row(v, 3, 0), 0);
}

TEST(KnnSearchUnits, RowNormsFoldTheLanes) {
  // 300 features: lanes 0..43 take three values, the others two; compare with the plain fold.
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  std::vector<float> rows(2 * 300);
  for (auto& v : rows) v = nd(rng) * 1e3f;
  rows[7] = 1e-40f;
  const std::vector<float> norms = host_row_norms(rows, 2, 300);
  const std::vector<float> roots = host_row_norms(rows, 2, 300, true);
  for (int r = 0; r < 2; ++r) {
    float lane[128] = {};
    for (int j = 0; j < 300; ++j) {
      const float v = flush(rows[r * 300 + j]);
      lane[j % 128] = flush(std::fma(v, v, lane[j % 128]));
    }
    // Seven halvings, 64 down to 1, add the upper half onto the lower: lane 0 first takes lane 64,
    // then lane 32, and so on. Float addition depends on its order, so a plain left-to-right sum
    // could differ in the last bits.
    for (int s = 64; s >= 1; s /= 2)
      for (int i = 0; i < s; ++i) lane[i] = lane[i] + lane[i + s];
    EXPECT_EQ(bits(norms[r]), bits(flush(lane[0])));
    EXPECT_EQ(bits(roots[r]), bits(flush(deruzo::checks::numerics::portable_sqrtf(flush(lane[0])))));
  }
  EXPECT_TRUE(host_row_norms(rows, 0, 300).empty());
}

TEST(KnnSearchUnits, IndexOfTwoToThe32RowsIsRefusedByName) {
  std::vector<float> small(8, 1.0f);
  std::vector<float> od(4);
  std::vector<std::uint32_t> oi(4);
  const std::int64_t n = std::int64_t{1} << 32;
  try {
    // small holds 8 floats while n claims 2^32 rows, so the refusal must come before the index is
    // read. The zeros in od must also survive.
    host_knn_search(small, n, small, 4, 1, 1, 0, false, od, oi, 2.0f);
    FAIL() << "not refused";
  } catch (const deruzo::Refusal& r) {
    EXPECT_EQ(std::string(r.what()),
              "knn_search: n_index must be below 2^32 (uint32 neighbour ids), got 4294967296");
  }
  // 2^32 - 1 rows pass, which fixes the limit exactly; the size check is called by itself and
  // needs no data of that size.
  EXPECT_NO_THROW(host_knn_check_sizes(n - 1, 1, 1, 1));
  EXPECT_EQ(od, std::vector<float>(4, 0.0f));
}

TEST(KnnSearchUnits, PackIndexMatchesThePlainLayout) {
  for (std::int64_t n : {1, 8, 19}) {
    for (std::int64_t d : {1, 8, 21}) {
      std::vector<float> x(n * d);
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) + 0.5f;
      x[0] = -1e-39f;
      const std::vector<float> pan = deruzo::core::host_pack_index(x, n, d);
      ASSERT_EQ(pan.size(), static_cast<std::size_t>((n + 7) / 8 * d * 8));
      std::vector<float> want(pan.size(), 0.0f);
      for (std::int64_t r = 0; r < n; ++r)
        for (std::int64_t j = 0; j < d; ++j) want[(r / 8) * d * 8 + j * 8 + r % 8] = deruzo::flush(x[r * d + j]);
      for (std::size_t i = 0; i < pan.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(pan[i]), std::bit_cast<std::uint32_t>(want[i])) << n << " " << d;
      }
    }
  }
}

}  // namespace

namespace {

// The k nearest of a search that may skip blocks none of whose lanes can enter its lists,
// against the first k of the search with k = n_index (whose lists fill only at the last
// row, so nothing is skipped), for codes 0 and 1 under several caller modes and worker
// counts; 600 features give several index chunks and query tiles. Values on a grid of
// quarters give many equal distances; one tiny value (when asked) keeps the flushing tile.
void expect_prefix_of_full_ranking(unsigned mode, bool tiny) {
  const std::int64_t n = 250, nq = 230, k = 5;
  for (const std::int64_t d : {std::int64_t{5}, std::int64_t{600}}) {
    std::mt19937 rng(91);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(n * d)), q(static_cast<std::size_t>(nq * d));
    for (float& v : x) v = std::round(nd(rng) * 4.0f) / 4.0f;
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = i % 3 == 0 ? nd(rng) : std::round(nd(rng) * 4.0f) / 4.0f;
    // Row 200 repeats row 7, so the two tie for each query although they sit in different blocks
    // (25 and 0), and the order of their ids must match in both rankings.
    for (std::int64_t j = 0; j < d; ++j) x[static_cast<std::size_t>(200 * d + j)] = x[static_cast<std::size_t>(7 * d + j)];
    if (tiny) x[3] = 1e-40f;
    for (const std::int64_t metric : {0, 1}) {
      test_support::for_each_worker_count([&](const std::string& workers) {
        std::vector<float> od(static_cast<std::size_t>(nq * k)), fd(static_cast<std::size_t>(nq * n));
        std::vector<std::uint32_t> oi(od.size()), fi(fd.size());
        // The caller's mode is put back before the assertions, whose early return on failure would
        // otherwise leave the thread in the test's mode.
        const unsigned saved = _mm_getcsr();
        _mm_setcsr(mode);
        host_knn_search(x, n, q, nq, d, k, metric, false, od, oi, 2.0f);
        host_knn_search(x, n, q, nq, d, n, metric, false, fd, fi, 2.0f);
        _mm_setcsr(saved);
        for (std::int64_t r = 0; r < nq; ++r) {
          for (std::int64_t s = 0; s < k; ++s) {
            const auto at = static_cast<std::size_t>(r * k + s), full = static_cast<std::size_t>(r * n + s);
            ASSERT_EQ(oi[at], fi[full]) << "d " << d << " metric " << metric << " " << workers << " row " << r;
            ASSERT_EQ(bits(od[at]), bits(fd[full])) << "d " << d << " metric " << metric << " " << workers;
          }
        }
      });
    }
  }
}

TEST(KnnSearchUnits, SkippedBlocksKeepTheNearestUnderEveryCallerMode) {
  for (const unsigned mode : {0x1f80u, 0x9fc0u, 0x7f80u, 0x5f80u, 0x3f80u}) {
    for (const bool tiny : {false, true}) expect_prefix_of_full_ranking(mode, tiny);
  }
}

}  // namespace
