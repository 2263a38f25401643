/*
 * Holds the bulk norm and packing routines of the host search to reference results built one row
 * or value at a time, under several settings of DERUZO_CPU_THREADS.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/flush.hpp"
#include "core/knn_host_search.hpp"

// Norms and packing of large inputs are split over tasks; every worker count must give the
// serial bits.
TEST(KnnSetup, LargeNormsAndPackingAreIndependentOfTheWorkerCount) {
  // 4099 = 512 * 8 + 3, so the last block has three rows and five padding lanes.
  const std::int64_t n = 4099, d = 131;  // n·d above the serial threshold, ragged last block
  std::mt19937 rng(2);
  std::normal_distribution<float> g;
  std::vector<float> x(static_cast<std::size_t>(n * d));
  for (float& v : x) v = g(rng);
  x[5] = std::bit_cast<float>(0x80000003u);
  std::vector<float> want_norms(static_cast<std::size_t>(n));
  // Even rows keep the root and odd rows the squared sum, so one reference array serves both
  // forms; the comparison below picks rt or sq by the same parity.
  for (std::int64_t r = 0; r < n; ++r) want_norms[static_cast<std::size_t>(r)] = deruzo::core::host_row_norm(x, r, d, r % 2 == 0);
  std::vector<float> want_pack(static_cast<std::size_t>((n + 7) / 8 * d * 8), 0.0f);
  for (std::int64_t r = 0; r < n; ++r) {
    for (std::int64_t j = 0; j < d; ++j) want_pack[static_cast<std::size_t>((r / 8) * d * 8 + j * 8 + r % 8)] = deruzo::flush(x[static_cast<std::size_t>(r * d + j)]);
  }
  for (const char* threads : {"1", "3", ""}) {
    setenv("DERUZO_CPU_THREADS", threads, 1);
    const auto sq = deruzo::core::host_row_norms(x, n, d, false);
    const auto rt = deruzo::core::host_row_norms(x, n, d, true);
    for (std::int64_t r = 0; r < n; ++r) {
      const float got = r % 2 == 0 ? rt[static_cast<std::size_t>(r)] : sq[static_cast<std::size_t>(r)];
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want_norms[static_cast<std::size_t>(r)])) << threads << " row " << r;
    }
    const auto pack = deruzo::core::host_pack_index(x, n, d);
    ASSERT_EQ(pack.size(), want_pack.size());
    for (std::size_t i = 0; i < pack.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(pack[i]), std::bit_cast<std::uint32_t>(want_pack[i])) << threads << " at " << i;
    }
  }
  // Tests run later in the same process must not inherit the last setting.
  unsetenv("DERUZO_CPU_THREADS");
}
