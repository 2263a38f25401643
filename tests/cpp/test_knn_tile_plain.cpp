// The plain (flush-free) distance tiles give the bits of the flushing tiles on every input the
// predicate admits, in both vector widths, and the predicate admits exactly the values at or
// above 2^-40 in magnitude, zeros and non-finite values.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/isa.hpp"
#include "core/knn_host_search.hpp"
#include "test_support.hpp"

namespace {

using namespace deruzo::core;

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

TEST(KnnTilePlain, FlushFreePredicateBoundaries) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    bool free;
  } cases[] = {
      {0.0f, true},
      {-0.0f, true},
      {std::ldexp(1.0f, -40), true},
      {-std::ldexp(1.0f, -40), true},
      {std::nextafter(std::ldexp(1.0f, -40), 0.0f), false},
      {-std::nextafter(std::ldexp(1.0f, -40), 0.0f), false},
      {std::ldexp(1.0f, -100), false},
      {from_bits(0x00000001u), false},
      {from_bits(0x807fffffu), false},
      {1.0f, true},
      {inf, true},
      {-inf, true},
      {std::numeric_limits<float>::quiet_NaN(), true},
      {from_bits(0xffc00001u), true},
  };
  for (const Case& c : cases) {
    // Alone, and at every position of a longer run of admitted values (the 8-lane body and the tail).
    EXPECT_EQ(host_tile_flush_free(std::vector<float>{c.value}), c.free) << c.value;
    for (std::size_t at = 0; at < 19; ++at) {
      std::vector<float> v(19, 0.5f);
      v[at] = c.value;
      EXPECT_EQ(host_tile_flush_free(v), c.free) << c.value << " at " << at;
    }
  }
  EXPECT_TRUE(host_tile_flush_free(std::vector<float>{}));
}

// Values the predicate admits, drawn to stress it: exponents down to -40 (differences of
// neighbouring values near 2^-63, squares near 2^-126, so an unflushed step would show),
// repeats (ties and zero differences), zeros of both signs, a few infinities and NaNs;
// products near 2^-80 and sums of opposite signs that cancel for the dot tile.
std::vector<float> admitted(std::size_t count, std::mt19937& g, bool specials) {
  std::uniform_int_distribution<int> pick(0, 99), ex(-40, 6);
  std::vector<float> v(count);
  for (float& x : v) {
    const int r = pick(g);
    const float sign = (g() & 1) ? -1.0f : 1.0f;
    if (r < 30) {
      x = sign * std::ldexp(1.0f + static_cast<float>(g() % 4) * 0x1p-23f, -40);
    } else if (r < 40) {
      x = static_cast<float>(static_cast<int>(g() % 5)) - 2.0f;
    } else if (r < 44) {
      x = sign * 0.0f;
    } else if (specials && r == 44) {
      x = sign * std::numeric_limits<float>::infinity();
    } else if (specials && r == 45) {
      x = std::numeric_limits<float>::quiet_NaN();
    } else {
      x = sign * std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(g), ex(g));
    }
  }
  return v;
}

// Caller modes the tiles run under: the default; flush-to-zero and denormals-are-zero;
// rounding toward zero, toward +inf and toward -inf.
constexpr unsigned kModes[] = {0x1f80u, 0x9fc0u, 0x7f80u, 0x5f80u, 0x3f80u};

TEST(KnnTilePlain, MatchesTheFlushingTileBitForBit) {
  std::mt19937 g(31);
  const unsigned saved = _mm_getcsr();
  for (const unsigned mode : kModes) {
    for (const bool force_avx2 : {true, false}) {
      const test_support::VectorWidth kernel_width(force_avx2);
      for (const std::int64_t d : {1, 3, 8, 17}) {
        for (const bool specials : {false, true}) {
          const std::vector<float> q = admitted(static_cast<std::size_t>(8 * d), g, specials);
          const std::vector<float> rows = admitted(static_cast<std::size_t>(32 * d), g, specials);
          ASSERT_TRUE(host_tile_flush_free(q) && host_tile_flush_free(rows));
          const std::vector<float> blk = host_pack_index(rows, 32, d);
          const float* qrow[8];
          for (int t = 0; t < 8; ++t) qrow[t] = q.data() + t * d;
          for (const int kind : {0, 1, 4, 5}) {
            for (int nq = 1; nq <= 8; ++nq) {
              for (int nb = 1; nb <= 4; ++nb) {
                __m256 want[8][4], got[8][4];
                _mm_setcsr(mode);
                _host_tile_span(kind, qrow, nq, blk.data(), nb, d, 0.0f, want);
                _host_tile_span_plain(kind, qrow, nq, blk.data(), nb, d, got);
                _mm_setcsr(saved);
                for (int t = 0; t < nq; ++t) {
                  for (int b = 0; b < nb; ++b) {
                    alignas(32) float w[8], o[8];
                    _mm256_store_ps(w, want[t][b]);
                    _mm256_store_ps(o, got[t][b]);
                    for (int l = 0; l < 8; ++l) {
                      ASSERT_EQ(std::bit_cast<std::uint32_t>(o[l]), std::bit_cast<std::uint32_t>(w[l]))
                          << "mode " << std::hex << mode << std::dec << " avx2 " << force_avx2 << " d " << d
                          << " kind " << kind << " nq " << nq << " nb " << nb
                          << " at " << t << "," << b << "," << l;
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
