#include "solver/host/cd_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "core/transpose8.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"
#include "solver/host/cd_gram.hpp"

namespace deruzo::solver::host {
namespace {

using gemm::host::fold_balanced_tree;
using gemm::host::leaf_count;
using gemm::host::standard_leaf_length;
constexpr std::int64_t kRowsPerTask = kCdRowsPerTask;

// v (k values, v[i·stride] the i-th) into the leaf layout at out, each value through f,
// written in out's order: the
// first cd_grouped_rows positions hold whole groups of eight leaves interleaved (position p of
// leaf 8g + t at 8·L·g + 8p + t); the rest keep their order.
template <class F>
void lay_out(const float* v, std::int64_t stride, float* out, std::int64_t k, F f) {
  if (k < 1) return;
  const std::int64_t L = standard_leaf_length(k);
  const std::int64_t g_rows = cd_grouped_rows(k, L);
  for (std::int64_t g = 0; g < g_rows; g += 8 * L)
    for (std::int64_t p = 0; p < L; ++p)
      for (std::int64_t t = 0; t < 8; ++t) out[g + p * 8 + t] = f(v[(g + t * L + p) * stride]);
  for (std::int64_t i = g_rows; i < k; ++i) out[i] = f(v[i * stride]);
}

// Partials of the leaves from l on (those past the groups) of the dot of u and v (v null:
// the ones), one flushed chain each.
void tail_partials(const float* u, const float* v, std::int64_t k, std::int64_t L, std::int64_t l, float* out) {
  const std::int64_t nl = leaf_count(k, L);
  for (; l < nl; ++l) {
    const std::int64_t hi = std::min(k, (l + 1) * L);
    float z = 0.0f;
    for (std::int64_t p = l * L; p < hi; ++p) z = flush(std::fma(u[p], v != nullptr ? v[p] : 1.0f, z));
    out[l] = z;
  }
}

// Partials of every leaf of the dot of u and v over k positions (leaf length L), both held
// in the leaf layout and already flushed. A group's eight leaves run side by side, one
// lane each; each lane is its leaf's own ascending chain.
void leaf_partials(const float* u, const float* v, std::int64_t k, std::int64_t L, float* out) {
  const std::int64_t g_rows = cd_grouped_rows(k, L);
  std::int64_t l = 0, base = 0;
  // Two groups at a time keep two independent chains per lane in flight.
  for (; base + 16 * L <= g_rows; base += 16 * L, l += 16) {
    __m256 z0 = _mm256_setzero_ps(), z1 = _mm256_setzero_ps();
    const float *u0 = u + base, *v0 = v + base, *u1 = u0 + 8 * L, *v1 = v0 + 8 * L;
    for (std::int64_t p = 0; p < 8 * L; p += 8) {
      z0 = flush8(_mm256_fmadd_ps(_mm256_loadu_ps(u0 + p), _mm256_loadu_ps(v0 + p), z0));
      z1 = flush8(_mm256_fmadd_ps(_mm256_loadu_ps(u1 + p), _mm256_loadu_ps(v1 + p), z1));
    }
    _mm256_storeu_ps(out + l, z0);
    _mm256_storeu_ps(out + l + 8, z1);
  }
  for (; base < g_rows; base += 8 * L, l += 8) {
    __m256 z = _mm256_setzero_ps();
    for (std::int64_t p = 0; p < 8 * L; p += 8)
      z = flush8(_mm256_fmadd_ps(_mm256_loadu_ps(u + base + p), _mm256_loadu_ps(v + base + p), z));
    _mm256_storeu_ps(out + l, z);
  }
  tail_partials(u, v, k, L, l, out);
}

// lay_out of a contiguous column, flushed, with the leaf partials of its dot with the
// ones (the partials of leaf_partials(out, ones)) formed on the way into ones_partials when
// that is not null. A group's positions are moved eight at a time by a transpose in
// registers; each lane is still its leaf's chain in position order.
void lay_out_column(const float* v, float* out, std::int64_t k, float* ones_partials) {
  const std::int64_t L = standard_leaf_length(k);
  const std::int64_t g_rows = cd_grouped_rows(k, L);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::int64_t l = 0;
  for (std::int64_t g = 0; g < g_rows; g += 8 * L, l += 8) {
    __m256 z = _mm256_setzero_ps();
    std::int64_t p = 0;
    for (; p + 8 <= L; p += 8) {
      __m256 r[8];
      for (int t = 0; t < 8; ++t) r[t] = _mm256_loadu_ps(v + g + t * L + p);
      core::transpose8x8(r);
      for (int q = 0; q < 8; ++q) {
        const __m256 x = flush8(r[q]);
        _mm256_storeu_ps(out + g + (p + q) * 8, x);
        z = flush8(_mm256_fmadd_ps(x, one, z));
      }
    }
    for (; p < L; ++p) {
      for (std::int64_t t = 0; t < 8; ++t) out[g + p * 8 + t] = flush(v[g + t * L + p]);
      z = flush8(_mm256_fmadd_ps(_mm256_loadu_ps(out + g + p * 8), one, z));
    }
    if (ones_partials != nullptr) _mm256_storeu_ps(ones_partials + l, z);
  }
  for (std::int64_t i = g_rows; i < k; ++i) out[i] = flush(v[i]);
  if (ones_partials != nullptr) tail_partials(out, nullptr, k, L, l, ones_partials);
}

// The ones partials of lay_out_column (leaf l of column j at partials[j·nl + l], nl the
// leaf count), of leaves [l0, l1) of the sixteen columns j0 .. j0 + 15 (those below n_cols)
// of column-major X, read as they lie: lane c of z[h] is column j0 + 8h + c's chain, leaf
// after leaf in row order, so the columns stream straight through memory, two chains per
// lane in flight. Rows move eight at a time by a transpose in registers.
void block_ones_partials(const float* X, std::int64_t k, std::int64_t n_cols, std::int64_t j0, std::int64_t l0,
                         std::int64_t l1, float* partials) {
  const std::int64_t L = standard_leaf_length(k), nl = leaf_count(k, L);
  const float* v[16];
  for (int c = 0; c < 16; ++c)
    v[c] = X + static_cast<std::size_t>(std::min(j0 + c, n_cols - 1)) * static_cast<std::size_t>(k);
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 z0 = _mm256_setzero_ps(), z1 = _mm256_setzero_ps();
  std::int64_t leaf = l0, next = std::min(k, (l0 + 1) * L);
  auto close_leaf = [&](__m256 a, __m256 b) {
    alignas(32) float done[16];
    _mm256_store_ps(done, a);
    _mm256_store_ps(done + 8, b);
    for (int c = 0; c < 16 && j0 + c < n_cols; ++c) partials[(j0 + c) * nl + leaf] = done[c];
    ++leaf;
    next = std::min(k, next + L);
  };
  // Eight rows of eight columns, transposed: r[q] holds row i + q.
  auto rows = [&](const float* const* w, std::int64_t i, __m256 (&r)[8]) {
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) r[c] = _mm256_loadu_ps(w[c] + i);
    core::transpose8x8(r);
  };
  const std::int64_t end = std::min(k, l1 * L);
  std::int64_t i = l0 * L;
  for (; i + 8 <= end; i += 8) {
    __m256 r[8], s[8];
    rows(v, i, r);
    rows(v + 8, i, s);
    if (next - i >= 8) {
#pragma GCC unroll 8
      for (int q = 0; q < 8; ++q) {
        z0 = flush8(_mm256_fmadd_ps(flush8(r[q]), one, z0));
        z1 = flush8(_mm256_fmadd_ps(flush8(s[q]), one, z1));
      }
      continue;
    }
    for (int q = 0; q < 8; ++q) {
      if (i + q == next) {
        close_leaf(z0, z1);
        z0 = z1 = _mm256_setzero_ps();
      }
      z0 = flush8(_mm256_fmadd_ps(flush8(r[q]), one, z0));
      z1 = flush8(_mm256_fmadd_ps(flush8(s[q]), one, z1));
    }
  }
  for (; i < end; ++i) {
    if (i == next) {
      close_leaf(z0, z1);
      z0 = z1 = _mm256_setzero_ps();
    }
    const __m256 x0 = _mm256_setr_ps(v[0][i], v[1][i], v[2][i], v[3][i], v[4][i], v[5][i], v[6][i], v[7][i]);
    const __m256 x1 = _mm256_setr_ps(v[8][i], v[9][i], v[10][i], v[11][i], v[12][i], v[13][i], v[14][i], v[15][i]);
    z0 = flush8(_mm256_fmadd_ps(flush8(x0), one, z0));
    z1 = flush8(_mm256_fmadd_ps(flush8(x1), one, z1));
  }
  close_leaf(z0, z1);
}

// c[i] = flush(c[i] - m) over the k values of c, with the leaf partials of the dot of the
// new c with y (both in the leaf layout) formed on the way into y_partials when that is not
// null: the partials of leaf_partials(c, y) after the pass.
void centre_column(float* c, float m, const float* y, std::int64_t k, float* y_partials) {
  const std::int64_t L = standard_leaf_length(k);
  const std::int64_t g_rows = cd_grouped_rows(k, L);
  const __m256 mv = _mm256_set1_ps(m);
  std::int64_t l = 0;
  for (std::int64_t g = 0; g < g_rows; g += 8 * L, l += 8) {
    __m256 z = _mm256_setzero_ps();
    for (std::int64_t p = g; p < g + 8 * L; p += 8) {
      const __m256 x = flush8(_mm256_sub_ps(_mm256_loadu_ps(c + p), mv));
      _mm256_storeu_ps(c + p, x);
      z = flush8(_mm256_fmadd_ps(x, _mm256_loadu_ps(y + p), z));
    }
    if (y_partials != nullptr) _mm256_storeu_ps(y_partials + l, z);
  }
  for (std::int64_t i = g_rows; i < k; ++i) c[i] = flush(c[i] - m);
  if (y_partials != nullptr) tail_partials(c, y, k, L, l, y_partials);
}

float fold(std::vector<float>& partials) {
  return partials.size() == 1 ? partials[0] : fold_balanced_tree(partials);
}

// dot(u, v; k) of two vectors in the leaf layout.
float dot_serial(const float* u, const float* v, std::int64_t k) {
  if (k < 1) return 0.0f;
  const std::int64_t L = standard_leaf_length(k);
  std::vector<float> partials(static_cast<std::size_t>(leaf_count(k, L)));
  leaf_partials(u, v, k, L, partials.data());
  return fold(partials);
}

// r[i] = flush(fma(x[i], w, r[i])) over [lo, hi); x and r hold flushed values.
void axpy_rows(const float* x, float w, float* r, std::int64_t lo, std::int64_t hi) {
  std::int64_t i = lo;
  const __m256 wv = _mm256_set1_ps(w);
  for (; i + 8 <= hi; i += 8)
    _mm256_storeu_ps(r + i, flush8(_mm256_fmadd_ps(_mm256_loadu_ps(x + i), wv, _mm256_loadu_ps(r + i))));
  for (; i < hi; ++i) r[i] = flush(std::fma(x[i], w, r[i]));
}

float update(float rho, float d, float l1) {
  if (!(d > 1e-5f)) return 0.0f;
  float t = 0.0f;
  if (rho > l1) t = rho - l1;
  else if (rho < -l1) t = rho + l1;
  return flush(t / d);
}


// The largest coefficient change and the largest coefficient of a sweep, and the stopping
// rule after it.
struct Progress {
  float maxd = 0.0f, maxw = 0.0f;
  void note(float w_old, float w_new) {
    const float ad = flush(std::fabs(w_old - w_new));
    if (ad > maxd) maxd = ad;
    const float aw = std::fabs(w_new);
    if (aw > maxw) maxw = aw;
  }
  bool stop_after_sweep(std::int64_t& n_iter, float tol) const {
    ++n_iter;
    if (tol > maxw) return true;
    return tol > maxd / maxw;
  }
};

// The sweeps of the precomputed-Gram path: G's cell (a, b) at G[a·stride + b], stored
// both ways; q the correlations, updated in place.
CdFit gram_sweeps(const float* G, std::size_t stride, std::vector<float>& q, std::int64_t n_cols, std::int64_t max_iter,
                  float l1, float l2, float tol) {
  const auto nc = static_cast<std::size_t>(n_cols);
  CdFit out;
  out.coef.assign(nc, 0.0f);
  std::vector<float>& coef = out.coef;
  Progress progress;
  std::vector<float> denom(nc);
  for (std::size_t j = 0; j < nc; ++j) denom[j] = flush(G[j * stride + j] + l2);
  const bool wide = core::wide_kernels();
  while (out.n_iter < max_iter) {
    progress.maxd = progress.maxw = 0.0f;
    for (std::size_t j = 0; j < nc; ++j) {
      const float w_old = flush(coef[j]);
      const float rho = flush(std::fma(G[j * stride + j], w_old, q[j]));
      const float w_new = update(rho, denom[j], l1);
      const float delta = flush(w_old - w_new);
      coef[j] = w_new;
      progress.note(w_old, w_new);
      // Row j holds column j's values (the Gram is stored both ways), so the update
      // reads it contiguously.
      if (wide) detail::axpy_rows_wide(G + j * stride, delta, q.data(), n_cols);
      else axpy_rows(G + j * stride, delta, q.data(), 0, n_cols);
    }
    if (progress.stop_after_sweep(out.n_iter, tol)) break;
  }
  return out;
}

}  // namespace

bool cd_use_gram(std::int64_t n_rows, std::int64_t n_cols) {
  const char* trace = std::getenv("DERUZO_IDENTITY_TRACE");
  if (trace != nullptr && trace[0] != '\0') return false;
  return n_cols <= 256 && n_rows >= 4 * n_cols && (n_rows + 128) * n_cols <= 256 * n_rows;
}

std::vector<float> cd_leaf_layout(std::span<const float> v) {
  const auto k = static_cast<std::int64_t>(v.size());
  std::vector<float> out(v.size());
  lay_out(v.data(), 1, out.data(), k, [](float x) { return x; });
  return out;
}

float cd_dot(const float* u, const float* v, std::int64_t k) { return dot_serial(u, v, k); }

namespace {

float intercept_of(float ymean, const std::vector<float>& means, const std::vector<float>& coef) {
  const float s = dot_serial(cd_leaf_layout(means).data(), cd_leaf_layout(coef).data(), static_cast<std::int64_t>(coef.size()));
  return flush(ymean - s);
}

}  // namespace

CdFit cd_oracle_fit(std::span<const float> X, bool row_major, std::vector<float> y, std::int64_t n_rows, std::int64_t n_cols,
                    bool fit_intercept, std::int64_t max_iter, float alpha, float l1_ratio, float tol, bool use_gram) {
  const auto nr = static_cast<std::size_t>(n_rows);
  const auto nc = static_cast<std::size_t>(n_cols);
  if (X.size() != nr * nc || y.size() != nr) DERUZO_ABORT("cd_oracle_fit: inputs are not n_rows x n_cols");
  // Every later read of X and y is a flushed one, so the copies are flushed once here. Every
  // row operation is elementwise and every reduction runs over the leaves, so the rows are
  // held in the leaf layout throughout.
  const std::int64_t row_tasks = std::max<std::int64_t>(1, std::min(core::host_task_count(n_cols),
                                                                   n_rows * n_cols / kRowsPerTask));
  float ymean = 0.0f;
  const float n = static_cast<float>(n_rows);
  const float inv_n = 1.0f / n;
  {
    // Laid out and flushed as a column is, its mean's leaf chains formed on the way.
    std::vector<float> laid_y(nr), partials(fit_intercept ? static_cast<std::size_t>(leaf_count(n_rows, standard_leaf_length(n_rows))) : 0);
    lay_out_column(y.data(), laid_y.data(), n_rows, fit_intercept ? partials.data() : nullptr);
    y = std::move(laid_y);
    if (fit_intercept) {
      ymean = flush(fold(partials) * inv_n);
      for (float& v : y) v = flush(v - ymean);
    }
  }
  // The ones, for the means of row-major columns.
  std::vector<float> ones(fit_intercept && row_major ? nr : 0, 1.0f);
  const float l2 = ((1.0f - l1_ratio) * alpha) * n;
  const float l1 = (alpha * l1_ratio) * n;
  // A tiled Gram of column-major X needs no laid-out copy: the column means are formed
  // from X, and the Gram tasks lay out, flush and centre each span of a group of all the
  // columns into their own slices as they reach it, y taken as one more column, whose cells
  // with the others are the correlations.
  if (use_gram && !row_major && cd_gram_tiled(n_rows, n_cols)) {
    std::vector<float> means(fit_intercept ? nc : 0);
    const std::int64_t leaf_len = standard_leaf_length(n_rows);
    const auto n_leaves = static_cast<std::size_t>(leaf_count(n_rows, leaf_len));
    if (fit_intercept) {
      // Pieces of sixteen columns and a run of leaves, then each column's fold.
      constexpr std::int64_t kLeavesPerPiece = 64;
      const std::int64_t blocks = (n_cols + 15) / 16;
      const std::int64_t runs = (static_cast<std::int64_t>(n_leaves) + kLeavesPerPiece - 1) / kLeavesPerPiece;
      std::vector<float> partials(nc * n_leaves);
      core::parallel_claimed(blocks * runs, core::host_task_count(blocks * runs), [&](std::int64_t, std::int64_t piece) {
        const std::int64_t l0 = piece % runs * kLeavesPerPiece;
        block_ones_partials(X.data(), n_rows, n_cols, piece / runs * 16, l0,
                            std::min<std::int64_t>(static_cast<std::int64_t>(n_leaves), l0 + kLeavesPerPiece),
                            partials.data());
      });
      core::parallel_split(n_cols, std::min<std::int64_t>(row_tasks, n_cols), [&](std::int64_t a, std::int64_t b) {
        for (std::int64_t j = a; j < b; ++j) {
          const float* pj = partials.data() + static_cast<std::size_t>(j) * n_leaves;
          const float total = n_leaves == 1 ? pj[0] : fold_balanced_tree(std::span<const float>(pj, n_leaves));
          means[static_cast<std::size_t>(j)] = flush(total * inv_n);
        }
      });
    }
    const std::size_t ge = nc + 1;
    std::vector<float> G(ge * ge);
    cd_gram_natural(X.data(), fit_intercept ? means.data() : nullptr, y.data(), n_rows, n_cols, G.data());
    std::vector<float> q(nc);
    for (std::size_t j = 0; j < nc; ++j) q[j] = G[j * ge + nc];
    CdFit out = gram_sweeps(G.data(), ge, q, n_cols, max_iter, l1, l2, tol);
    if (fit_intercept) out.intercept = intercept_of(ymean, means, out.coef);
    return out;
  }
  // Each column is laid out straight into its place (huge pages, faulted in parallel) by the
  // task that owns it, its mean's leaf chains formed on the way, and is then centred and
  // correlated with y in one more pass while it is in cache.
  std::vector<float, core::UninitAlloc<float>> laid_list = core::large_unset_of<float>(n_rows * n_cols);
  float* const laid = laid_list.data();
  auto col = [&](std::int64_t j) { return laid + static_cast<std::size_t>(j) * nr; };
  std::vector<float> means(fit_intercept ? nc : 0), q(use_gram ? nc : 0);
  const std::int64_t leaf_len = standard_leaf_length(n_rows);
  const auto n_leaves = static_cast<std::size_t>(leaf_count(n_rows, leaf_len));
  core::parallel_split(n_cols, row_tasks, [&](std::int64_t a, std::int64_t b) {
    std::vector<float> partials(n_leaves);
    for (std::int64_t j = a; j < b; ++j) {
      float* c = col(j);
      const float* src = row_major ? X.data() + j : X.data() + static_cast<std::size_t>(j) * nr;
      float* ones_partials = fit_intercept ? partials.data() : nullptr;
      if (row_major) {
        lay_out(src, n_cols, c, n_rows, [](float x) { return flush(x); });
        if (fit_intercept) leaf_partials(c, ones.data(), n_rows, leaf_len, partials.data());
      } else {
        lay_out_column(src, c, n_rows, ones_partials);
      }
      if (fit_intercept) {
        const float mj = flush(fold(partials) * inv_n);
        means[static_cast<std::size_t>(j)] = mj;
        centre_column(c, mj, y.data(), n_rows, use_gram ? partials.data() : nullptr);
        if (use_gram) q[static_cast<std::size_t>(j)] = fold(partials);
      } else if (use_gram) {
        q[static_cast<std::size_t>(j)] = dot_serial(c, y.data(), n_rows);
      }
    }
  });

  if (use_gram) {
    std::vector<float> G(nc * nc);
    cd_gram(laid, n_rows, n_cols, G.data());
    CdFit out = gram_sweeps(G.data(), nc, q, n_cols, max_iter, l1, l2, tol);
    if (fit_intercept) out.intercept = intercept_of(ymean, means, out.coef);
    return out;
  }
  CdFit out;
  out.coef.assign(nc, 0.0f);
  std::vector<float>& coef = out.coef;
  Progress progress;
  std::vector<float> denom(nc);
  core::parallel_split(n_cols, row_tasks, [&](std::int64_t a, std::int64_t b) {
    for (std::int64_t j = a; j < b; ++j)
      denom[static_cast<std::size_t>(j)] = flush(dot_serial(col(j), col(j), n_rows) + l2);
  });
  std::vector<float> r = y;
  const std::int64_t L = standard_leaf_length(n_rows);
  const std::int64_t nl = leaf_count(n_rows, L);
  std::vector<float> partials(static_cast<std::size_t>(nl));
  // The removal of coordinate j's new contribution and the return of the next
  // coordinate's old one touch each row in that order, so one pass over the rows does
  // both and then forms the next correlation's leaf partials.
  std::int64_t pending = -1;
  float pending_w = 0.0f;
  while (out.n_iter < max_iter) {
    progress.maxd = progress.maxw = 0.0f;
    for (std::int64_t j = 0; j < n_cols; ++j) {
      const float w_old = flush(coef[static_cast<std::size_t>(j)]);
      const float* xj = col(j);
      const float* xp = pending >= 0 ? col(pending) : nullptr;
      // One coordinate's passes cost less than a parallel-for's start and join.
      if (xp != nullptr) axpy_rows(xp, pending_w, r.data(), 0, n_rows);
      axpy_rows(xj, w_old, r.data(), 0, n_rows);
      leaf_partials(xj, r.data(), n_rows, L, partials.data());
      const float rho = fold(partials);
      const float w_new = update(rho, denom[static_cast<std::size_t>(j)], l1);
      pending = j;
      pending_w = flush(-w_new);
      coef[static_cast<std::size_t>(j)] = w_new;
      progress.note(w_old, w_new);
    }
    if (progress.stop_after_sweep(out.n_iter, tol)) break;
  }
  if (fit_intercept) out.intercept = intercept_of(ymean, means, coef);
  return out;
}

}  // namespace deruzo::solver::host
