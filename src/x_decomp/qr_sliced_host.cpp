#include "x_decomp/qr_sliced_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "core/parallel.hpp"
#include "x_decomp/column_lookahead.hpp"
#include "x_decomp/qr_sliced_rules.hpp"
#include "x_decomp/qr_sliced_tiles.hpp"

namespace deruzo::x_decomp::qr_sliced_host {

namespace {

using rules::combine;
using rules::fold_norms;
using rules::kSlice;
using rules::Scaled;
using rules::slices_below;

constexpr std::int64_t kGate = 131072;

// The scaled sum of squares of slice b of a[p+1 .. m-1][p].
Scaled slice_norm(const float* a, std::int64_t n, std::int64_t m, std::int64_t p, std::int64_t b) {
  const std::int64_t r0 = p + 1 + kSlice * b, r1 = std::min(r0 + kSlice, m);
  return rules::run_norm(a + r0 * n + p, n, r1 - r0);
}

Scaled column_norm(const float* a, std::int64_t n, std::int64_t m, std::int64_t p, std::vector<Scaled>& s) {
  const std::int64_t nb = slices_below(m, p);
  for (std::int64_t b = 0; b < nb; ++b) s[b] = slice_norm(a, n, m, p, b);
  return fold_norms(s, nb);
}

float reflector(float* a, std::int64_t n, std::int64_t p, Scaled below, float& tau) {
  return rules::reflector_at(a[p * n + p], below, tau);
}

// Rows p .. m-1 of x (row length ldx, columns [j0, j0 + cols)): row p minus u, the rows
// below minus u times their entry of the reflector in column p of a.
void update_rows(float* x, std::int64_t ldx, std::int64_t j0, const float* a, std::int64_t lda, std::int64_t p,
                 std::int64_t m, std::int64_t cols, const std::vector<float>& u, std::int64_t gate_cols) {
  auto rows = [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = p + b; i < p + e; ++i) {
      float* row = x + i * ldx + j0;
      if (i == p) {
        for (std::int64_t j = 0; j < cols; ++j) row[j] = flush(flush(row[j]) - u[j]);
        continue;
      }
      const float v = flush(a[i * lda + p]);
      for (std::int64_t j = 0; j < cols; ++j) row[j] = flush(std::fma(-u[j], v, flush(row[j])));
    }
  };
  const std::int64_t R = m - p, work = R * gate_cols;
  if (R < 2 || work < kGate) rows(0, R);
  else core::parallel_ranges(R, rows, std::min<std::int64_t>(work >> 16, 1024));
}

}  // namespace

void _partials(const float* x, std::int64_t ldx, std::int64_t j0, const float* a, std::int64_t lda, std::int64_t p,
               std::int64_t m, std::int64_t cols, std::vector<float>& part) {
  const std::int64_t nb = slices_below(m, p);
  part.assign(static_cast<std::size_t>(std::max<std::int64_t>(nb * cols, 1)), 0.0f);
  auto slices = [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t b = b0; b < b1; ++b) {
      float* t = part.data() + b * cols;
      const std::int64_t r0 = p + 1 + kSlice * b, r1 = std::min(r0 + kSlice, m);
      for (std::int64_t i = r0; i < r1; ++i) {
        const float v = flush(a[i * lda + p]);
        const float* row = x + i * ldx + j0;
        for (std::int64_t j = 0; j < cols; ++j) t[j] = flush(std::fma(flush(row[j]), v, t[j]));
      }
    }
  };
  const std::int64_t work = nb * std::max<std::int64_t>(kSlice * cols, 1);
  if (nb < 2 || work < kGate) slices(0, nb);
  else core::parallel_ranges(nb, slices, std::min<std::int64_t>(work >> 16, 1024));
}

void _folds(const std::vector<float>& part, std::int64_t nb, std::int64_t cols, std::vector<float>& out) {
  out.assign(static_cast<std::size_t>(std::max<std::int64_t>(cols, 1)), 0.0f);
  if (nb == 0) return;
  std::vector<float> x(part.begin(), part.begin() + nb * cols);
  for (std::int64_t h = 1; h < nb; h *= 2)
    for (std::int64_t i = 0; i + h < nb; i += 2 * h)
      for (std::int64_t j = 0; j < cols; ++j) x[i * cols + j] = flush(x[i * cols + j] + x[(i + h) * cols + j]);
  std::copy(x.begin(), x.begin() + cols, out.begin());
}

namespace {

// The two kernels of the factorisation for the look-ahead driver. Reflector p is formed
// from column p; applying it to a block of columns computes the block's slice partial
// products, folds them, and updates rows p .. m-1 of the block, eight columns per vector
// with the same flushes and fused multiply-adds per element as the column rule.
class GeqrfStep {
 public:
  static constexpr std::int64_t kMaxWidth = 32;  // widest block kept in registers

  GeqrfStep(float* a, float* tau, std::int64_t m, std::int64_t n, std::int64_t tasks, std::int64_t width)
      : a_(a), tau_(tau), m_(m), n_(n), nb0_(std::max<std::int64_t>(1, slices_below(m, 0))),
        ld_(std::max<std::int64_t>(kMaxWidth, (width + 7) / 8 * 8)),
        skip_(static_cast<std::size_t>(std::min(m, n)), 0), norms_(static_cast<std::size_t>(nb0_)),
        part_(static_cast<std::size_t>(tasks * nb0_ * ld_)),
        vecs_(static_cast<std::size_t>(std::max<std::int64_t>(1, vec_offset(std::min(m, n))))) {}

  void form(std::int64_t p) {
    float* a = a_;
    const std::int64_t m = m_, n = n_;
    const Scaled below = column_norm(a, n, m, p, norms_);
    if (below.scale == 0.0f) {
      tau_[p] = 0.0f;
      skip_[p] = 1;
      return;
    }
    const float d = reflector(a, n, p, below, tau_[p]);
    float* vec = vecs_.data() + vec_offset(p);
    for (std::int64_t i = p + 1; i < m; ++i) {
      a[i * n + p] = d == 0.0f ? 0.0f : flush(flush(a[i * n + p]) / d);
      vec[i - p - 1] = a[i * n + p];
    }
  }

  void apply(std::int64_t p, std::int64_t j0, std::int64_t j1, std::int64_t task) {
    if (skip_[p]) return;
    // A wider block (the one block of a single task) keeps its partials in memory and
    // walks each row once for all its columns.
    if (!with_column_groups(j1 - j0, [&](auto g) { apply_groups<decltype(g)::value>(p, j0, j1, task); }))
      apply_wide(p, j0, j1, task);
  }

 private:
  void apply_wide(std::int64_t p, std::int64_t j0, std::int64_t j1, std::int64_t task) {
    const std::int64_t n = n_, m = m_, cols = j1 - j0;
    const std::int64_t nb = slices_below(m, p), groups = (cols + 7) / 8;
    const float* vec = vecs_.data() + vec_offset(p);  // vec[i - p - 1]: entry of row i
    const ColumnGroups cg(cols);
    float* part = part_.data() + task * nb0_ * ld_;
    for (std::int64_t b = 0; b < nb; ++b) {
      float* acc = part + b * ld_;
      std::fill(acc, acc + groups * 8, 0.0f);
      const std::int64_t r0 = p + 1 + kSlice * b, r1 = std::min(r0 + kSlice, m);
      for (std::int64_t i = r0; i < r1; ++i) {
        const __m256 v = _mm256_set1_ps(vec[i - p - 1]);
        const float* row = a_ + i * n + j0;
        for (std::int64_t g = 0; g < groups; ++g) {
          const __m256 x = flush8(cg.load(row, g));
          _mm256_storeu_ps(acc + 8 * g, flush8(_mm256_fmadd_ps(x, v, _mm256_loadu_ps(acc + 8 * g))));
        }
      }
    }
    for (std::int64_t h = 1; h < nb; h *= 2)
      for (std::int64_t i = 0; i + h < nb; i += 2 * h)
        for (std::int64_t g = 0; g < groups; ++g) {
          float* x = part + i * ld_ + 8 * g;
          _mm256_storeu_ps(x, flush8(_mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + h * ld_))));
        }
    const __m256 tau = _mm256_set1_ps(tau_[p]), sign = _mm256_set1_ps(-0.0f);
    float* negu = part;  // the folded partials become -u in place
    float* top = a_ + p * n + j0;
    for (std::int64_t g = 0; g < groups; ++g) {
      const __m256 fold = nb == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(part + 8 * g);
      const __m256 y = flush8(cg.load(top, g));
      const __m256 u = flush8(_mm256_mul_ps(flush8(_mm256_add_ps(y, fold)), tau));
      cg.store(top, g, flush8(_mm256_sub_ps(y, u)));
      _mm256_storeu_ps(negu + 8 * g, _mm256_xor_ps(u, sign));
    }
    for (std::int64_t i = p + 1; i < m; ++i) {
      const __m256 v = _mm256_set1_ps(vec[i - p - 1]);
      float* row = a_ + i * n + j0;
      for (std::int64_t g = 0; g < groups; ++g) {
        const __m256 x = flush8(cg.load(row, g));
        cg.store(row, g, flush8(_mm256_fmadd_ps(_mm256_loadu_ps(negu + 8 * g), v, x)));
      }
    }
  }

  template <int G>
  void apply_groups(std::int64_t p, std::int64_t j0, std::int64_t j1, std::int64_t task) {
    const std::int64_t n = n_, m = m_, cols = j1 - j0;
    const std::int64_t nb = slices_below(m, p);
    float* part = part_.data() + task * nb0_ * ld_;  // slice b's partials at b * ld_
    const float* vec = vecs_.data() + vec_offset(p);  // vec[i - p - 1]: entry of row i
    const ColumnGroups cg(cols);
    for (std::int64_t b = 0; b < nb; ++b) {
      __m256 acc[G];
      for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
      const std::int64_t r0 = p + 1 + kSlice * b, r1 = std::min(r0 + kSlice, m);
      for (std::int64_t i = r0; i < r1; ++i) {
        const __m256 v = _mm256_set1_ps(vec[i - p - 1]);
        const float* row = a_ + i * n + j0;
        for (int g = 0; g < G; ++g)
          acc[g] = flush8(_mm256_fmadd_ps(flush8(cg.load(row, g)), v, acc[g]));
      }
      for (int g = 0; g < G; ++g) _mm256_storeu_ps(part + b * ld_ + 8 * g, acc[g]);
    }
    for (std::int64_t h = 1; h < nb; h *= 2)
      for (std::int64_t i = 0; i + h < nb; i += 2 * h)
        for (int g = 0; g < G; ++g) {
          float* x = part + i * ld_ + 8 * g;
          _mm256_storeu_ps(x, flush8(_mm256_add_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(x + h * ld_))));
        }
    const __m256 tau = _mm256_set1_ps(tau_[p]), sign = _mm256_set1_ps(-0.0f);
    __m256 negu[G];
    float* top = a_ + p * n + j0;
    for (int g = 0; g < G; ++g) {
      const __m256 fold = nb == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(part + 8 * g);
      const __m256 y = flush8(cg.load(top, g));
      const __m256 u = flush8(_mm256_mul_ps(flush8(_mm256_add_ps(y, fold)), tau));
      cg.store(top, g, flush8(_mm256_sub_ps(y, u)));
      negu[g] = _mm256_xor_ps(u, sign);
    }
    for (std::int64_t i = p + 1; i < m; ++i) {
      const __m256 v = _mm256_set1_ps(vec[i - p - 1]);
      float* row = a_ + i * n + j0;
      for (int g = 0; g < G; ++g) {
        cg.store(row, g, flush8(_mm256_fmadd_ps(negu[g], v, flush8(cg.load(row, g)))));
      }
    }
  }

  float* a_;
  float* tau_;
  std::int64_t m_, n_, nb0_, ld_;  // ld_: row length of the partials
  std::vector<char> skip_;     // reflectors not needed (nothing below the diagonal)
  std::vector<Scaled> norms_;  // slice norms of the reflector being formed
  std::vector<float> part_;    // per task: slice partials, one row of ld_ per slice
  // Every reflector's vector (rows p+1 .. m-1, flushed) in a row of its own: the blocks read
  // it contiguously instead of one cache line of column p per row. At most m·n values.
  std::vector<float> vecs_;

  std::int64_t vec_offset(std::int64_t p) const { return p * (m_ - 1) - p * (p - 1) / 2; }
};

}  // namespace

void qs_geqrf_host(float* a, float* tau, std::int64_t m, std::int64_t n) {
  const std::int64_t k = std::min(m, n);
  // Small factorisations run on the calling thread: the whole of it costs less than
  // waking the workers.
  const bool small = core::host_sat_mul(core::host_sat_mul(m, n), k) < (std::int64_t{1} << 22);
  // Tall: row slices × column blocks that stay in the workers' caches (qr_sliced_tiles).
  if (!small && m >= 8 * n) {
    const std::int64_t tasks = core::host_task_count(m);
    return qr_sliced_tiles::geqrf_tiles(a, tau, m, n, tasks, qr_sliced_tiles::tiles_width(m, n, tasks));
  }
  const std::int64_t want = small ? 1 : core::host_task_count((n + 15) / 16);
  // Blocks of 16 columns (a 64-byte row segment each) up to 32 when there are columns to
  // spare: about four blocks per task keeps the shrinking trailing matrix balanced. One
  // task takes all columns as one block, so each row is read once per pass.
  const std::int64_t width =
      want == 1 ? n : std::clamp<std::int64_t>(n / (4 * want) / 16 * 16, 16, GeqrfStep::kMaxWidth);
  GeqrfStep step(a, tau, m, n, want, width);
  ColumnLookahead<GeqrfStep> driver(step, n, k, width, want);
  driver.run();
}

void qs_orgqr_host(const float* a, const float* tau, float* q, std::int64_t m, std::int64_t n, std::int64_t kk,
                   std::int64_t qc) {
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < qc; ++j) q[i * qc + j] = i == j ? 1.0f : 0.0f;
  std::vector<float> part, fold, u(static_cast<std::size_t>(std::max<std::int64_t>(qc, 1)));
  for (std::int64_t p = kk - 1; p >= 0; --p) {
    const float t = flush(tau[p]);
    if (t == 0.0f) continue;
    _partials(q, qc, 0, a, n, p, m, qc, part);
    _folds(part, slices_below(m, p), qc, fold);
    for (std::int64_t j = 0; j < qc; ++j) u[j] = flush(t * flush(flush(q[p * qc + j]) + fold[j]));
    update_rows(q, qc, 0, a, n, p, m, qc, u, std::max<std::int64_t>(qc, 1));
  }
}

}  // namespace deruzo::x_decomp::qr_sliced_host
