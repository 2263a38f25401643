/*
 * Implements the CPU kernels of HostExec: matrix products, sums, distances, elementwise work,
 * random fills and LU factoring with its solves. Methods that take spans check them against the
 * shape first, while those that take raw pointers rely on the caller for sizes. Kernels built on
 * xd_parallel cut the work by shape rather than by worker count, and a task writes its own part of
 * the output. The LU functions form a chain: lu leaves factors and pivots, which lu_aux and
 * lu_solve_rl read through pivots_to_perm.
 */
#include "x_decomp/host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/flush.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/cells.hpp"
#include "x_decomp/draws.hpp"
#include "x_decomp/host_ew.hpp"
#include "x_decomp/host_lda.hpp"
#include "x_decomp/host_simd.hpp"

namespace deruzo::x_decomp::host {
namespace {

using host_simd::kBlock;

// Aborts instead of returning an error, so the code after it can index raw pointers without
// further checks. A longer list is accepted; a negative size is not.
void require(std::size_t have, std::int64_t need, const char* what) {
  if (need < 0 || have < static_cast<std::size_t>(need))
    DERUZO_ABORT(std::string("x_decomp host: ") + what + " shorter than its shape");
}

// Rounds up for a >= 0 and b > 0: 33 rows in blocks of 32 make 2 tasks, and a = 0 makes none.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// Sequential flushed column sums of rows [r0, r1) into out (cols values), 8 columns per vector.
void colsum_rows(const float* X, float* out, std::int64_t r0, std::int64_t r1, std::int64_t cols) {
  std::int64_t j = 0;
  for (; j + 8 <= cols; j += 8) {
    __m256 s = _mm256_setzero_ps();
    for (std::int64_t r = r0; r < r1; ++r) s = flush8(_mm256_add_ps(s, flush8(_mm256_loadu_ps(X + r * cols + j))));
    _mm256_storeu_ps(out + j, s);
  }
  // The leftover columns follow the same chain as a vector lane, flushing the input, adding, then
  // flushing the sum, so a column's result does not depend on which loop handles it.
  for (; j < cols; ++j) {
    float s = 0.0f;
    for (std::int64_t r = r0; r < r1; ++r) s = flush(s + flush(X[r * cols + j]));
    out[j] = s;
  }
}

// Sequential flushed sum of X[r][c0 .. c1).
float row_run(const float* row, std::int64_t c0, std::int64_t c1) {
  float s = 0.0f;
  for (std::int64_t j = c0; j < c1; ++j) s = flush(s + flush(row[j]));
  return s;
}

}  // namespace

void HostExec::gemm(std::span<const float> A, std::span<const float> B, std::span<float> C, std::int64_t m,
                    std::int64_t k, std::int64_t n, bool transA, bool transB) {
  require(A.size(), m * k, "A");
  require(B.size(), k * n, "B");
  require(C.size(), m * n, "C");
  if (m == 0 || n == 0) return;
  // The row-dot route receives neither n nor the transpose flags, so gemm_reads_first decides
  // which shapes may bypass the engine.
  if (!gemm_reads_first(m, n, transA)) {
    xd_parallel([&](std::int64_t t) { host_simd::rowdot_task(t, A.data(), B.data(), C.data(), m, k); },
                ceil_div(m, host_simd::kRowdotRows));
    return;
  }
  _gemm_simd(A, B, C, m, k, n, transA, transB);
}

void HostExec::_gemm_simd(std::span<const float> A, std::span<const float> B, std::span<float> C, std::int64_t m,
                          std::int64_t k, std::int64_t n, bool transA, bool transB) {
  require(A.size(), m * k, "A");
  require(B.size(), k * n, "B");
  require(C.size(), m * n, "C");
  // Fused chains in blocks of 4096, the block results added in order. The engine takes the
  // transposed product itself where that needs fewer register tiles.
  gemm::host::EngineOptions opt;
  opt.max_tasks = gemm::host::engine_default_tasks();
  // An operand is a pointer with a row step and a column step, so transposing swaps the steps and
  // moves no data. With m = 2, k = 3 and transA, element (1, 2) of op(A) is read at 1 * 1 + 2 * 2
  // = 5 of the stored 3 x 2 list.
  gemm::host::engine_gemm({kBlock, gemm::host::ChainFold::InOrder, false}, m, n, k,
                          transA ? gemm::host::Operand{A.data(), 1, m} : gemm::host::Operand{A.data(), k, 1},
                          transB ? gemm::host::Operand{B.data(), 1, k} : gemm::host::Operand{B.data(), n, 1},
                          gemm::host::Output{C.data(), n, 1}, opt);
}

namespace {

gemm::host::PackedLeft pack_of(std::span<const float> X, std::int64_t m, std::int64_t k, bool transX) {
  require(X.size(), m * k, "X");
  gemm::host::EngineOptions opt;
  opt.max_tasks = gemm::host::engine_default_tasks();
  return {{kBlock, gemm::host::ChainFold::InOrder, false},
          m,
          k,
          transX ? gemm::host::Operand{X.data(), 1, m} : gemm::host::Operand{X.data(), k, 1},
          opt};
}

}  // namespace

// Prepares op(X) once for several products. The list, shape and flag are kept beside the packed
// form because left and right fall back to gemm with the unpacked X.
HostExec::GemmPack::GemmPack(std::span<const float> X, std::int64_t m, std::int64_t k, bool transX)
    : x_(X), m_(m), k_(k), t_(transX), packed_(pack_of(X, m, k, transX)) {}

void HostExec::GemmPack::left(std::span<const float> B, std::span<float> C, std::int64_t n, bool transB) const {
  require(B.size(), k_ * n, "B");
  require(C.size(), m_ * n, "C");
  if (m_ == 0 || n == 0) return;
  // This is the same test that gemm makes on the same arguments, so the fallback call ends in the
  // row-dot route and a packed product follows the route of a plain one.
  if (!gemm_reads_first(m_, n, t_)) {
    gemm(x_, B, C, m_, k_, n, t_, transB);
    return;
  }
  packed_.multiply(n, transB ? gemm::host::Operand{B.data(), 1, k_} : gemm::host::Operand{B.data(), n, 1},
                   {C.data(), n, 1});
}

// Cᵀ = op(X)·op(A)ᵀ has the elements of C with the same chains (the engine's transposed form).
void HostExec::GemmPack::right(std::span<const float> A, std::span<float> C, std::int64_t n, bool transA) const {
  require(A.size(), n * k_, "A");
  require(C.size(), n * m_, "C");
  if (m_ == 0 || n == 0) return;
  if (!gemm_reads_first(n, m_, transA)) {
    // The product needs op(X) transposed, hence the inverted flag: an X stored as m x k must be
    // read transposed when t_ is false.
    gemm(A, x_, C, n, k_, m_, transA, !t_);
    return;
  }
  // The roles are turned round: A is presented as its transpose, and the output steps of 1 and m_
  // place the engine's element (i, j) at row j, column i of C.
  packed_.multiply(n, transA ? gemm::host::Operand{A.data(), n, 1} : gemm::host::Operand{A.data(), 1, k_},
                   {C.data(), 1, m_});
}

void HostExec::colsum(std::span<const float> X, std::span<float> out, std::int64_t rows, std::int64_t cols) {
  require(X.size(), rows * cols, "X");
  require(out.size(), cols, "out");
  if (rows <= kBlock) {
    colsum_rows(X.data(), out.data(), 0, rows, cols);
    return;
  }
  // Long columns are summed per block and the block sums are then added in order by the same
  // routine, treating them as an nb x cols matrix. With blocks of 4096, 10000 rows make three
  // blocks of 4096, 4096 and 1808. The grouping follows from rows alone, so the rounding does not
  // change with the number of workers.
  const std::int64_t nb = ceil_div(rows, kBlock);
  std::vector<float> partial(static_cast<std::size_t>(nb * cols), 0.0f);
  xd_parallel(
      [&](std::int64_t b) {
        colsum_rows(X.data(), partial.data() + b * cols, kBlock * b, std::min(kBlock * (b + 1), rows), cols);
      },
      nb);
  colsum_rows(partial.data(), out.data(), 0, nb, cols);
}

void HostExec::rowsum(std::span<const float> X, std::span<float> out, std::int64_t rows, std::int64_t cols,
                      bool plain) {
  require(X.size(), rows * cols, "X");
  require(out.size(), rows, "out");
  const float* x = X.data();
  // plain keeps narrow rows on the calling thread. It has no effect on rows longer than kBlock,
  // which take the blocked path at the end.
  if (plain && cols <= kBlock) {
    for (std::int64_t r = 0; r < rows; ++r) out[r] = row_run(x + r * cols, 0, cols);
    return;
  }
  if (cols <= kBlock) {
    constexpr std::int64_t kGroup = 1024;
    xd_parallel(
        [&](std::int64_t g) {
          const std::int64_t r1 = std::min(kGroup * (g + 1), rows);
          std::int64_t r = kGroup * g;
          for (; r + 8 <= r1; r += 8) {
            __m256 s = _mm256_setzero_ps();
            for (std::int64_t j = 0; j < cols; ++j) {
              const float* c = x + r * cols + j;
              // Gathers column j of eight consecutive rows, so a lane carries the running sum of
              // one row and adds in the same order as row_run.
              const __m256 v = _mm256_setr_ps(c[0], c[cols], c[2 * cols], c[3 * cols], c[4 * cols], c[5 * cols],
                                              c[6 * cols], c[7 * cols]);
              s = flush8(_mm256_add_ps(s, flush8(v)));
            }
            _mm256_storeu_ps(out.data() + r, s);
          }
          for (; r < r1; ++r) out[r] = row_run(x + r * cols, 0, cols);
        },
        ceil_div(rows, kGroup));
    return;
  }
  const std::int64_t nb = ceil_div(cols, kBlock);
  std::vector<float> partial(static_cast<std::size_t>(nb * rows), 0.0f);
  xd_parallel(
      [&](std::int64_t r) {
        float s = 0.0f;
        for (std::int64_t b = 0; b < nb; ++b) {
          // Index b * rows + r gives task r its own slots in the shared buffer, and the block sums
          // are added in block order.
          partial[b * rows + r] = row_run(x + r * cols, kBlock * b, std::min(kBlock * (b + 1), cols));
          s = flush(s + partial[b * rows + r]);
        }
        out[r] = s;
      },
      rows);
}

void HostExec::sqdist(std::span<const float> a, std::span<const float> b, std::span<float> out, std::int64_t m,
                      std::int64_t n, std::int64_t d, std::int64_t metric, float p) {
  require(a.size(), m * d, "a");
  require(b.size(), n * d, "b");
  require(out.size(), m * n, "out");
  if (m <= 0 || n <= 0) return;
  // Metric 0 has a tiled kernel over a packed copy of b, which the tasks share read-only; the
  // other metrics are computed pair by pair, and p matters just there. With m = 100 there are 25
  // tiles of up to 4 rows and two items, covering tiles 0 to 15 and 16 to 24.
  if (metric == 0) {
    const std::vector<float> packed = host_simd::sqdist_prepare(b.data(), n, d);
    // Items of 16 row tiles: each packed column block is reused by 64 rows of a.
    const std::int64_t tiles = ceil_div(m, 4);
    xd_parallel(
        [&](std::int64_t g) {
          host_simd::sqdist_tiles(16 * g, std::min(16 * g + 16, tiles), a.data(), packed.data(), out.data(), m, n, d);
        },
        ceil_div(tiles, 16));
    return;
  }
  xd_parallel(
      [&](std::int64_t i) {
        for (std::int64_t j = 0; j < n; ++j)
          out[i * n + j] = cells::metric_pair(a.data() + i * d, b.data() + j * d, d, metric, p);
      },
      m);
}

void HostExec::knn_select(std::span<const float> dist, std::span<float> out_d, std::span<float> out_i,
                          std::int64_t rows, std::int64_t cols, std::int64_t k, bool exclude) {
  require(dist.size(), rows * cols, "dist");
  require(out_d.size(), rows * k, "out_d");
  require(out_i.size(), rows * k, "out_i");
  if (k <= 0) return;
  xd_parallel([&](std::int64_t r) { cells::knn_select_row(dist.data(), out_d.data(), out_i.data(), r, cols, k, exclude); },
              rows);
}

void HostExec::ew(std::int64_t op, const float* a, const float* b, std::int64_t b_mode, const float* c,
                  std::int64_t c_mode, float* out, std::int64_t n, std::int64_t width, float s) {
  if (width < 1) DERUZO_ABORT("x_decomp host: ew needs a positive row width");
  xd_parallel(
      [&](std::int64_t k) {
        // Chunks receive absolute index ranges with unshifted pointers, so ew_range can apply
        // b_mode, c_mode and width to positions in the whole list. The last chunk is cut at n.
        host_ew::ew_range(op, a, b, b_mode, c, c_mode, out, host_ew::kEwChunk * k,
                          std::min(n, host_ew::kEwChunk * (k + 1)), width, s);
      },
      ceil_div(n, host_ew::kEwChunk));
}

void HostExec::lda_rows(const float* X, const float* Bt, float* gamma, float* E, float* steps, std::int64_t docs,
                        std::int64_t K, std::int64_t V, float alpha, std::int64_t max_iter, float tol) {
  // Packed once before the parallel part and then just read, so the documents can share it.
  const std::vector<float> P = host_lda::lda_pack_t(Bt, K, V);
  xd_parallel(
      [&](std::int64_t d) {
        steps[d] = host_lda::lda_doc_row_host(X, Bt, P.data(), gamma, E, d, K, V, alpha, max_iter, tol);
      },
      docs);
}

void HostExec::rand(std::span<float> out, std::int64_t n, std::uint32_t seed, std::uint32_t stream,
                    std::int64_t mode) {
  require(out.size(), n, "out");
  // The chunk number goes in with seed and stream, so the split of the draws depends on n and not
  // on which worker runs a chunk.
  xd_parallel([&](std::int64_t k) { chunk(out.data(), n, seed, stream, mode, k); }, ceil_div(n, kDrawChunk));
}

void HostExec::rand_gamma(std::span<float> out, std::int64_t n, std::uint32_t seed, std::uint32_t stream,
                          float shape) {
  require(out.size(), n, "out");
  xd_parallel([&](std::int64_t k) { gamma_chunk(out.data(), n, seed, stream, shape, k); }, ceil_div(n, kDrawChunk));
}

void HostExec::absmax_sign(std::span<const float> x, std::span<float> out, std::int64_t rows, std::int64_t cols,
                           bool per_column) {
  require(x.size(), rows * cols, "x");
  require(out.size(), per_column ? cols : rows, "out");
  if (per_column) {
    // The item takes a start, a length and a step: column c starts at x + c and steps by cols,
    // while a row steps by 1.
    xd_parallel([&](std::int64_t c) { out[c] = cells::absmax_sign_item(x.data() + c, rows, cols); }, cols);
  } else {
    xd_parallel([&](std::int64_t r) { out[r] = cells::absmax_sign_item(x.data() + r * cols, cols, 1); }, rows);
  }
}

// Factors a in place by rows with partial pivoting. piv[k] is the 0-based row swapped with row k
// at step k, so piv[k] >= k. info[0] is the 1-based step of the first zero pivot, or 0 if there
// was none.
void HostExec::lu(float* a, std::int32_t* piv, float* info, std::int64_t n) {
  info[0] = 0.0f;
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t best_row = k;
    if (k < n - 1) {
      float best = std::fabs(flush(a[k * n + k]));
      for (std::int64_t i = k + 1; i < n; ++i) {
        const float c = std::fabs(flush(a[i * n + k]));
        // Strictly greater keeps the upper row on ties, and a NaN candidate does not win.
        if (c > best) {
          best = c;
          best_row = i;
        }
      }
      // Whole rows are swapped, including the columns already eliminated, so that earlier
      // multipliers move with their rows and the pivots describe one permutation of the full
      // matrix.
      if (best_row != k) std::swap_ranges(a + k * n, a + (k + 1) * n, a + best_row * n);
    }
    piv[k] = static_cast<std::int32_t>(best_row);
    const float p = flush(a[k * n + k]);
    if (p == 0.0f) {
      if (info[0] == 0.0f) info[0] = static_cast<float>(k + 1);
      // A zero pivot cannot divide the rows below, so this step's update is skipped and the
      // factoring goes on with the next column.
      continue;
    }
    const std::int64_t rem = n - k - 1;
    auto block = [&](std::int64_t i) {
      // Block i covers up to 32 rows below the pivot row. With n = 100 and k = 0, rem is 99 and
      // the fourth block has rows 97 to 99.
      host_simd::lu_rows(a, n, k, k + 1 + 32 * i, k + 1 + std::min(32 * (i + 1), rem), p);
    };
    // A step too small to pay for a parallel range runs its blocks here; blocks are
    // independent, so the bits are the same.
    if (rem * (n - k) < (std::int64_t{1} << 18)) {
      for (std::int64_t i = 0; i < ceil_div(rem, 32); ++i) block(i);
    } else {
      xd_parallel(block, ceil_div(rem, 32));
    }
  }
  cells::canonical_nans(a, n * n);
}

// Works on a copy, so a stays intact while b is overwritten with the solution. The solve runs
// whatever info[0] reports, so the caller has to read it before using b. With n or nrhs <= 0, info
// is not written.
void HostExec::lu_gesv(const float* a, float* b, float* info, std::int64_t n, std::int64_t nrhs) {
  if (n <= 0 || nrhs <= 0) return;
  std::vector<float> copy(a, a + n * n);
  std::vector<std::int32_t> piv(static_cast<std::size_t>(n));
  lu(copy.data(), piv.data(), info, n);
  lu_solve_rl(copy.data(), piv.data(), b, n, nrhs, false);
}

// Turns the swap list into perm, where perm[e] is the original row that ends at position e. It
// starts from piv[e] and walks back through the earlier swaps, which relies on piv[i] >= i. For
// piv = 2, 2, 2, position 2 goes from 2 to 1 at i = 1 and stays there, giving perm = 2, 0, 1.
void pivots_to_perm(const std::int32_t* piv, std::int64_t n, std::int64_t* perm) {
  for (std::int64_t e = 0; e < n; ++e) {
    std::int64_t idx = piv[e];
    for (std::int64_t i = e - 1; i >= 0; --i)
      if (idx == piv[i]) idx = i;
    perm[e] = idx;
  }
}

void HostExec::lu_aux(float* lu, const std::int32_t* piv, float* perm, float* iperm, float* diag, float* stats,
                      std::int64_t n, bool lift) {
  std::vector<std::int64_t> p(static_cast<std::size_t>(n));
  pivots_to_perm(piv, n, p.data());
  float largest = 0.0f, zeros = 0.0f, negatives = 0.0f, swaps = 0.0f;
  for (std::int64_t e = 0; e < n; ++e) {
    perm[e] = static_cast<float>(p[e]);
    iperm[p[e]] = static_cast<float>(e);
    const float d = lu[e * n + e];
    // Once largest is NaN it stays NaN, so a NaN on the diagonal reaches stats[0].
    if (!std::isnan(largest) && (std::isnan(d) || std::fabs(d) > largest)) largest = std::isnan(d) ? d : std::fabs(d);
    if (d == 0.0f) zeros += 1.0f;
    if (d < 0.0f) negatives += 1.0f;
    // With no zero on the diagonal, the parity of negatives plus swaps gives the sign of the
    // determinant.
    if (piv[e] != e) swaps += 1.0f;
  }
  const float thr = flush(flush(largest) * 0x1p-23f);
  stats[0] = largest;
  stats[1] = zeros;
  stats[2] = negatives;
  stats[3] = swaps;
  for (std::int64_t k = 0; k < n; ++k) {
    float d = lu[k * n + k];
    // Lifting rewrites lu itself, so it affects solves made afterwards, while stats keeps the
    // counts taken before it. With largest = 8 the threshold is 2^-20, and a diagonal of -1e-9
    // becomes -2^-20. A NaN threshold lifts nothing.
    if (lift && std::fabs(d) < thr) {
      d = d < 0.0f ? -thr : thr;
      lu[k * n + k] = d;
    }
    diag[k] = d;
  }
}

// Solves for nrhs right-hand sides held in the rows of b, replacing them. The plain solve permutes
// the rows on the way in, and the transposed solve permutes them on the way out, since transposing
// reverses the order of the factors and the permutation. The work copy w is needed because
// permuting b in place would overwrite rows still to be read.
void lu_solve_rl(const float* lu, const std::int32_t* piv, float* b, std::int64_t n, std::int64_t nrhs, bool trans) {
  if (n < 1 || nrhs < 1) return;
  std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
  pivots_to_perm(piv, n, perm.data());
  std::vector<float> w(static_cast<std::size_t>(n * nrhs));
  for (std::int64_t o = 0; o < n; ++o) {
    const float* src = b + (trans ? o : perm[o]) * nrhs;
    std::copy(src, src + nrhs, w.data() + o * nrhs);
  }
  const int first = trans ? 2 : 0;
  const std::int64_t blocks = ceil_div(nrhs, 16);
  const std::int64_t work = std::max<std::int64_t>(16 * n * n, 1) * blocks;
  auto solve = [&](std::int64_t c0, std::int64_t c1) {
    // The second triangular pass reads what the first left in w, so their order within a column
    // range is fixed.
    cells::trs_tri_cols(lu, w.data(), n, nrhs, first, c0, c1);
    cells::trs_tri_cols(lu, w.data(), n, nrhs, first + 1, c0, c1);
  };
  // Small solves stay on this thread. With n = 64 and nrhs = 32 there are 2 blocks and work is
  // 131072, exactly 2^17, so the solve is split into 2 ranges.
  if (blocks < 2 || work < (std::int64_t{1} << 17)) {
    solve(0, nrhs);
  } else {
    // Columns are independent, so the split changes no value.
    core::parallel_ranges(
        blocks, [&](std::int64_t g0, std::int64_t g1) { solve(16 * g0, std::min(16 * g1, nrhs)); },
        std::min<std::int64_t>(1024, std::max<std::int64_t>(work / 65536, 1)));
  }
  cells::canonical_nans(w.data(), n * nrhs);
  for (std::int64_t o = 0; o < n; ++o) std::copy(w.data() + o * nrhs, w.data() + (o + 1) * nrhs, b + (trans ? perm[o] : o) * nrhs);
}

}  // namespace deruzo::x_decomp::host
