/*
 * Computes principal components of a row-major float32 matrix by way of its n_cols x n_cols Gram
 * matrix. host_pca_fit checks the shape, takes column means, forms the centred Gram product and
 * scales it; host_eig_and_truncate then solves it, fixes signs in float32 and widens to float64
 * for the ordering. The product takes one of two routes, split at 128 columns: slots of rows added
 * in order, or leaves folded as a tree over 16 x 16 tiles. Slot and leaf sizes, not the task
 * count, fix the order of additions, so tasks only divide the work. host_tsvd_explained is a
 * separate entry that compares column variances and needs no eigen solve.
 */
#include "decomposition/host/pca_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <cmath>
#include <string>

#include "core/classical_host_predict.hpp"
#include "common/flush.hpp"
#include "core/host_tile_fold.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"
#include "decomposition/host/gram_tile.hpp"
#include "decomposition/host/gram_tile_wide.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/rr.hpp"

namespace deruzo::decomposition::host {

namespace {

// For lists shorter than their stated shape, which are caller errors; shapes a user can get wrong
// throw Refusal instead.
void require(bool ok, const char* what) {
  if (!ok) DERUZO_ABORT(what);
}

// Fixes how rows are grouped in host_gram_splitk, and so its rounding; it also caps the task count
// there. Another value would change result bits.
constexpr std::int64_t kSlots = 128;

// Below this many elements element-wise helpers stay on the calling thread.
constexpr std::int64_t kParallelElements = std::int64_t{1} << 21;

// Partials of the slots [s0, s1): each slot's rows copied (and centred) once into a
// scratch block, then every cell's fused chain over the rows, four rows per pass over
// the cells so each accumulator is loaded once per four steps (the steps stay in row order).
void gram_chunks(const float* X, const float* mean, bool centre, std::int64_t n_cols, std::int64_t n_rows,
                 std::int64_t kc, float* P, std::int64_t s0, std::int64_t s1) {
  const std::int64_t nc = n_cols, cells = nc * nc;
  std::vector<float> S, z(static_cast<std::size_t>(cells));
  for (std::int64_t s = s0; s < s1; ++s) {
    const std::int64_t r0 = s * kc, r1 = std::min((s + 1) * kc, n_rows);
    // With few rows the last slots are empty and their cells of P keep the caller's zeros. For 300
    // rows kc is 3, so slot 99 takes rows 297 to 299 and slots 100 to 127 are skipped.
    if (r0 >= r1) continue;
    const std::int64_t g = r1 - r0;
    S.assign(static_cast<std::size_t>(g * nc), 0.0f);
    for (std::int64_t r = 0; r < g; ++r)
      for (std::int64_t j = 0; j < nc; ++j) {
        const float x = X[(r0 + r) * nc + j];
        // Only the centred branch flushes here. Uncentred values enter the chain as they are, and
        // the slot's cell is flushed once at the end.
        S[r * nc + j] = centre ? flush(flush(x) - flush(mean[j])) : x;
      }
    std::fill(z.begin(), z.end(), 0.0f);
    std::int64_t r = 0;
    for (; r + 4 <= g; r += 4) {
      const float* s0r = S.data() + r * nc;
      for (std::int64_t a = 0; a < nc; ++a) {
        const __m256 x0 = _mm256_set1_ps(s0r[a]), x1 = _mm256_set1_ps(s0r[nc + a]);
        const __m256 x2 = _mm256_set1_ps(s0r[2 * nc + a]), x3 = _mm256_set1_ps(s0r[3 * nc + a]);
        float* zr = z.data() + a * nc;
        std::int64_t b = 0;
        for (; b + 8 <= nc; b += 8) {
          __m256 acc = _mm256_loadu_ps(zr + b);
          // The four steps must stay in this order: a fused chain rounds after each step, so
          // swapping rows would change bits. The scalar tail over b and the leftover-row loop
          // follow the same row order, so a cell's result does not depend on which loop handles
          // it.
          acc = _mm256_fmadd_ps(x0, _mm256_loadu_ps(s0r + b), acc);
          acc = _mm256_fmadd_ps(x1, _mm256_loadu_ps(s0r + nc + b), acc);
          acc = _mm256_fmadd_ps(x2, _mm256_loadu_ps(s0r + 2 * nc + b), acc);
          acc = _mm256_fmadd_ps(x3, _mm256_loadu_ps(s0r + 3 * nc + b), acc);
          _mm256_storeu_ps(zr + b, acc);
        }
        for (; b < nc; ++b) {
          float acc = zr[b];
          for (std::int64_t d = 0; d < 4; ++d) acc = std::fma(s0r[d * nc + a], s0r[d * nc + b], acc);
          zr[b] = acc;
        }
      }
    }
    // Takes the last g mod 4 rows one at a time, continuing the chains already in z.
    for (; r < g; ++r) {
      const float* sr = S.data() + r * nc;
      for (std::int64_t a = 0; a < nc; ++a)
        for (std::int64_t b = 0; b < nc; ++b) z[a * nc + b] = std::fma(sr[a], sr[b], z[a * nc + b]);
    }
    // The slot's only write to P. Slots own disjoint blocks of cells floats, so tasks with
    // different slot ranges never touch the same element.
    for (std::int64_t c = 0; c < cells; ++c) P[s * cells + c] = flush(z[c]);
  }
}

// X^T X with the GEMM oracle's bits (op 2, the standard leaf length of k) for a k x n
// row-major X, of X itself or, with a mean, of the centred matrix host_shift_columns(X,
// mean, -1) (the same flushed values, formed on the fly). Element (i, j) is the oracle's
// fold of its leaf partials; the leaves of one element are folded as they come by a
// binary counter, which forms the balanced tree. Output tiles of 16 x 16 on and above the
// diagonal are independent work items, split over tasks in contiguous ranges; for each
// leaf a task copies the 16-column strips its tiles need (flushed, or centred) into small
// packed buffers, then walks them with 4 x 16 register tiles, every fused multiply-add
// flushed. Since
// fma(a, b, z) = fma(b, a, z), the lower triangle is the mirror of the upper.
constexpr std::int64_t kGramTile = 16;

// Sixteen float lanes with 64-byte alignment, for the packed strips.
struct alignas(64) Lane16 {
  // Exactly 64 bytes with no padding, so a vector of these can be walked as one flat float array
  // while keeping the alignment the aligned stores need.
  float f[16];
};

// Leaf partials of one 16 x 16 tile into out[r·16 + c] (see wide_gram_leaf).
void gram_leaf(const float* Ap, const float* Bp, std::int64_t rows, float* out) {
  // Both kernels must give the same bits for a leaf, because the choice depends on the machine and
  // the results must not.
  if (core::wide_kernels()) return wide_gram_leaf(Ap, Bp, rows, out);
  gram_detail::gram_leaf<core::Lanes8>(Ap, Bp, rows, out);
}

// Splits the k rows into nl leaves of L rows and the output into nb x nb tiles. Each task packs a
// leaf, computes that leaf's partial for each of its tiles and folds it into the tile's own stack;
// the stacks are collapsed at the end and written to G. Both callers come here only above 128
// columns.
std::vector<float> gram_tn_oracle(const float* X, const float* mean, std::int64_t n, std::int64_t k) {
  std::vector<float> G(static_cast<std::size_t>(n * n), 0.0f);
  if (n <= 0 || k <= 0) return G;
  const std::int64_t L = gemm::host::standard_leaf_length(k);
  const std::int64_t nl = (k + L - 1) / L;
  const std::int64_t nb = (n + kGramTile - 1) / kGramTile;
  std::vector<std::pair<std::int64_t, std::int64_t>> items;
  // Lists the tiles with bj >= bi, row by row. For n = 130, nb is 9 and there are 45 items.
  for (std::int64_t bi = 0; bi < nb; ++bi)
    for (std::int64_t bj = bi; bj < nb; ++bj) items.emplace_back(bi, bj);
  const std::int64_t n_items = static_cast<std::int64_t>(items.size());
  // Padded to whole strips, so the two 8-lane loads in pack stay inside the list even when the
  // last strip has fewer than 16 columns.
  std::vector<float> fmean(static_cast<std::size_t>(nb * kGramTile), 0.0f);
  if (mean)
    for (std::int64_t c = 0; c < n; ++c) fmean[c] = flush(mean[c]);
  constexpr std::int64_t kCells = kGramTile * kGramTile;
  // Room for the deepest stack: the fold holds at most one entry per set bit of the number of
  // leaves seen so far, which bit_width(nl) bounds.
  const std::int64_t depth_max = 2 + std::bit_width(static_cast<std::uint64_t>(nl));
  const std::int64_t strip_len = L * kGramTile;
  // Strip s of the leaf's rows [p0, p1): columns 16s .. 16s + 15 as the oracle reads them
  // (flushed, or centred and flushed), zeros past n.
  auto pack = [&](float* dst, std::int64_t s, std::int64_t p0, std::int64_t p1) {
    const std::int64_t c0 = s * kGramTile, w = std::min(kGramTile, n - c0);
    const __m256 m0 = _mm256_loadu_ps(fmean.data() + c0), m1 = _mm256_loadu_ps(fmean.data() + c0 + 8);
    const __m256 minus = _mm256_set1_ps(-1.0f);
    for (std::int64_t p = p0; p < p1; ++p) {
      const float* row = X + p * n + c0;
      float* d = dst + (p - p0) * kGramTile;
      if (w == kGramTile) {
        __m256 x0 = flush8(_mm256_loadu_ps(row)), x1 = flush8(_mm256_loadu_ps(row + 8));
        if (mean) {
          // Subtracts the mean as a fused multiply-add with -1, the same operation and flushes as
          // host_shift_columns, so packing on the fly matches a matrix centred beforehand.
          x0 = flush8(_mm256_fmadd_ps(minus, m0, x0));
          x1 = flush8(_mm256_fmadd_ps(minus, m1, x1));
        }
        _mm256_store_ps(d, x0);
        _mm256_store_ps(d + 8, x1);
      } else {
        for (std::int64_t c = 0; c < w; ++c)
          d[c] = mean ? flush(std::fma(-1.0f, fmean[c0 + c], flush(row[c]))) : flush(row[c]);
        // Zero columns let the kernel work on full 16 x 16 tiles; the cells they produce are
        // dropped when G is written.
        for (std::int64_t c = w; c < kGramTile; ++c) d[c] = 0.0f;
      }
    }
  };
  // One task: a contiguous range of tiles, leaf by leaf, so each leaf's rows are read once
  // per task for all the strips its tiles need.
  auto run = [&](std::int64_t it0, std::int64_t it1) {
    const std::int64_t count = it1 - it0;
    std::vector<float> stacks(static_cast<std::size_t>(count * depth_max * kCells), 0.0f);
    std::vector<Lane16> strips(static_cast<std::size_t>(nb * strip_len / 16));
    float* sp = reinterpret_cast<float*>(strips.data());
    std::vector<char> needed(static_cast<std::size_t>(nb), 0);
    // Marks the strips used by this task's tiles as rows or columns. The others are never packed,
    // so their buffers must not be read.
    for (std::int64_t it = it0; it < it1; ++it) needed[items[it].first] = needed[items[it].second] = 1;
    std::int64_t depth = 0;
    for (std::int64_t l = 0; l < nl; ++l) {
      const std::int64_t p0 = l * L, p1 = std::min(p0 + L, k);
      for (std::int64_t st = 0; st < nb; ++st)
        if (needed[st]) pack(sp + st * strip_len, st, p0, p1);
      // The trailing one bits of l tell how many finished subtrees the new leaf completes. Leaves
      // 0, 1, 2, 3 give 0, 1, 0, 2 pops: leaf 1 joins leaf 0, leaf 2 waits, and leaf 3 joins leaf
      // 2 and then the pair 0-1.
      const std::int64_t pops = std::countr_one(static_cast<std::uint64_t>(l));
      for (std::int64_t it = it0; it < it1; ++it) {
        const float* Ap = sp + items[it].first * strip_len;
        const float* Bp = sp + items[it].second * strip_len;
        float* stack = stacks.data() + (it - it0) * depth_max * kCells;
        alignas(64) float part[kCells];
        gram_leaf(Ap, Bp, p1 - p0, part);
        for (std::int64_t cell = 0; cell < kCells; cell += 8) {
          __m256 v = _mm256_load_ps(part + cell);
          // Merges from the top of the stack down, older partial on the left, so the smallest
          // subtree is joined first. The result lands in the slot of the oldest entry it absorbed.
          for (std::int64_t q = 0; q < pops; ++q)
            v = flush8(_mm256_add_ps(flush8(_mm256_loadu_ps(stack + (depth - 1 - q) * kCells + cell)), flush8(v)));
          _mm256_storeu_ps(stack + (depth - pops) * kCells + cell, v);
        }
      }
      // Updated once per leaf, after the tile loop, because all tiles of a task have seen the same
      // leaves and share one depth. At l = 3 it goes from 2 to 2 - 2 + 1 = 1.
      depth = depth - pops + 1;
    }
    for (std::int64_t it = it0; it < it1; ++it) {
      const float* stack = stacks.data() + (it - it0) * depth_max * kCells;
      const std::int64_t i0 = items[it].first * kGramTile, j0 = items[it].second * kGramTile;
      for (std::int64_t c = 0; c < kCells; ++c) {
        // Collapses what is left when nl is not a power of two, newest first. With 7 leaves the
        // stack holds 0-3, 4-5 and 6, so 6 joins 4-5 and that sum joins 0-3. At least one leaf has
        // run, as k > 0, so depth - 1 is a valid index.
        float v = stack[(depth - 1) * kCells + c];
        for (std::int64_t d = depth - 2; d >= 0; --d) v = flush(flush(stack[d * kCells + c]) + flush(v));
        const std::int64_t i = i0 + c / kGramTile, j = j0 + c % kGramTile;
        // Skips padded cells past n. Each tile covers its own cells of G, so tasks write without
        // locking.
        if (i < n && j < n) G[i * n + j] = flush(v);
      }
    }
  };
  // Small products stay on the calling thread. At n = 129 that means up to 63 rows, as 129 * 129 *
  // 63 is just below 2^20.
  if (n * n * k < (std::int64_t{1} << 20)) run(0, n_items);
  else core::parallel_ranges(n_items, run);
  // Must wait until all tiles are done, since it reads the upper triangle that the tasks fill.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < i; ++j) G[i * n + j] = G[j * n + i];
  return G;
}

// The 60 sweeps and 1e-7 are spelled out here and passed separately to host_eigh_rr in
// host_eig_and_truncate; change them together.
std::string non_convergence_message(std::int64_t n) {
  return "the device Jacobi did not converge in 60 sweeps at n_cols = " + std::to_string(n) +
         " (round-robin order) against a tolerance of " + fmt_f64(1e-7) +
         ". cuSOLVER's syevj has the same failure mode and the same remedy, which is more sweeps. A "
         "non-symmetric covariance produces this too; see check_covariance_is_symmetric.";
}

}  // namespace

// The first failing check decides the message. The n_rows check also keeps the divisor n_rows - 1
// in host_pca_fit above zero.
void host_pca_validate(std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_components) {
  if (n_cols < 2) throw Refusal("Parameter n_cols: number of columns cannot be less than two");
  if (n_rows < 2) throw Refusal("Parameter n_rows: number of rows cannot be less than two");
  if (n_components < 1) throw Refusal("Parameter n_components: number of components cannot be less than one");
  if (n_components > n_cols) throw Refusal("n_components cannot exceed n_cols");
}

void host_sign_flip(std::span<float> V, std::int64_t n) {
  if (n <= 0) return;
  require(static_cast<std::int64_t>(V.size()) >= n * n, "host_sign_flip: list shorter than n*n");
  // Columns are independent.
  core::parallel_work(n, 3 * n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t j = b; j < e; ++j) host_sign_flip_column(V.data(), n, n, j);
  });
}

void host_sign_flip_column(float* U, std::int64_t m, std::int64_t k, std::int64_t j) {
  float mx = 0.0f;
  for (std::int64_t i = 0; i < m; ++i) {
    const float v = std::fabs(U[i * k + j]);
    // A comparison with NaN is false, so NaNs never become the maximum.
    if (v > mx) mx = v;
  }
  // Takes the first element that reaches the maximum, so ties have one answer. For (0.6, -0.8,
  // 0.8) the pivot is row 1, which is negative, and the column becomes (-0.6, 0.8, -0.8). An
  // all-NaN column finds no pivot; an all-zero one has a pivot that is not below zero, and both
  // stay as they are.
  std::int64_t pivot = -1;
  for (std::int64_t i = 0; i < m && pivot < 0; ++i)
    if (std::fabs(U[i * k + j]) == mx) pivot = i;
  if (pivot < 0 || !(U[pivot * k + j] < 0.0f)) return;
  for (std::int64_t i = 0; i < m; ++i)
    U[i * k + j] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(U[i * k + j]) ^ 0x80000000u);
}

std::vector<float> host_shift_columns(std::span<const float> X, std::span<const float> v, float alpha,
                                      std::int64_t n_rows, std::int64_t n_cols) {
  if (n_rows <= 0 || n_cols <= 0) return {};
  const std::int64_t total = n_rows * n_cols;
  require(static_cast<std::int64_t>(X.size()) >= total && static_cast<std::int64_t>(v.size()) >= n_cols,
          "host_shift_columns: list shorter than its shape");
  std::vector<float> out(static_cast<std::size_t>(total));
  std::vector<float> fv(v.begin(), v.begin() + n_cols);
  // Flushes the shift once up front, since it is reused for every row.
  for (float& x : fv) x = flush(x);
  // Elements are independent: eight at a time, and large matrices by row ranges in tasks.
  auto rows = [&](std::int64_t r0, std::int64_t r1) {
    const __m256 va = _mm256_set1_ps(alpha);
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* x = X.data() + r * n_cols;
      float* o = out.data() + r * n_cols;
      std::int64_t c = 0;
      for (; c + 8 <= n_cols; c += 8)
        _mm256_storeu_ps(o + c, flush8(_mm256_fmadd_ps(va, _mm256_loadu_ps(fv.data() + c),
                                                       flush8(_mm256_loadu_ps(x + c)))));
      // Columns past the last full group of eight, with the same fused step and flushes as the
      // vector loop, so a column's position does not affect its bits.
      for (; c < n_cols; ++c) o[c] = flush(std::fma(alpha, fv[c], flush(x[c])));
    }
  };
  if (total < kParallelElements) rows(0, n_rows);
  else core::parallel_ranges(n_rows, rows);
  return out;
}

float host_halving_sum(std::span<const float> values) {
  if (values.empty()) return 0.0f;
  std::vector<float> copy(values.begin(), values.end());
  // Folds the upper half onto the lower until one value is left: four values give (a + c) + (b +
  // d). The length must be a power of two; with three, h starts at 1 and the third value is never
  // added.
  for (std::size_t h = copy.size() / 2; h > 0; h /= 2)
    for (std::size_t i = 0; i < h; ++i) copy[i] = copy[i] + copy[h + i];
  return copy[0];
}

std::vector<float> host_column_mean(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols) {
  if (n_cols <= 0) return {};
  const std::int64_t rows = std::max<std::int64_t>(n_rows, 0);
  require(static_cast<std::int64_t>(X.size()) >= rows * n_cols, "host_column_mean: list shorter than its shape");
  std::vector<float> out(static_cast<std::size_t>(n_cols));
  std::vector<float> lanes(128);
  for (std::int64_t c = 0; c < n_cols; ++c) {
    for (std::int64_t l = 0; l < 128; ++l) {
      float acc = 0.0f;
      // Lane l sums rows l, l + 128, l + 256 and so on, so nearby rows go to different lanes.
      // Lanes past the row count stay zero.
      for (std::int64_t r = l; r < rows; r += 128) acc = acc + X[r * n_cols + c];
      lanes[l] = acc;
    }
    const float total = flush(host_halving_sum(lanes));
    // Divides by n_rows as given, not by the clamped count; with zero rows this is 0 / 0, a NaN.
    out[c] = flush(total / static_cast<float>(n_rows));
  }
  return out;
}

std::vector<float> host_gram_splitk(std::span<const float> X, std::span<const float> mean, bool centre,
                                    std::int64_t n_cols, std::int64_t n_rows) {
  if (n_cols <= 0) return {};
  const std::int64_t cells = n_cols * n_cols;
  const std::int64_t rows = std::max<std::int64_t>(n_rows, 0);
  require(static_cast<std::int64_t>(X.size()) >= rows * n_cols, "host_gram_splitk: X shorter than its shape");
  if (centre) require(static_cast<std::int64_t>(mean.size()) >= n_cols, "host_gram_splitk: mean shorter than n_cols");
  // Rows per slot, rounded up and at least 1, so that zero rows still give a valid slot size.
  const std::int64_t kc = std::max<std::int64_t>((rows + kSlots - 1) / kSlots, 1);
  // The zeros matter: slots without rows are skipped by gram_chunks but still added below.
  std::vector<float> P(static_cast<std::size_t>(kSlots * cells), 0.0f);
  const std::int64_t h = cells * rows < (std::int64_t{1} << 17) ? 1 : core::host_task_count(kSlots, kSlots);
  const std::int64_t spt = (kSlots + h - 1) / h;
  const float* mp = centre ? mean.data() : nullptr;
  auto chunks = [&](std::int64_t t) {
    // Both ends are clamped because spt is rounded up. With h = 50, spt is 3, task 42 gets slots
    // 126 and 127, and tasks 43 to 49 get an empty range.
    gram_chunks(X.data(), mp, centre, n_cols, rows, kc, P.data(), std::min(t * spt, kSlots),
                std::min((t + 1) * spt, kSlots));
  };
  if (h == 1) chunks(0);
  else core::host_parallelize(chunks, h);
  std::vector<float> G(static_cast<std::size_t>(cells));
  for (std::int64_t c = 0; c < cells; ++c) {
    float acc = 0.0f;
    // Runs on the calling thread in slot order after all tasks end, which keeps the sum
    // independent of how slots were shared out.
    for (std::int64_t s = 0; s < kSlots; ++s) acc = flush(acc + flush(P[s * cells + c]));
    G[c] = flush(acc);
  }
  return G;
}

std::vector<float> host_gemm_tn(std::span<const float> X, std::int64_t n_cols, std::int64_t n_rows) {
  // The two routes add in different orders and can round differently, so this limit is part of the
  // result. host_centred_gram uses the same one.
  if (n_cols <= 128) return host_gram_splitk(X, {}, false, n_cols, n_rows);
  const std::int64_t rows = std::max<std::int64_t>(n_rows, 0);
  require(static_cast<std::int64_t>(X.size()) >= rows * n_cols, "host_gemm_tn: X shorter than its shape");
  return gram_tn_oracle(X.data(), nullptr, n_cols, rows);
}

Spectrum host_order_truncate_spectrum(std::vector<double> ev, std::vector<double> V, std::int64_t n,
                                      std::int64_t k, std::int64_t scale_count) {
  // A k above n would index past the end of order below.
  if (k > n || static_cast<std::int64_t>(ev.size()) < n || static_cast<std::int64_t>(V.size()) < n * n)
    DERUZO_ABORT("host_order_truncate_spectrum: index out of range");
  std::vector<std::int64_t> order(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  for (std::int64_t i = 0; i < n; ++i) order[i] = i;
  // Sorts indices, not values, so eigenvalues and eigenvector columns stay paired. For ev = (1, 4,
  // 3) the order becomes 1, 2, 0.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i + 1; j < n; ++j)
      if (ev[order[j]] > ev[order[i]]) std::swap(order[i], order[j]);
  double total = 0.0;
  // Sums all eigenvalues, kept and dropped, in their original order. With (1, 4, 3) and k = 2 the
  // total is 8, the ratios are 0.5 and 0.375, and the noise is the dropped 1.
  for (std::int64_t i = 0; i < n; ++i) total = total + ev[i];
  Spectrum out;
  const double scale = static_cast<double>(scale_count);
  for (std::int64_t c = 0; c < k; ++c) {
    const std::int64_t idx = order[c];
    for (std::int64_t r = 0; r < n; ++r) out.components.push_back(V[r * n + idx]);
    out.explained_variance.push_back(ev[idx]);
    // An all-zero spectrum reports ratio 0 instead of dividing by zero.
    out.explained_variance_ratio.push_back(total == 0.0 ? 0.0 : ev[idx] / total);
    // A negative eigenvalue, which rounding can produce for a rank-deficient matrix, gives NaN
    // here.
    out.singular_values.push_back(std::sqrt(ev[idx] * scale));
  }
  if (k >= n || k > scale_count) {
    out.noise_variance = 0.0;
  } else {
    double s = 0.0;
    for (std::int64_t j = k; j < n; ++j) s = s + ev[order[j]];
    out.noise_variance = s / static_cast<double>(n - k);
  }
  return out;
}

Spectrum host_eig_and_truncate(std::vector<float> G, std::int64_t n, std::int64_t n_components,
                               std::int64_t scale_count) {
  // Must come before G is moved into the solver; the returned scale is needed afterwards to bring
  // the eigenvalues back.
  const x_decomp::EsScale scale = x_decomp::host_es_scale(G, n * n);
  x_decomp::EighResult r =
      x_decomp::host_eigh_rr(std::move(G), std::vector<float>(static_cast<std::size_t>(n * n), 0.0f), n, 60, 1e-7f);
  x_decomp::host_es_unscale_diagonal(r.a, n, scale);
  if (!r.ok) throw Refusal(non_convergence_message(n));
  host_sign_flip(r.v, n);
  std::vector<double> ev(static_cast<std::size_t>(n));
  // The solver leaves the eigenvalues on the diagonal of r.a, at index i * n + i. They are read
  // after the unscaling, so they are in the units of G.
  for (std::int64_t i = 0; i < n; ++i) ev[i] = r.a[i * (n + 1)];
  std::vector<double> V64(r.v.begin(), r.v.begin() + n * n);
  r.v = {};
  return host_order_truncate_spectrum(std::move(ev), std::move(V64), n, n_components, scale_count);
}

std::vector<float> host_centred_gram(std::span<const float> X, std::span<const float> mean, std::int64_t n_rows,
                                     std::int64_t n_cols) {
  if (n_cols <= 128) return host_gram_splitk(X, mean, true, n_cols, n_rows);
  const std::int64_t rows = std::max<std::int64_t>(n_rows, 0);
  require(static_cast<std::int64_t>(X.size()) >= rows * n_cols && static_cast<std::int64_t>(mean.size()) >= n_cols,
          "host_centred_gram: list shorter than its shape");
  return gram_tn_oracle(X.data(), mean.data(), n_cols, rows);
}

PcaFit host_pca_fit(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols, std::int64_t n_components) {
  host_pca_validate(n_rows, n_cols, n_components);
  std::vector<float> mean = core::host_column_mean_tiled(X, n_rows, n_cols);
  std::vector<float> G = host_centred_gram(X, mean, n_rows, n_cols);
  // The reciprocal is rounded to float32 once and multiplied in. Dividing each cell by n_rows - 1
  // instead could round differently.
  const float r = 1.0f / static_cast<float>(n_rows - 1);
  for (float& g : G) g = flush(g * r);
  Spectrum s = host_eig_and_truncate(std::move(G), n_cols, n_components, n_rows - 1);
  // Filled by position. The first four fields have the same type, so a swapped pair would still
  // compile.
  return {std::move(s.components), std::move(s.explained_variance), std::move(s.explained_variance_ratio),
          std::move(s.singular_values), s.noise_variance, std::move(mean)};
}

std::vector<float> host_column_variance(std::span<const float> X, std::int64_t n_rows, std::int64_t n_cols) {
  // Empty shapes go to host_column_mean, which has defined results for them; the tiled mean is
  // used only with at least one row and one column.
  const bool tiled = n_rows >= 1 && n_cols >= 1;
  auto means_of = [&](std::span<const float> M) {
    return tiled ? core::host_column_mean_tiled(M, n_rows, n_cols) : host_column_mean(M, n_rows, n_cols);
  };
  const std::vector<float> means = means_of(X);
  std::vector<float> D = host_shift_columns(X, means, -1.0f, n_rows, n_cols);
  for (float& d : D) d = flush(d * d);
  // The mean of the squared deviations divides by n_rows, not n_rows - 1: a column (1, 3) has mean
  // 2 and variance 1.
  return means_of(D);
}

namespace {

// An unevaluated sum: hi is the rounded value and lo the rounding error it lost.
struct FF {
  float hi, lo;
};

// Float-float total of the column variances, every float32 operation flushed.
float float_float_total(const std::vector<float>& values) {
  const std::int64_t n = static_cast<std::int64_t>(values.size());
  // Each of the 256 lanes takes a run of u neighbouring values. For 300 values u is 2, lane 149
  // takes the last two and later lanes stay zero.
  const std::int64_t u = (n + 255) / 256;
  std::vector<FF> lanes(256, FF{0.0f, 0.0f});
  for (std::int64_t l = 0; l < 256; ++l) {
    float s = 0.0f, c = 0.0f;
    for (std::int64_t i = l * u; i < std::min((l + 1) * u, n); ++i) {
      const float x = flush(values[i]);
      s = flush(s);
      const float t = flush(s + x);
      const float b = flush(t - s);
      const float a = flush(t - b);
      // Recovers what the addition t = s + x rounded away. With s = 2^24 and x = 1, t stays 2^24,
      // b is 0, a is 2^24 and e is 1. The order of operations matters, and a compiler allowed to
      // reassociate floats would cancel the term to zero.
      const float e = flush(flush(x - b) + flush(s - a));
      c = flush(c + e);
      // Moves the part of the carried error that fits into the sum and keeps the rest in c. In the
      // example a second 1 makes c 2, s becomes 2^24 + 2 and c returns to 0.
      const float s2 = flush(t + c);
      c = flush(c - flush(s2 - t));
      s = s2;
    }
    lanes[l] = {s, c};
  }
  // Folds lane i + stride onto lane i, halving the active lanes each round until lane 0 holds the
  // total. Each merge adds the hi parts and the lo parts with their own error terms, then
  // renormalises twice so lo stays small beside hi.
  for (std::int64_t stride = 128; stride >= 1; stride /= 2)
    for (std::int64_t i = 0; i < stride; ++i) {
      const float ah = lanes[i].hi, al = lanes[i].lo, bh = lanes[i + stride].hi, bl = lanes[i + stride].lo;
      const float s = flush(ah + bh);
      const float v = flush(s - ah);
      const float e = flush(flush(ah - flush(s - v)) + flush(bh - v));
      const float t = flush(al + bl);
      const float w = flush(t - al);
      const float f = flush(flush(al - flush(t - w)) + flush(bl - w));
      const float uu = flush(e + t);
      const float s2 = flush(s + uu);
      const float e2 = flush(uu - flush(s2 - s));
      const float g = flush(f + e2);
      const float s3 = flush(s2 + g);
      lanes[i] = {s3, flush(g - flush(s3 - s2))};
    }
  return flush(lanes[0].hi + lanes[0].lo);
}

}  // namespace

void host_tsvd_explained(const float* X, const float* C, float* explained, float* ratio, std::int64_t n_rows,
                         std::int64_t n_cols, std::int64_t K) {
  host_pca_validate(n_rows, n_cols, K);
  std::vector<float> Z(static_cast<std::size_t>(n_rows * K), 0.0f);
  // Projects the rows onto the K components: Z is X times the transpose of C, one column per
  // component.
  core::host_gemm_nt_into(X, C, Z.data(), n_rows, K, n_cols, core::host_task_count(n_rows));
  const std::vector<float> varZ = host_column_variance(Z, n_rows, K);
  const std::vector<float> Xcopy(X, X + n_rows * n_cols);
  const std::vector<float> varX = host_column_variance(Xcopy, n_rows, n_cols);
  // Totals the variance over all n_cols columns of X, not the K projected ones, so the ratios show
  // how much a truncated set explains.
  const float total = float_float_total(varX);
  for (std::int64_t j = 0; j < K; ++j) {
    explained[j] = varZ[j];
    // A zero total, as for an all-zero X, and a NaN total both fail this test and give ratio 0.
    ratio[j] = total > 0.0f ? flush(varZ[j] / total) : 0.0f;
  }
}

}  // namespace deruzo::decomposition::host
