/*
 * Computes sums over rows of products of centred float32 columns, the cross sums with a centred y,
 * and column means, all with subnormals flushed. Rows are cut into leaves, and leaf sums are
 * merged by a binary counter, so the addition order follows from the row count. The cell functions
 * do this for one entry, centered_gram_v1_block picks a kernel for a rectangle of entries, and
 * centered_gram_cross_pass fills the upper triangle and the cross vector together, running groups
 * of leaves in parallel. bm_column_mean_cell uses its own chunk rule with the same kind of
 * counter.
 */
#include "core/classical_centered.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/flush.hpp"
#include "core/classical_centered_tile.hpp"
#include "core/classical_centered_wide.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

// Leaves over the rows; the partials are folded on the fly by a binary counter, which
// forms the oracle's balanced tree. col_a(r) and col_b(r) give the flushed centred values.
template <class A, class B>
float centered_cell(std::int64_t n_rows, A&& col_a, B&& col_b) {
  // Without this return the stack would be empty when its top is read below.
  if (n_rows < 1) return 0.0f;
  const std::int64_t L = gemm::host::standard_leaf_length(n_rows);
  float stack[32];
  std::int64_t depth = 0, folded = 0;
  for (std::int64_t lo = 0; lo < n_rows; lo += L) {
    const std::int64_t hi = std::min(lo + L, n_rows);
    float z = 0.0f;
    for (std::int64_t r = lo; r < hi; ++r) z = flush(std::fma(col_a(r), col_b(r), z));
    float p = z;
    // Each trailing one bit of folded stands for a waiting subtree of equal size. The fourth leaf
    // sees folded = 3 (binary 11) and merges twice, leaving one entry for four leaves. The older
    // subtree is the left operand.
    for (std::int64_t c = folded; c % 2 == 1; c /= 2) p = flush(flush(stack[--depth]) + flush(p));
    if (depth >= 32) DERUZO_ABORT("centered cell: more than 32 pending partials");
    stack[depth++] = p;
    ++folded;
  }
  // What remains is joined from the newest entry down: seven leaves leave subtrees of 4, 2 and 1,
  // added as 4 + (2 + 1).
  float v = stack[--depth];
  while (depth > 0) v = flush(flush(stack[--depth]) + flush(v));
  return flush(v);
}

}  // namespace

void centered_gram_v1_block(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                            std::int64_t i0, std::int64_t ni, std::int64_t j0, std::int64_t nj, float* out,
                            std::int64_t ld) {
  if (ni < 1 || nj < 1) return;
  // A kernel is chosen only when the matrix has at least one full vector of columns, 16 or 8;
  // narrower matrices go cell by cell.
  if (n_cols >= 16 && wide_kernels()) {
    wide_centered_gram_block(X, means, n_rows, n_cols, i0, ni, j0, nj, out, ld);
  } else if (n_cols >= 8) {
    detail::centered_block<Lanes8>(X, means, n_rows, n_cols, i0, ni, j0, nj, out, ld);
  } else {
    for (std::int64_t a = 0; a < ni; ++a)
      for (std::int64_t b = 0; b < nj; ++b)
        out[a * ld + b] = centered_gram_v1_cell(X, means, n_rows, n_cols, i0 + a, j0 + b);
  }
}

void centered_gram_cross_pass(const float* X, const float* means, const float* y, float y_mean,
                              std::int64_t n_rows, std::int64_t n_cols, float* G, float* c) {
  using detail::PassTile;
  // A work matrix has d rows for the Gram entries and one more, row d, for the cross sums.
  const std::int64_t d = n_cols, C = (d + 1) * d;
  const bool wide = d >= 16 && wide_kernels();
  const std::int64_t W = wide ? 16 : 8;
  if (d < 8 || n_rows < 1) DERUZO_ABORT("centered pass: needs n_rows >= 1 and n_cols >= 8");
  // The tiles of centered_block: rows of four from the diagonal on, then the cross row.
  std::vector<PassTile> tiles;
  std::vector<std::int64_t> skip, keep, off;
  std::int64_t floats = 0;
  auto windows = [&](std::int64_t i0, std::int64_t ni, std::int64_t j0) {
    for (std::int64_t b = 0; b < d - j0;) {
      const std::int64_t j = j0 + b, rest = d - j0 - b;
      const bool two = rest >= 2 * W || (rest > W && j + 2 * W <= d);
      const std::int64_t span = two ? 2 * W : W;
      // A window that would run past the last column is moved left, and the columns it repeats are
      // skipped. With d = 11, W = 8 and j = 8, js is 3, skip 5 and keep 3.
      const std::int64_t js = std::max<std::int64_t>(0, std::min(j, d - span));
      const std::int64_t k = std::min<std::int64_t>(rest, span - (j - js));
      tiles.push_back({i0, ni, js, two ? 2 : 1});
      skip.push_back(j - js);
      keep.push_back(k);
      // Every tile gets its own stretch of one shared accumulator buffer, starting at this offset.
      off.push_back(floats);
      floats += ni * span;
      b += k;
    }
  };
  for (std::int64_t i0 = 0; i0 < d; i0 += 4) windows(i0, std::min<std::int64_t>(4, d - i0), i0);
  // Row index -1 marks the cross tiles, which are later stored in row d.
  windows(-1, 1, 0);
  const std::int64_t L = gemm::host::standard_leaf_length(n_rows), nl = gemm::host::leaf_count(n_rows, L);
  std::int64_t P = 1, levels = 1;
  // P stays a power of two so that a full group is exactly one subtree of the counter. 1000 leaves
  // give P = 8, 125 groups and levels = 4.
  while ((nl + P - 1) / P > 128) {
    P *= 2;
    ++levels;
  }
  const std::int64_t groups = (nl + P - 1) / P;
  // Each group's stack of subtree results, bottom first: one for a full group.
  std::vector<std::vector<float>> out(static_cast<std::size_t>(groups));
  constexpr std::int64_t kRows = 64;  // rows per sweep of the tiles, kept in cache
  host_parallelize(
      [&](std::int64_t g) {
        std::vector<float> acc(static_cast<std::size_t>(floats)), leaf(static_cast<std::size_t>(C), 0.0f),
            stack(static_cast<std::size_t>(levels * C));
        // Counting can restart at 0 in each group because its first leaf index is a multiple of P,
        // so the merges inside it match those of one counter over all leaves.
        std::int64_t depth = 0, folded = 0;
        for (std::int64_t l = g * P; l < std::min(g * P + P, nl); ++l) {
          const std::int64_t lo = l * L, hi = std::min(lo + L, n_rows);
          // Cleared once per leaf, not per sweep, since the row sweeps of a leaf add into the same
          // accumulators.
          std::fill(acc.begin(), acc.end(), 0.0f);
          for (std::int64_t r0 = lo; r0 < hi; r0 += kRows) {
            const std::int64_t r1 = std::min(r0 + kRows, hi);
            for (std::size_t t = 0; t < tiles.size(); ++t) {
              if (wide) {
                wide_pass_tile_rows(X, means, y, y_mean, d, tiles[t], r0, r1, acc.data() + off[t]);
              } else {
                detail::pass_tile_rows<Lanes8>(X, means, y, y_mean, d, tiles[t], r0, r1, acc.data() + off[t]);
              }
            }
          }
          for (std::size_t t = 0; t < tiles.size(); ++t) {
            const PassTile& p = tiles[t];
            const std::int64_t width = p.nv * W;
            for (std::int64_t a = 0; a < p.ni; ++a) {
              // Only the kept columns are copied, so an overlapping window does not overwrite its
              // neighbour's entries with its own.
              const std::int64_t row = p.i0 < 0 ? d : p.i0 + a;
              for (std::int64_t b = 0; b < keep[t]; ++b)
                leaf[row * d + p.js + skip[t] + b] = acc[off[t] + a * width + skip[t] + b];
            }
          }
          // The merge rule of centered_cell, applied to all C entries at once.
          for (std::int64_t k = folded; k % 2 == 1; k /= 2) {
            --depth;
            for (std::int64_t q = 0; q < C; ++q) leaf[q] = flush(flush(stack[depth * C + q]) + flush(leaf[q]));
          }
          std::copy(leaf.begin(), leaf.end(), stack.begin() + depth * C);
          ++depth;
          ++folded;
        }
        // A full group leaves one matrix here; a short last group may leave several. Each task
        // writes only its own slot.
        out[g].assign(stack.begin(), stack.begin() + depth * C);
      },
      groups);
  // The groups' subtrees continue the binary counter; a short last group's entries never
  // merge with those of full groups.
  std::vector<float> gs;
  std::int64_t depth = 0;
  const std::int64_t full = nl % P == 0 ? groups : groups - 1;
  for (std::int64_t g = 0; g < full; ++g) {
    std::vector<float> v = std::move(out[g]);
    // The group index takes the place of the leaf count, as each full group is one finished
    // subtree.
    for (std::int64_t k = g; k % 2 == 1; k /= 2) {
      --depth;
      for (std::int64_t q = 0; q < C; ++q) v[q] = flush(flush(gs[depth * C + q]) + flush(v[q]));
    }
    gs.resize(static_cast<std::size_t>((depth + 1) * C));
    std::copy(v.begin(), v.end(), gs.begin() + depth * C);
    ++depth;
  }
  if (full < groups) {
    gs.resize(static_cast<std::size_t>(depth * C));
    // The short group's entries go on top, oldest first, so the order is the one a single counter
    // would have left.
    gs.insert(gs.end(), out[groups - 1].begin(), out[groups - 1].end());
    depth += static_cast<std::int64_t>(out[groups - 1].size()) / C;
  }
  std::vector<float> v(gs.begin() + (depth - 1) * C, gs.begin() + depth * C);
  // The remaining subtrees are joined from the newest to the oldest, as at the end of
  // centered_cell.
  for (std::int64_t t = depth - 2; t >= 0; --t)
    for (std::int64_t q = 0; q < C; ++q) v[q] = flush(flush(gs[t * C + q]) + flush(v[q]));
  // Only entries with j >= i are written; the part of G below the diagonal is left as the caller
  // had it.
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = i; j < d; ++j) G[i * d + j] = flush(v[i * d + j]);
  for (std::int64_t j = 0; j < d; ++j) c[j] = flush(v[d * d + j]);
}

float centered_gram_v1_cell(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                            std::int64_t i, std::int64_t j) {
  const float mi = flush(means[i]), mj = flush(means[j]);
  // The value, the mean and their difference are each flushed before the product is formed.
  return centered_cell(
      n_rows, [&](std::int64_t r) { return flush(flush(X[r * n_cols + i]) - mi); },
      [&](std::int64_t r) { return flush(flush(X[r * n_cols + j]) - mj); });
}

float centered_cross_v1_cell(const float* X, const float* means, const float* y, float y_mean,
                             std::int64_t n_rows, std::int64_t n_cols, std::int64_t j) {
  const float mj = flush(means[j]), my = flush(y_mean);
  return centered_cell(
      n_rows, [&](std::int64_t r) { return flush(flush(X[r * n_cols + j]) - mj); },
      [&](std::int64_t r) { return flush(flush(y[r]) - my); });
}

float bm_column_mean_cell(const float* X, std::int64_t n, std::int64_t d, std::int64_t col) {
  if (n <= 0) return 0.0f;
  const float nf = flush(static_cast<float>(n));
  // Up to 128 rows form one chunk. Chunks then have 128 rows while at most 1024 are needed (n <=
  // 131072), and grow after that: n = 200000 gives 196 rows.
  const std::int64_t c = n <= 128 ? n : ((n + 127) / 128 <= 1024 ? 128 : (n + 1023) / 1024);
  // Number of interleaved running sums per chunk: d = 10 gives 25, and from d = 129 on there is
  // just one.
  const std::int64_t L = d <= 255 ? 256 / std::max<std::int64_t>(d, 1) : 1;
  float stack[32];
  std::int64_t depth = 0, merged = 0;
  for (std::int64_t f = 0; f < n; f += c) {
    const std::int64_t end = std::min(f + c, n);
    float S = 0.0f;
    for (std::int64_t s = 0; s < L; ++s) {
      float g = 0.0f;
      // Sum s takes every L-th row from f + s. If the chunk is shorter than L, the later sums stay
      // 0.
      for (std::int64_t t = f + s; t < end; t += L) g = flush(flush(g) + flush(X[t * d + col]));
      S = s == 0 ? flush(g) : flush(S + flush(g));
    }
    // The same counter as in centered_cell, with the newer sum as the left operand here.
    for (std::int64_t k = merged; k & 1; k >>= 1) S = flush(flush(S) + flush(stack[--depth]));
    if (depth >= 32) DERUZO_ABORT("column mean: more than 32 pending chunk sums");
    stack[depth++] = S;
    ++merged;
  }
  float total = stack[--depth];
  while (depth > 0) total = flush(flush(total) + flush(stack[--depth]));
  return flush(flush(total) / nf);
}

}  // namespace deruzo::core
