#include "core/classical_centered.hpp"

#include <algorithm>
#include <cmath>

#include "core/classical_centered_tile.hpp"
#include "core/classical_centered_wide.hpp"
#include "core/flush.hpp"
#include "core/isa.hpp"
#include "core/vec_lanes.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

// Leaves over the rows; the partials are folded on the fly by a binary counter, which
// forms the oracle's balanced tree. col_a(r) and col_b(r) give the flushed centred values.
template <class A, class B>
float centered_cell(std::int64_t n_rows, A&& col_a, B&& col_b) {
  if (n_rows < 1) return 0.0f;
  const std::int64_t L = gemm::host::standard_leaf_length(n_rows);
  float stack[32];
  std::int64_t depth = 0, folded = 0;
  for (std::int64_t lo = 0; lo < n_rows; lo += L) {
    const std::int64_t hi = std::min(lo + L, n_rows);
    float z = 0.0f;
    for (std::int64_t r = lo; r < hi; ++r) z = flush(std::fma(col_a(r), col_b(r), z));
    float p = z;
    for (std::int64_t c = folded; c % 2 == 1; c /= 2) p = flush(flush(stack[--depth]) + flush(p));
    if (depth >= 32) DERUZO_ABORT("centered cell: more than 32 pending partials");
    stack[depth++] = p;
    ++folded;
  }
  float v = stack[--depth];
  while (depth > 0) v = flush(flush(stack[--depth]) + flush(v));
  return flush(v);
}

}  // namespace

void centered_gram_v1_block(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                            std::int64_t i0, std::int64_t ni, std::int64_t j0, std::int64_t nj, float* out,
                            std::int64_t ld) {
  if (ni < 1 || nj < 1) return;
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

float centered_gram_v1_cell(const float* X, const float* means, std::int64_t n_rows, std::int64_t n_cols,
                            std::int64_t i, std::int64_t j) {
  const float mi = flush(means[i]), mj = flush(means[j]);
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
  const std::int64_t c = n <= 128 ? n : ((n + 127) / 128 <= 1024 ? 128 : (n + 1023) / 1024);
  const std::int64_t L = d <= 255 ? 256 / std::max<std::int64_t>(d, 1) : 1;
  float stack[32];
  std::int64_t depth = 0, merged = 0;
  for (std::int64_t f = 0; f < n; f += c) {
    const std::int64_t end = std::min(f + c, n);
    float S = 0.0f;
    for (std::int64_t s = 0; s < L; ++s) {
      float g = 0.0f;
      for (std::int64_t t = f + s; t < end; t += L) g = flush(flush(g) + flush(X[t * d + col]));
      S = s == 0 ? flush(g) : flush(S + flush(g));
    }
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
