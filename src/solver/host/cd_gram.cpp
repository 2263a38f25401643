#include "solver/host/cd_gram.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/transpose8.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "solver/host/cd_gram_tile.hpp"
#include "solver/host/cd_oracle.hpp"

namespace deruzo::solver::host {
namespace {

using gemm::host::leaf_count;
using gemm::host::standard_leaf_length;

void gram_tile_narrow(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                      std::int64_t hi, float* carry, float* folded) {
  detail::gram_tile_body<detail::kTileA8, detail::kTileB8>(a, b, base, lo, hi, carry, folded,
                                                           [](__m256 x) { return flush8(x); });
}

void gram_tile_narrow_unflushed(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                                std::int64_t hi, float* carry, float* folded) {
  detail::gram_tile_body<detail::kTileA8, detail::kTileB8>(a, b, base, lo, hi, carry, folded,
                                                           [](__m256 x) { return x; });
}

void gram_tile_narrow_paired(const float* const* a, const float* const* b, std::int64_t base, std::int64_t lo,
                             std::int64_t hi, float* carry, float* folded) {
  detail::gram_tile_body<detail::kTileA8, detail::kTileB8, 16>(a, b, base, lo, hi, carry, folded,
                                                               [](__m256 x) { return flush8(x); });
}

void gram_tile_narrow_paired_unflushed(const float* const* a, const float* const* b, std::int64_t base,
                                       std::int64_t lo, std::int64_t hi, float* carry, float* folded) {
  detail::gram_tile_body<detail::kTileA8, detail::kTileB8, 16>(a, b, base, lo, hi, carry, folded,
                                                               [](__m256 x) { return x; });
}

constexpr std::int64_t kSliceBytes = 384 * 1024;
// Below this many products (rows times cells) a Gram whose rows fill no group takes one
// chain per leaf and cell: the padded group's copy and lanes cost a small call more than
// they save.
constexpr std::int64_t kPaddedGroupWork = std::int64_t{1} << 22;
// MXCSR: the six exception flags, denormal operand among them, and the two modes under
// which an unflushed chain could differ from the flushed one in more than subnormals.
constexpr unsigned kCsrFlags = 0x3fu, kCsrDenormalFlag = 0x2u, kCsrFlushModes = 0x8040u;

struct Tile {
  std::int32_t a0, b0;
};

// The columns the tiles read. Laid: column j at X + j·k, already in the leaf layout and
// flushed. Natural (cd_gram_natural): the caller's columns in row order, each value taken
// as flush(flush(x) - means[j]) (flush(x) when means is null), and one more column, y,
// in the leaf layout; a task lays out and centres a span of a group of all of them into
// its own slice just before its tiles read it.
struct Source {
  const float* X;
  bool natural;
  const float* means;
  const float* y;
};

// Column j's value at row i (natural order) as the tiles take it.
float source_value(const Source& src, std::int64_t n_cols, std::int64_t k, std::int64_t j, std::int64_t i) {
  if (src.natural && j == n_cols - 1) return src.y[i];
  const float x = src.X[static_cast<std::size_t>(j) * static_cast<std::size_t>(k) + static_cast<std::size_t>(i)];
  if (!src.natural) return x;
  return src.means != nullptr ? flush(flush(x) - src.means[j]) : flush(x);
}

// Where column j's position lo lies in a slice of spans of `span` positions: columns 2P and
// 2P + 1 share a run of 16·span floats, position p of leaf t of column j at
// 16·(p - lo) + 8·(j mod 2) + t, so one 16-lane load takes a pair of b columns.
std::int64_t slice_offset(std::int64_t j, std::int64_t span) { return (j / 2) * 16 * span + 8 * (j % 2); }

// Positions [lo, hi) of group g of every column into slice (at slice_offset), as
// source_value takes them; the missing half of an odd count's last pair is zero. Eight
// positions of the eight leaves move at a time by a transpose in registers.
void fill_slice(const Source& src, std::int64_t n_cols, std::int64_t k, std::int64_t L, std::int64_t g,
                std::int64_t lo, std::int64_t hi, float* slice, std::int64_t span) {
  const std::int64_t base = g * 8 * L;
  for (std::int64_t j = 0; j + 1 < n_cols; ++j) {
    const float* v = src.X + static_cast<std::size_t>(j) * static_cast<std::size_t>(k) + base;
    float* out = slice + slice_offset(j, span);
    // The runs lie a column apart, too short for a prefetcher: two columns ahead are asked
    // for by hand.
    if (j + 3 < n_cols)
      for (std::int64_t t = 0; t < 8; ++t)
        for (std::int64_t p = lo; p < hi + 16; p += 16)
          _mm_prefetch(reinterpret_cast<const char*>(v + 2 * k + t * L + std::min(p, hi - 1)), _MM_HINT_T0);
    const bool centre = src.means != nullptr;
    const float m = centre ? src.means[j] : 0.0f;
    const __m256 mv = _mm256_set1_ps(m);
    // One loop per form, so neither tests the centring on the way.
    auto move = [&](auto centred) {
      std::int64_t p = lo;
      for (; p + 8 <= hi; p += 8) {
        __m256 r[8];
#pragma GCC unroll 8
        for (int t = 0; t < 8; ++t) r[t] = _mm256_loadu_ps(v + t * L + p);
        core::transpose8x8(r);
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) {
          __m256 x = flush8(r[q]);
          if constexpr (decltype(centred)::value) x = flush8(_mm256_sub_ps(x, mv));
          _mm256_storeu_ps(out + (p - lo + q) * 16, x);
        }
      }
      for (; p < hi; ++p)
        for (std::int64_t t = 0; t < 8; ++t) {
          const float x = flush(v[t * L + p]);
          out[(p - lo) * 16 + t] = decltype(centred)::value ? flush(x - m) : x;
        }
    };
    if (centre) move(std::true_type{});
    else move(std::false_type{});
  }
  float* const yo = slice + slice_offset(n_cols - 1, span);
  for (std::int64_t p = lo; p < hi; ++p) {
    std::copy_n(src.y + base + 8 * p, 8, yo + (p - lo) * 16);
    if (n_cols % 2 == 1) std::fill_n(yo + (p - lo) * 16 + 8, 8, 0.0f);
  }
}

// fold_balanced_tree of the count lists (count >= 2) whose t-th values are lane t of
// v[0, count), lane by lane; v is overwritten.
struct Lanes {
  __m256 v;
};
__m256 fold_lanes(Lanes* v, std::int64_t count) {
  while (count > 1) {
    const std::int64_t half = count / 2;
    for (std::int64_t t = 0; t < half; ++t) v[t].v = flush8(_mm256_add_ps(flush8(v[2 * t].v), flush8(v[2 * t + 1].v)));
    if (count % 2 == 1) v[half] = v[count - 1];
    count = half + count % 2;
  }
  return flush8(v[0].v);
}

// The tiled Gram of the n_cols columns of src (see cd_gram).
void tiled_gram(const Source& src, std::int64_t k, std::int64_t n_cols, float* G) {
  const auto nc = static_cast<std::size_t>(n_cols);
  const float* const X = src.X;
  const bool wide = core::wide_kernels();
  const int ta = wide ? detail::kTileA16 : detail::kTileA8, tb = wide ? detail::kTileB16 : detail::kTileB8;
  const detail::GramTileKernel flushed = wide ? detail::gram_tile_wide : gram_tile_narrow;
  const detail::GramTileKernel unflushed = wide ? detail::gram_tile_wide_unflushed : gram_tile_narrow_unflushed;
  // (The kernels of a natural slice, whose columns lie in pairs: see slice_offset.)
  const detail::GramTileKernel flushed_paired = wide ? detail::gram_tile_wide_paired : gram_tile_narrow_paired;
  const detail::GramTileKernel unflushed_paired =
      wide ? detail::gram_tile_wide_paired_unflushed : gram_tile_narrow_paired_unflushed;
  const std::int64_t L = standard_leaf_length(k), nl = leaf_count(k, L), g_rows = cd_grouped_rows(k, L);
  const std::int64_t groups = g_rows / (8 * L);
  // The leaves past the groups (at most eight) become one more group: leaf t of them in
  // lane t, its missing positions held as +0 on the a side and -0 on the b side. Their
  // product -0 leaves every chain value as it was, a zero of either sign included.
  const std::int64_t tail_leaves = nl - 8 * groups;
  const std::int64_t all_groups = groups + (tail_leaves > 0 ? 1 : 0);
  // Every pair a <= b lies in exactly one tile, so no two tiles write one cell.
  std::vector<Tile> tiles;
  for (std::int64_t b0 = 0; b0 < n_cols; b0 += tb)
    for (std::int64_t a0 = 0; a0 < n_cols; a0 += ta)
      if (b0 + tb - 1 >= a0) tiles.push_back({static_cast<std::int32_t>(a0), static_cast<std::int32_t>(b0)});
  const auto n_tiles = static_cast<std::int64_t>(tiles.size());
  const std::int64_t slots = n_tiles * ta * tb;
  const std::int64_t cells = n_cols * (n_cols + 1) / 2;
  const std::int64_t tasks = std::max<std::int64_t>(
      1, std::min(core::host_task_count(n_tiles * all_groups), core::host_sat_mul(k, cells) / kCdRowsPerTask));
  std::vector<float> tail_a(tail_leaves > 0 ? nc * static_cast<std::size_t>(8 * L) : 0);
  std::vector<float> tail_b(tail_a.size());
  if (tail_leaves > 0) {
    core::parallel_split(n_cols, std::min(tasks, n_cols), [&](std::int64_t lo, std::int64_t hi) {
      for (std::int64_t j = lo; j < hi; ++j) {
        float* da = tail_a.data() + static_cast<std::size_t>(j * 8 * L);
        float* db = tail_b.data() + static_cast<std::size_t>(j * 8 * L);
        for (std::int64_t p = 0; p < L; ++p)
          for (std::int64_t t = 0; t < 8; ++t) {
            const std::int64_t i = g_rows + t * L + p;
            const float x = i < k ? source_value(src, n_cols, k, j, i) : 0.0f;
            da[p * 8 + t] = x;
            db[p * 8 + t] = i < k ? x : -0.0f;
          }
      }
    });
  }
  // Each tile's column pointers, a side then b side, for the groups and for the tail group.
  // Columns past the last repeat it; their cells are computed and dropped.
  const int tw = ta + tb;
  std::vector<const float*> columns(static_cast<std::size_t>(2 * n_tiles * tw));
  std::vector<std::int32_t> col_index(static_cast<std::size_t>(n_tiles * tw));
  for (std::int64_t t = 0; t < n_tiles; ++t)
    for (int c = 0; c < tw; ++c) {
      const Tile& tile = tiles[static_cast<std::size_t>(t)];
      const auto j = static_cast<std::size_t>(std::min<std::int64_t>(c < ta ? tile.a0 + c : tile.b0 + c - ta, n_cols - 1));
      // (Natural: the offset of the column in a task's slice.)
      columns[static_cast<std::size_t>(t * tw + c)] = src.natural ? nullptr : X + j * static_cast<std::size_t>(k);
      col_index[static_cast<std::size_t>(t * tw + c)] = static_cast<std::int32_t>(j);
      if (tail_leaves > 0)
        columns[static_cast<std::size_t>((n_tiles + t) * tw + c)] =
            (c < ta ? tail_a.data() : tail_b.data()) + j * static_cast<std::size_t>(8 * L);
    }
  // One group of rows at a time takes every tile, so the group's slice of all the columns
  // stays in cache while the tiles reuse it. The first three fold levels of group g's
  // leaves of tile slot s go to part[g·slots + s]; the tail group's eight chains of the slot
  // to tail_part[s·8]. A piece is a group and a share of its tiles, enough pieces to keep
  // every task busy when the groups are few.
  // Every value is written by its piece before the fold reads it.
  // (Eight slots past the last are read by the last slots' fold and dropped.)
  const std::int64_t part_size = std::max<std::int64_t>(groups, 1) * slots;
  const std::unique_ptr<float[]> part(new float[static_cast<std::size_t>(part_size + 8)]);
  const std::unique_ptr<float[]> tail_part(new float[static_cast<std::size_t>((slots + 8) * 8)]);
  std::fill_n(part.get() + part_size, 8, 0.0f);
  std::fill_n(tail_part.get() + slots * 8, 64, 0.0f);
  const std::int64_t shares =
      std::clamp<std::int64_t>((4 * tasks + all_groups - 1) / all_groups, 1, n_tiles);
  // The positions of a group are taken in spans whose slice of all the columns fits a
  // core's cache; a task's chains wait between spans in its own carry list.
  const std::int64_t spans = std::max<std::int64_t>(1, (8 * L * n_cols * 4 + kSliceBytes - 1) / kSliceBytes);
  // A natural slice moves whole runs of eight positions where it can.
  const std::int64_t span = src.natural ? std::min(L, ((L + spans - 1) / spans + 7) & ~std::int64_t{7}) : (L + spans - 1) / spans;
  std::vector<std::vector<float>> carries(static_cast<std::size_t>(std::min(tasks, all_groups * shares)));
  std::vector<std::vector<float>> slices(src.natural ? carries.size() : 0);
  // A piece first runs its chains without the flushes. The inputs are flushed, so where
  // no chain value is subnormal no flush changes a bit. A subnormal value is read by the
  // next fma of its chain or by the first fold level, either of which raises the
  // denormal-operand flag, or is a tail chain's last value, which is checked. A piece that
  // shows one runs again with the flushes. Under the flush-to-zero or denormals-are-zero
  // modes the flushed form runs at once.
  const bool try_unflushed = (_mm_getcsr() & kCsrFlushModes) == 0;
  core::parallel_claimed(all_groups * shares, tasks, [&](std::int64_t task, std::int64_t piece) {
    const std::int64_t g = piece / shares, sh = piece % shares;
    const std::int64_t t0 = sh * n_tiles / shares, t1 = (sh + 1) * n_tiles / shares;
    const bool tail = g == groups;
    std::vector<float>& carry = carries[static_cast<std::size_t>(task)];
    carry.resize(static_cast<std::size_t>((t1 - t0 + 1) * ta * tb * 8));
    const float* const* cols = columns.data() + (tail ? n_tiles * tw : 0);
    const bool sliced = src.natural && !tail;
    if (sliced) slices[static_cast<std::size_t>(task)].resize(static_cast<std::size_t>((n_cols + 1) / 2 * 16 * span));
    float* const slice = sliced ? slices[static_cast<std::size_t>(task)].data() : nullptr;
    auto run = [&](detail::GramTileKernel kernel, detail::GramTileKernel paired) {
      for (std::int64_t lo = 0; lo < L; lo += span) {
        const std::int64_t hi = std::min(L, lo + span);
        if (sliced) fill_slice(src, n_cols, k, L, g, lo, hi, slice, span);
        for (std::int64_t t = t0; t < t1; ++t) {
          const float* ptr[detail::kTileA16 + detail::kTileB16];
          const float* const* pa = cols + t * tw;
          if (sliced) {
            // A b side's even places take the start of their pair, which the wide kernel
            // reads whole.
            for (int c = 0; c < tw; ++c) {
              const std::int64_t j = col_index[static_cast<std::size_t>(t * tw + c)];
              ptr[c] = slice + slice_offset(c >= ta && (c - ta) % 2 == 0 ? j & ~std::int64_t{1} : j, span);
            }
            pa = ptr;
          }
          const float* const* pb = pa + ta;
          float* folded = hi < L || tail ? nullptr : part.get() + static_cast<std::size_t>(g * slots + t * ta * tb);
          (sliced ? paired : kernel)(pa, pb, sliced || tail ? 0 : g * 8 * L, lo, hi,
                 carry.data() + static_cast<std::size_t>((t - t0) * ta * tb * 8), folded);
        }
      }
    };
    bool done = false;
    if (try_unflushed) {
      const unsigned csr = _mm_getcsr();
      _mm_setcsr(csr & ~kCsrFlags);
      run(unflushed, unflushed_paired);
      const unsigned raised = _mm_getcsr() & kCsrFlags;
      done = (raised & kCsrDenormalFlag) == 0 && !(tail && has_subnormal(carry.data(), (t1 - t0) * ta * tb * 8));
      _mm_setcsr(done ? csr | raised : csr);
    }
    if (!done) run(flushed, flushed_paired);
    if (tail) std::copy_n(carry.data(), (t1 - t0) * ta * tb * 8, tail_part.get() + t0 * ta * tb * 8);
  });
  // Each cell's fold goes on from its groups' third-level nodes and the tail's leaves folded
  // alone, which are the third-level nodes of the whole: the tail's level nodes begin at
  // even places, so it pairs as a list of its own. Eight slots fold side by side, one per
  // lane: every cell's tree has the same shape, so each lane takes its own cell's sums.
  std::vector<std::vector<Lanes>> levels(static_cast<std::size_t>(std::min(tasks, n_tiles)));
  core::parallel_claimed(n_tiles, tasks, [&](std::int64_t task, std::int64_t t) {
    std::vector<Lanes>& lv = levels[static_cast<std::size_t>(task)];
    lv.resize(static_cast<std::size_t>(std::max<std::int64_t>(all_groups, tail_leaves)));
    const Tile tile = tiles[static_cast<std::size_t>(t)];
    for (int s = 0; s < ta * tb; s += 8) {
      const std::int64_t slot0 = t * ta * tb + s;
      __m256 tail_node = _mm256_setzero_ps();
      if (tail_leaves > 0) {
        __m256 r[8];
        for (int c = 0; c < 8; ++c) r[c] = _mm256_loadu_ps(tail_part.get() + (slot0 + c) * 8);
        core::transpose8x8(r);
        for (std::int64_t l = 0; l < tail_leaves; ++l) lv[static_cast<std::size_t>(l)].v = r[l];
        tail_node = tail_leaves == 1 ? r[0] : fold_lanes(lv.data(), tail_leaves);
      }
      for (std::int64_t g = 0; g < groups; ++g)
        lv[static_cast<std::size_t>(g)].v = _mm256_loadu_ps(part.get() + g * slots + slot0);
      if (tail_leaves > 0) lv[static_cast<std::size_t>(groups)].v = tail_node;
      alignas(32) float cell[8];
      _mm256_store_ps(cell, all_groups == 1 ? lv[0].v : fold_lanes(lv.data(), all_groups));
      for (int c = 0; c < 8 && s + c < ta * tb; ++c) {
        const std::int64_t a = tile.a0 + (s + c) / tb, b = tile.b0 + (s + c) % tb;
        if (a >= n_cols || b >= n_cols || a > b) continue;
        G[static_cast<std::size_t>(a) * nc + static_cast<std::size_t>(b)] = cell[c];
        G[static_cast<std::size_t>(b) * nc + static_cast<std::size_t>(a)] = cell[c];
      }
    }
  });
}

}  // namespace

bool cd_gram_tiled(std::int64_t k, std::int64_t n_cols) {
  const std::int64_t L = standard_leaf_length(k);
  return cd_grouped_rows(k, L) > 0 || core::host_sat_mul(k, n_cols * (n_cols + 1) / 2) >= kPaddedGroupWork;
}

void cd_gram(const float* X, std::int64_t k, std::int64_t n_cols, float* G) {
  const auto nc = static_cast<std::size_t>(n_cols);
  if (n_cols < 1) return;
  if (k < 1) {
    std::fill(G, G + nc * nc, 0.0f);
    return;
  }
  if (!cd_gram_tiled(k, n_cols)) {
    const int ta = core::wide_kernels() ? detail::kTileA16 : detail::kTileA8;
    const int tb = core::wide_kernels() ? detail::kTileB16 : detail::kTileB8;
    std::vector<Tile> tiles;
    for (std::int64_t a0 = 0; a0 < n_cols; a0 += ta)
      for (std::int64_t b0 = 0; b0 < n_cols; b0 += tb)
        if (b0 + tb - 1 >= a0) tiles.push_back({static_cast<std::int32_t>(a0), static_cast<std::int32_t>(b0)});
    const auto n_tiles = static_cast<std::int64_t>(tiles.size());
    const std::int64_t tasks = std::max<std::int64_t>(
        1, std::min(core::host_task_count(n_tiles), core::host_sat_mul(k, n_cols * (n_cols + 1) / 2) / kCdRowsPerTask));
    core::parallel_claimed(n_tiles, tasks, [&](std::int64_t, std::int64_t t) {
      const Tile tile = tiles[static_cast<std::size_t>(t)];
      for (std::int64_t a = tile.a0; a < std::min<std::int64_t>(tile.a0 + ta, n_cols); ++a)
        for (std::int64_t b = std::max<std::int64_t>(a, tile.b0); b < std::min<std::int64_t>(tile.b0 + tb, n_cols); ++b) {
          const float g = cd_dot(X + static_cast<std::size_t>(a) * static_cast<std::size_t>(k),
                                 X + static_cast<std::size_t>(b) * static_cast<std::size_t>(k), k);
          G[static_cast<std::size_t>(a) * nc + static_cast<std::size_t>(b)] = g;
          G[static_cast<std::size_t>(b) * nc + static_cast<std::size_t>(a)] = g;
        }
    });
    return;
  }
  tiled_gram(Source{X, false, nullptr, nullptr}, k, n_cols, G);
}

void cd_gram_natural(const float* X, const float* means, const float* y, std::int64_t k, std::int64_t n_cols,
                     float* G) {
  tiled_gram(Source{X, true, means, y}, k, n_cols + 1, G);
}

}  // namespace deruzo::solver::host
