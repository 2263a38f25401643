#include "solver/host/cd_gram.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "solver/host/cd_gram_tile.hpp"

namespace deruzo::solver::host {
namespace {

using gemm::host::fold_balanced_tree;
using gemm::host::leaf_count;
using gemm::host::standard_leaf_length;

void gram_tile_narrow(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                      std::int64_t hi, float* out) {
  detail::gram_tile_body<detail::kTileA8, detail::kTileB8>(a, b, base, lo, hi, out,
                                                           [](__m256 x) { return flush8(x); });
}

constexpr std::int64_t kSliceBytes = 384 * 1024;

struct Tile {
  std::int32_t a0, b0;
};

}  // namespace

void cd_gram(const float* X, std::int64_t k, std::int64_t n_cols, float* G) {
  const auto nc = static_cast<std::size_t>(n_cols);
  if (n_cols < 1) return;
  if (k < 1) {
    std::fill(G, G + nc * nc, 0.0f);
    return;
  }
  const bool wide = core::wide_kernels();
  const int ta = wide ? detail::kTileA16 : detail::kTileA8, tb = wide ? detail::kTileB16 : detail::kTileB8;
  const detail::GramTileKernel kernel = wide ? detail::gram_tile_wide : gram_tile_narrow;
  const std::int64_t L = standard_leaf_length(k), nl = leaf_count(k, L), g_rows = cd_grouped_rows(k, L);
  const std::int64_t groups = g_rows / (8 * L);
  // Every pair a <= b lies in exactly one tile, so no two tiles write one cell.
  std::vector<Tile> tiles;
  for (std::int64_t a0 = 0; a0 < n_cols; a0 += ta)
    for (std::int64_t b0 = 0; b0 < n_cols; b0 += tb)
      if (b0 + tb - 1 >= a0) tiles.push_back({static_cast<std::int32_t>(a0), static_cast<std::int32_t>(b0)});
  const auto n_tiles = static_cast<std::int64_t>(tiles.size());
  const std::int64_t slots = n_tiles * ta * tb;
  const std::int64_t cells = n_cols * (n_cols + 1) / 2;
  const std::int64_t tasks = std::max<std::int64_t>(
      1, std::min(core::host_task_count(n_tiles * std::max<std::int64_t>(groups, 1)),
                  core::host_sat_mul(k, cells) / kCdRowsPerTask));
  // Columns past the last repeat it; their cells are computed and dropped.
  auto col = [&](std::int64_t j) {
    return X + static_cast<std::size_t>(std::min(j, n_cols - 1)) * static_cast<std::size_t>(k);
  };
  auto tile_columns = [&](const Tile& tile, const float** pa, const float** pb) {
    for (int i = 0; i < ta; ++i) pa[i] = col(tile.a0 + i);
    for (int j = 0; j < tb; ++j) pb[j] = col(tile.b0 + j);
  };
  // One group of rows at a time takes every tile, so the group's slice of all the columns
  // stays in cache while the tiles reuse it. Group g's eight partials of tile slot s sit at
  // part[(g·slots + s)·8]. A piece is a group and a share of its tiles, enough pieces to
  // keep every task busy when the groups are few.
  // Every value is written by its piece before the fold reads it.
  const std::unique_ptr<float[]> part(new float[static_cast<std::size_t>(groups * slots * 8)]);
  const std::int64_t shares = std::clamp<std::int64_t>((4 * tasks + groups - 1) / std::max<std::int64_t>(groups, 1), 1, n_tiles);
  // The positions of a group are taken in spans whose slice of all the columns fits a
  // core's cache.
  const std::int64_t spans = std::max<std::int64_t>(1, (8 * L * n_cols * 4 + kSliceBytes - 1) / kSliceBytes);
  const std::int64_t span = (L + spans - 1) / spans;
  core::parallel_claimed(groups * shares, tasks, [&](std::int64_t, std::int64_t piece) {
    const std::int64_t g = piece / shares, sh = piece % shares;
    const float* pa[8];
    const float* pb[8];
    for (std::int64_t lo = 0; lo < L; lo += span) {
      const std::int64_t hi = std::min(L, lo + span);
      for (std::int64_t t = sh * n_tiles / shares; t < (sh + 1) * n_tiles / shares; ++t) {
        tile_columns(tiles[static_cast<std::size_t>(t)], pa, pb);
        kernel(pa, pb, g * 8 * L, lo, hi, part.get() + static_cast<std::size_t>((g * slots + t * ta * tb) * 8));
      }
    }
  });
  // Each cell's own leaves in order: the groups' partials, then the leaves past the groups
  // one chain each, then the fold.
  std::vector<std::vector<float>> leaves(static_cast<std::size_t>(std::min(tasks, n_tiles)));
  core::parallel_claimed(n_tiles, tasks, [&](std::int64_t task, std::int64_t t) {
    std::vector<float>& lv = leaves[static_cast<std::size_t>(task)];
    lv.resize(static_cast<std::size_t>(nl));
    const Tile tile = tiles[static_cast<std::size_t>(t)];
    const float* pa[8];
    const float* pb[8];
    tile_columns(tile, pa, pb);
    for (int i = 0; i < ta; ++i) {
      const std::int64_t a = tile.a0 + i;
      for (int j = 0; j < tb; ++j) {
        const std::int64_t b = tile.b0 + j;
        if (a >= n_cols || b >= n_cols || a > b) continue;
        const std::int64_t slot = t * ta * tb + i * tb + j;
        for (std::int64_t g = 0; g < groups; ++g)
          std::copy_n(part.get() + static_cast<std::size_t>((g * slots + slot) * 8), 8, lv.data() + g * 8);
        for (std::int64_t l = groups * 8; l < nl; ++l) {
          const std::int64_t hi = std::min(k, (l + 1) * L);
          float z = 0.0f;
          for (std::int64_t r = l * L; r < hi; ++r) z = flush(std::fma(pa[i][r], pb[j][r], z));
          lv[static_cast<std::size_t>(l)] = z;
        }
        const float g = nl == 1 ? lv[0] : fold_balanced_tree(std::span<const float>(lv.data(), static_cast<std::size_t>(nl)));
        G[static_cast<std::size_t>(a) * nc + static_cast<std::size_t>(b)] = g;
        G[static_cast<std::size_t>(b) * nc + static_cast<std::size_t>(a)] = g;
      }
    }
  });
}

}  // namespace deruzo::solver::host
