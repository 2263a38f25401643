/*
 * Splits row work into fixed blocks and supplies the Cholesky, Gram and ordered-reduction kernels
 * built on that split. par_rows decides only which worker runs a block; blocks_in_order adds
 * private buffers and a serial fold on top, and gram_rows_upper gives each feature row to one
 * group. The order of additions into a cell therefore does not depend on the worker count. A
 * matrix must be factored by cholesky before one of the solvers reads its lower triangle.
 */
#include "x_linear/ops.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"
#include "x_linear/flops.hpp"

namespace deruzo::x_linear {

using fl::div8;
using fl::mul8;
using fl::sub8;

// Example: 5 blocks over 4 workers give per = 2 and the ranges [0, 2), [2, 4), [4, 5), [5, 5). The
// clamps to blocks keep the last ranges from running past the end.
std::pair<std::int64_t, std::int64_t> par_rows_task_blocks(std::int64_t g, std::int64_t blocks, std::int64_t workers) {
  const std::int64_t per = (blocks + workers - 1) / workers;
  const std::int64_t first = std::min(g * per, blocks);
  return {first, std::min(first + per, blocks)};
}

void par_rows_workers(const std::function<void(std::int64_t, std::int64_t)>& F, std::int64_t n, std::int64_t block,
                      std::int64_t P) {
  if (n <= 0) return;
  if (block < 1) DERUZO_ABORT("par_rows: block must be at least 1");
  const std::int64_t blocks = (n + block - 1) / block;
  const std::int64_t workers = std::min(std::max<std::int64_t>(P, 1), blocks);
  if (workers <= 1) {
    // The serial path calls F with the same block bounds as the pool path, so F may do per-block
    // work without seeing a difference.
    for (std::int64_t lo = 0; lo < n; lo += block) F(lo, std::min(lo + block, n));
    return;
  }
  // host_parallelize runs every task under the caller's MXCSR and restores the worker's own.
  core::host_parallelize(
      [&](std::int64_t g) {
        const auto [first, last] = par_rows_task_blocks(g, blocks, workers);
        for (std::int64_t b = first; b < last; ++b) F(b * block, std::min((b + 1) * block, n));
      },
      workers);
}

void par_rows(const std::function<void(std::int64_t, std::int64_t)>& F, std::int64_t n, std::int64_t block) {
  par_rows_workers(F, n, block, runtime::worker_core_count());
}

// Example: the lower triangle 4; 2, 5 becomes 2; 1, 2: the first pivot is sqrt(4), the entry below
// it 2 / 2, and the second pivot sqrt(5 - 1).
bool cholesky(float* A, std::int64_t off, std::int64_t d) {
  float* M = A + off;
  for (std::int64_t j = 0; j < d; ++j) {
    float s = M[j * d + j];
    for (std::int64_t k = 0; k < j; ++k) s = fl::sub(s, fl::mul(M[j * d + k], M[j * d + k]));
    if (!(s > 0.0f)) return false;
    const float r = flush(checks::numerics::portable_sqrtf(flush(s)));
    M[j * d + j] = r;
    for (std::int64_t i = j + 1; i < d; ++i) {
      float t = M[i * d + j];
      // Uses only columns left of j in rows i and j, which are already final, so columns must be
      // done in increasing order.
      for (std::int64_t k = 0; k < j; ++k) t = fl::sub(t, fl::mul(M[i * d + k], M[j * d + k]));
      M[i * d + j] = fl::div(t, r);
    }
  }
  return true;
}

// Solves downwards with L, then upwards with its transpose, reading column i of L as row i. With L
// = 2; 1, 2 and b = (8, 12) the first pass gives (4, 4) and the second (1, 2).
void chol_solve(const float* L, std::int64_t loff, std::int64_t d, float* b, std::int64_t boff) {
  const float* M = L + loff;
  float* v = b + boff;
  for (std::int64_t i = 0; i < d; ++i) {
    float s = v[i];
    for (std::int64_t k = 0; k < i; ++k) s = fl::sub(s, fl::mul(M[i * d + k], v[k]));
    v[i] = fl::div(s, M[i * d + i]);
  }
  for (std::int64_t i = d - 1; i >= 0; --i) {
    float s = v[i];
    for (std::int64_t k = i + 1; k < d; ++k) s = fl::sub(s, fl::mul(M[k * d + i], v[k]));
    v[i] = fl::div(s, M[i * d + i]);
  }
}

// Repeats the order of operations of chol_solve with each factor entry spread over eight lanes.
// Product and difference stay separately rounded; fusing them would break bit equality with the
// scalar solver. The loads are unaligned, so b needs no special alignment.
void chol_solve8(const float* M, std::int64_t d, float* b) {
  for (std::int64_t i = 0; i < d; ++i) {
    __m256 s = _mm256_loadu_ps(b + i * 8);
    for (std::int64_t k = 0; k < i; ++k) s = sub8(s, mul8(_mm256_set1_ps(M[i * d + k]), _mm256_loadu_ps(b + k * 8)));
    _mm256_storeu_ps(b + i * 8, div8(s, _mm256_set1_ps(M[i * d + i])));
  }
  for (std::int64_t i = d - 1; i >= 0; --i) {
    __m256 s = _mm256_loadu_ps(b + i * 8);
    for (std::int64_t k = i + 1; k < d; ++k) s = sub8(s, mul8(_mm256_set1_ps(M[k * d + i]), _mm256_loadu_ps(b + k * 8)));
    _mm256_storeu_ps(b + i * 8, div8(s, _mm256_set1_ps(M[i * d + i])));
  }
}

void gram_rows_upper(const float* X, std::int64_t d, const float* mean, const float* w, std::int64_t lo,
                     std::int64_t hi, float* G) {
  if (hi <= lo || d <= 0) return;
  const std::int64_t rows = hi - lo;
  // Task groups of feature rows i in zig-zag order (0, d-1, 1, d-2, ...), so that every
  // group gets a fair share of the triangle.
  const double work = static_cast<double>(rows) * static_cast<double>(d) * static_cast<double>(d);
  // Small jobs stay on the calling thread. The group count affects speed only, because a cell
  // belongs to exactly one feature row.
  const std::int64_t groups = work < 2.0e6 ? 1 : std::min<std::int64_t>(d, runtime::worker_core_count());
  constexpr std::int64_t R = 64;
  auto run_group = [&](std::int64_t g) {
    const auto [b, e] = core::task_range(g, d, groups);
    if (b >= e) return;
    // Each group centres 64 rows at a time into its own buffers. Partial cells are stored to G
    // between chunks and reloaded, so the chain over rows continues unbroken.
    std::vector<float> c(static_cast<std::size_t>(R * d));
    std::vector<float> a(static_cast<std::size_t>(R));
    for (std::int64_t r0 = lo; r0 < hi; r0 += R) {
      const std::int64_t rn = std::min(R, hi - r0);
      for (std::int64_t r = 0; r < rn; ++r)
        for (std::int64_t j = 0; j < d; ++j) c[r * d + j] = fl::sub(X[(r0 + r) * d + j], mean[j]);
      for (std::int64_t t = b; t < e; ++t) {
        // For d = 5, t = 0 .. 4 gives i = 0, 4, 1, 3, 2. Row i has d - i cells, so long rows are
        // paired with short ones.
        const std::int64_t i = (t % 2 == 0) ? t / 2 : d - 1 - t / 2;
        // The weight goes on one factor only, so it enters each product once.
        for (std::int64_t r = 0; r < rn; ++r) a[r] = w ? fl::mul(w[r0 + r], c[r * d + i]) : c[r * d + i];
        float* gi = G + i * d;
        std::int64_t j = i;
        for (; j + 8 <= d; j += 8) {
          __m256 acc = _mm256_loadu_ps(gi + j);
          for (std::int64_t r = 0; r < rn; ++r)
            acc = flush8(_mm256_fmadd_ps(_mm256_set1_ps(a[r]), _mm256_loadu_ps(&c[r * d + j]), flush8(acc)));
          _mm256_storeu_ps(gi + j, acc);
        }
        for (; j < d; ++j) {
          float acc = gi[j];
          for (std::int64_t r = 0; r < rn; ++r) acc = flush(std::fma(a[r], c[r * d + j], flush(acc)));
          gi[j] = acc;
        }
      }
    }
  };
  if (groups == 1) {
    run_group(0);
    return;
  }
  // With a block of 1, the lower bound passed to the lambda is the group index itself.
  par_rows([&](std::int64_t g, std::int64_t) { run_group(g); }, groups, 1);
}

void centered_gram(const float* X, std::int64_t n, std::int64_t d, const float* mean, std::int64_t moff, float* G,
                   std::int64_t goff) {
  float* Gm = G + goff;
  // gram_rows_upper adds to what is there, so its triangle must be cleared first; the lower one is
  // overwritten by the mirror copy.
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = i; j < d; ++j) Gm[i * d + j] = 0.0f;
  gram_rows_upper(X, d, mean + moff, nullptr, 0, n, Gm);
  for (std::int64_t i = 0; i < d; ++i)
    for (std::int64_t j = i + 1; j < d; ++j) Gm[j * d + i] = Gm[i * d + j];
}

// Adds a x to row with one fused operation per element. A count of 19 takes two vectors and three
// scalar steps.
void lower_row_fma(float* row, float a, const float* x, std::int64_t count) {
  const float af = flush(a);
  const __m256 a8 = _mm256_set1_ps(af);
  std::int64_t c = 0;
  for (; c + 8 <= count; c += 8)
    _mm256_storeu_ps(row + c, fl::fma8(a8, _mm256_loadu_ps(x + c), _mm256_loadu_ps(row + c)));
  for (; c < count; ++c) row[c] = fl::fma(af, x[c], row[c]);
}

// Column-oriented solve: once an unknown is found, it is subtracted from all the remaining ones.
// rhs serves as scratch in the first pass and receives the solution in the second. The backward
// pass subtracts in the opposite order to chol_solve, so the two can differ in the last bits.
void chol_solve_columns(const float* L, std::int64_t p, float* rhs) {
  std::vector<float> z(static_cast<std::size_t>(std::max<std::int64_t>(p, 1)));
  for (std::int64_t c = 0; c < p; ++c) {
    z[c] = fl::div(rhs[c], L[c * p + c]);
    for (std::int64_t r = c + 1; r < p; ++r) rhs[r] = fl::sub(rhs[r], fl::mul(z[c], L[r * p + c]));
  }
  for (std::int64_t c = p - 1; c >= 0; --c) {
    rhs[c] = fl::div(z[c], L[c * p + c]);
    for (std::int64_t j = 0; j < c; ++j) z[j] = fl::sub(z[j], fl::mul(rhs[c], L[c * p + j]));
  }
}

void blocks_in_order(std::int64_t nb, std::int64_t width, const std::function<void(std::int64_t, float*)>& part,
                     const std::function<void(std::int64_t, const float*)>& fold) {
  if (nb <= 0) return;
  const std::int64_t w = std::max<std::int64_t>(width, 1);
  // A group holds at most 2^24 floats of partials (64 MB), at least one block.
  const std::int64_t cap = std::max<std::int64_t>(1, (std::int64_t{1} << 24) / w);
  const std::int64_t group = std::min({nb, runtime::worker_core_count(), cap});
  std::vector<float> bufs(static_cast<std::size_t>(group * w));
  for (std::int64_t b0 = 0; b0 < nb; b0 += group) {
    const std::int64_t gn = std::min(group, nb - b0);
    // The buffers are reused by the next group and parts may add into them, so they must start at
    // zero.
    std::fill(bufs.begin(), bufs.begin() + gn * w, 0.0f);
    par_rows(
        [&](std::int64_t lo, std::int64_t hi) {
          for (std::int64_t b = lo; b < hi; ++b) part(b0 + b, bufs.data() + b * w);
        },
        gn, 1);
    // Starts only after par_rows has finished the group, and takes blocks in increasing order
    // whichever worker finished first.
    for (std::int64_t b = 0; b < gn; ++b) fold(b0 + b, bufs.data() + b * w);
  }
}

}  // namespace deruzo::x_linear
