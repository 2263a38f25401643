/*
 * Reduces each matrix column in two stages: a shared template walks the rows of a tile and leaves
 * one partial per tile and column, then host_tile_fold adds a column's partials in a fixed order.
 * The public functions supply the step as a vector and scalar pair, and the mean divides the
 * finished sums. Tile size, lane count and tree order all fix the rounding, so changing one of
 * them changes result bits; the number of tasks does not.
 */
#include "core/host_tile_fold.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <immintrin.h>

#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

constexpr std::int64_t kTile = 256;

void require(bool ok, const char* what) {
  if (!ok) DERUZO_ABORT(what);
}

// Below this many elements the partials stay on the calling thread.
constexpr std::int64_t kParallelElements = std::int64_t{1} << 21;

// Tile partials (o, c), stored at c*nt + o: a sequential chain down the tile's rows,
// eight columns at a time (columns are independent). Tiles are independent of each other,
// so large matrices spread them over tasks; every partial keeps its bits.
template <class Step8, class Step1>
std::vector<float> tile_partials(const float* X, std::int64_t rows, std::int64_t n_cols, Step8 step8, Step1 step1) {
  // Rounds up: 600 rows give 3 tiles, the last of 88 rows. With 0 rows there are no tiles, and the
  // fold then returns +0 for each column.
  const std::int64_t nt = (rows + kTile - 1) / kTile;
  std::vector<float> partials(static_cast<std::size_t>(nt * n_cols), 0.0f);
  auto tiles = [&](std::int64_t o0, std::int64_t o1) {
    alignas(32) float lane[8];
    for (std::int64_t o = o0; o < o1; ++o) {
      const std::int64_t r0 = kTile * o, r1 = std::min(kTile * o + kTile, rows);
      std::int64_t c = 0;
      // With 11 columns, 0 to 7 take the lanes and 8 to 10 the scalar step. step8 and step1 must
      // round alike, or a column's bits would depend on its position.
      for (; c + 8 <= n_cols; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (std::int64_t r = r0; r < r1; ++r) acc = step8(acc, _mm256_loadu_ps(X + r * n_cols + c), r);
        _mm256_store_ps(lane, acc);
        // Stores the lanes column by column, so that a column's partials form the contiguous range
        // host_tile_fold reads. Tasks own different tiles o, so no two write the same element.
        for (int l = 0; l < 8; ++l) partials[(c + l) * nt + o] = lane[l];
      }
      for (; c < n_cols; ++c) {
        float acc = 0.0f;
        for (std::int64_t r = r0; r < r1; ++r) acc = step1(acc, X[r * n_cols + c], r);
        partials[c * nt + o] = acc;
      }
    }
  };
  if (rows * n_cols < kParallelElements) tiles(0, nt);
  else core::parallel_ranges(nt, tiles);
  return partials;
}

}  // namespace

float host_tile_fold(std::span<const float> values, std::int64_t offset, std::int64_t count) {
  if (count < 1) return 0.0f;
  require(offset >= 0 && offset + count <= static_cast<std::int64_t>(values.size()),
          "host_tile_fold: range past the end of the list");
  std::array<float, 128> lanes{};
  for (std::int64_t t = 0; t < 128; ++t) {
    float acc = 0.0f;
    for (std::int64_t x = t; x < count; x += 128) acc = flush(acc + values[offset + x]);
    lanes[t] = acc;
  }
  // Folds the upper half onto the lower, from 64 down to 1, over all 128 lanes whatever count is.
  // Three values v0, v1, v2 are added as (v0 + v2) + v1, not left to right.
  for (std::int64_t h = 64; h >= 1; h /= 2)
    for (std::int64_t j = 0; j < h; ++j) lanes[j] = lanes[j] + lanes[j + h];
  return flush(lanes[0]);
}

std::vector<float> host_xty_tiled(std::span<const float> X, std::span<const float> y,
                                  std::int64_t n_rows, std::int64_t n_cols) {
  if (n_cols < 1) return {};
  // A negative row count becomes 0 before the size checks and the tile count use it.
  const std::int64_t rows = n_rows > 0 ? n_rows : 0;
  require(static_cast<std::int64_t>(X.size()) >= rows * n_cols && static_cast<std::int64_t>(y.size()) >= rows,
          "host_xty_tiled: list shorter than its shape");
  const float* yp = y.data();
  // Both steps are fused and round once; a separate multiply and add in either one would make the
  // leftover columns differ from the vector ones.
  const std::vector<float> partials = tile_partials(
      X.data(), rows, n_cols,
      [&](__m256 acc, __m256 x, std::int64_t r) { return _mm256_fmadd_ps(x, _mm256_set1_ps(yp[r]), acc); },
      [&](float acc, float x, std::int64_t r) { return std::fma(x, yp[r], acc); });
  const std::int64_t nt = (rows + kTile - 1) / kTile;
  std::vector<float> out(static_cast<std::size_t>(n_cols));
  for (std::int64_t c = 0; c < n_cols; ++c) out[c] = host_tile_fold(partials, c * nt, nt);
  return out;
}

std::vector<float> host_column_sum_tiled(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols) {
  if (n_cols < 1) return {};
  const std::int64_t rows = n_rows > 0 ? n_rows : 0;
  require(static_cast<std::int64_t>(X.size()) >= rows * n_cols, "host_column_sum_tiled: list shorter than its shape");
  const std::vector<float> partials = tile_partials(
      X.data(), rows, n_cols, [](__m256 acc, __m256 x, std::int64_t) { return flush8(_mm256_add_ps(acc, x)); },
      [](float acc, float x, std::int64_t) { return flush(acc + x); });
  const std::int64_t nt = (rows + kTile - 1) / kTile;
  std::vector<float> out(static_cast<std::size_t>(n_cols));
  for (std::int64_t c = 0; c < n_cols; ++c) out[c] = host_tile_fold(partials, c * nt, nt);
  return out;
}

std::vector<float> host_column_mean_tiled(std::span<const float> X, std::int64_t n_rows,
                                          std::int64_t n_cols) {
  std::vector<float> out = host_column_sum_tiled(X, n_rows, n_cols);
  // Row counts above 2^24 can round here: 16777217 becomes 16777216.
  const float f = static_cast<float>(n_rows);
  for (float& v : out) v = flush(v / f);
  return out;
}

}  // namespace deruzo::core
