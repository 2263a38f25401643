/*
 * Trains one support vector problem in float32 and evaluates fitted models. A kernel value is a
 * dot product over fixed leaves followed by a per-kernel finishing step, in a scalar and an
 * eight-lane form that run the same operations in the same order, so block loops and their
 * leftovers can be mixed. The fit loop gathers a working set, builds its kernel tile, lets the
 * inner solver move the alphas and folds the changes into the gradient f, which the next selection
 * reads. Afterwards alpha becomes signed coefficients, support indices and an intercept. Splitting
 * rows over tasks leaves the order of operations inside a row unchanged.
 */
#include "svm/host/smo_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"
#include "svm/impl/smosolver.hpp"

namespace deruzo::svm::host {
namespace {

using impl::LINEAR;
using impl::POLYNOMIAL;
using impl::PRECOMPUTED;
using impl::RBF;
using impl::TANH;

// Sizes the stack arrays of partial sums in dot1 and dot8. leaf_length keeps the leaf count within
// it: d = 131072 gives 131072 / 128 = 1024 leaves, and d = 131073 moves to leaves of 129, which
// makes 1017. The two must change together.
constexpr std::int64_t kMaxLeaves = 1024;

// The settings as the cells use them: gamma and coef0 rounded once to float32.
struct Cell {
  std::int64_t kernel;
  std::int64_t degree;
  float g;
  float c0;
};

// Scalar and eight-lane cells both start from this one conversion, so they compute with identical
// float constants.
Cell cell_of(const KernelParams& kp) {
  return Cell{kp.kernel, kp.degree, static_cast<float>(kp.gamma), static_cast<float>(kp.coef0)};
}

// Adjacent pairs folded round after round; an odd last partial waits one round.
template <class T, class Add>
T fold_pairs(T* p, std::int64_t m, Add add) {
  // Works in place: slot s is written after slots 2s and 2s + 1 are read, and later steps read
  // higher slots. With m = 5 the rounds give (0+1), (2+3), 4, then ((0+1)+(2+3)), 4, then their
  // sum. m must be at least 1, because p[0] is returned unconditionally.
  while (m > 1) {
    const std::int64_t half = m / 2;
    for (std::int64_t s = 0; s < half; ++s) p[s] = add(p[2 * s], p[2 * s + 1]);
    if (m & 1) p[half] = p[m - 1];
    m = (m + 1) / 2;
  }
  return p[0];
}

// Sums each leaf with sequential fused multiply-adds from +0 and then folds the leaf sums
// pairwise. For d = 300 the leaves hold 128, 128 and 44 products, and the result is (p0 + p1) +
// p2. dot8 must follow any change made here, or its lanes stop matching.
float dot1(const float* a, const float* b, std::int64_t d) {
  // leaf_length returns d itself for small d, so d = 0 would give L = 0 and a division by zero
  // below.
  if (d < 1) return 0.0f;
  const std::int64_t L = leaf_length(d);
  const std::int64_t m = (d + L - 1) / L;
  float parts[kMaxLeaves];
  for (std::int64_t t = 0; t < m; ++t) {
    const std::int64_t e = std::min(d, (t + 1) * L);
    float acc = 0.0f;
    for (std::int64_t k = t * L; k < e; ++k) acc = flush(std::fma(flush(a[k]), flush(b[k]), acc));
    parts[t] = flush(acc);
  }
  return flush(fold_pairs(parts, m, [](float x, float y) { return flush(flush(x) + flush(y)); }));
}

// Lane l repeats dot1 for column l of bt, with the same leaves and the same fold. Feature k of the
// eight columns sits at bt + k * ld, and a[k] is broadcast against it. Subnormals are flushed here
// in a but not in bt, which has to arrive flushed.
__m256 dot8(const float* a, const float* bt, std::int64_t ld, std::int64_t d) {
  if (d < 1) return _mm256_setzero_ps();
  const std::int64_t L = leaf_length(d);
  const std::int64_t m = (d + L - 1) / L;
  auto leaf = [&](std::int64_t t) {
    const std::int64_t e = std::min(d, (t + 1) * L);
    __m256 acc = _mm256_setzero_ps();
    for (std::int64_t k = t * L; k < e; ++k) {
      acc = flush8(_mm256_fmadd_ps(_mm256_set1_ps(flush(a[k])), _mm256_loadu_ps(bt + k * ld), acc));
    }
    return flush8(acc);
  };
  // Up to d = 128 there is one leaf and nothing to fold, so the array of partials is skipped.
  if (m == 1) return leaf(0);
  alignas(32) __m256 parts[kMaxLeaves];
  for (std::int64_t t = 0; t < m; ++t) parts[t] = leaf(t);
  return flush8(fold_pairs(parts, m, [](__m256 x, __m256 y) { return flush8(_mm256_add_ps(flush8(x), flush8(y))); }));
}

// v = (((1 * t) * t) ...) * t, `degree` products, each flushed. Once the sequence
// repeats with period 2 (it settles at 1, 0, inf or NaN, or alternates their signs), the
// parity of the remaining products decides the result, so huge degrees end quickly.
float poly_power(float t, std::int64_t degree) {
  float v = 1.0f, prev = 1.0f, prev2 = 1.0f;
  for (std::int64_t i = 1; i <= degree; ++i) {
    prev2 = prev;
    prev = v;
    v = flush(v * t);
    // Bits are compared because a NaN is unequal to itself as a float and +0 equals -0. Each
    // product depends on v and t alone, so one repeat fixes the rest of the sequence. For t = -1
    // and degree 5, v is -1 and then 1; at i = 2 it equals the starting 1, three products remain,
    // and the odd count selects prev = -1.
    if (i >= 2 && std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(prev2)) {
      return ((degree - i) & 1) == 0 ? v : prev;
    }
  }
  return v;
}

__m256 poly_power8(__m256 t, std::int64_t degree) {
  __m256 v = _mm256_set1_ps(1.0f), prev = v, prev2 = v;
  for (std::int64_t i = 1; i <= degree; ++i) {
    prev2 = prev;
    prev = v;
    v = flush8(_mm256_mul_ps(v, t));
    const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(v), _mm256_castps_si256(prev2));
    // The exit needs all eight lanes to repeat at once. A lane that settled earlier goes on
    // cycling with period 2, so the shared parity test holds for it too, while one unsettled lane
    // keeps the loop running.
    if (i >= 2 && _mm256_movemask_epi8(same) == -1) return ((degree - i) & 1) == 0 ? v : prev;
  }
  return v;
}

// Turns a dot product into the kernel value; the norms matter to the RBF branch alone, so other
// kernels may pass zeros.
float finish1(const Cell& c, float dot, float na, float nb) {
  float v;
  switch (c.kernel) {
    case LINEAR:
      v = dot;
      break;
    case POLYNOMIAL:
      v = poly_power(flush(std::fma(c.g, dot, c.c0)), c.degree);
      break;
    case TANH:
      v = flush(checks::numerics::portable_tanhf(flush(std::fma(c.g, dot, c.c0))));
      break;
    default: {  // RBF
      // The squared distance is |a|^2 + |b|^2 - 2ab, from squared norms. With norms 5 and 2, dot 3
      // and gamma 0.5: s = 7, q = 6, e = 1, and the result is exp(-0.5). row_norm sums
      // sequentially while dot1 uses leaves, so the two share an order up to 128 features; beyond
      // that, a row against itself need not give e = 0 exactly.
      const float s = flush(flush(na) + flush(nb));
      const float q = flush(dot + dot);
      const float e = flush(s - q);
      const float z = flush(e * (-c.g));
      v = flush(checks::numerics::portable_expf(z));
    }
  }
  return flush(v);
}

__m256 finish8(const Cell& c, __m256 dot, float na, const float* nb) {
  __m256 v;
  switch (c.kernel) {
    case LINEAR:
      v = dot;
      break;
    case POLYNOMIAL:
      v = poly_power8(flush8(_mm256_fmadd_ps(_mm256_set1_ps(c.g), dot, _mm256_set1_ps(c.c0))), c.degree);
      break;
    case TANH: {
      // The lanes go through the scalar tanh one by one, which gives them the bits finish1 would
      // produce.
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, flush8(_mm256_fmadd_ps(_mm256_set1_ps(c.g), dot, _mm256_set1_ps(c.c0))));
      for (float& x : lanes) x = flush(checks::numerics::portable_tanhf(x));
      v = _mm256_load_ps(lanes);
      break;
    }
    default: {  // RBF (and every other code)
      const __m256 s = flush8(_mm256_add_ps(_mm256_set1_ps(flush(na)), flush8(_mm256_loadu_ps(nb))));
      const __m256 q = flush8(_mm256_add_ps(dot, dot));
      const __m256 e = flush8(_mm256_sub_ps(s, q));
      const __m256 z = flush8(_mm256_mul_ps(e, _mm256_set1_ps(-c.g)));
      v = flush8(checks::numerics::portable_expf8(z));
    }
  }
  return flush8(v);
}

[[noreturn]] void index_fault(const char* what) { DERUZO_ABORT(std::string("svm kernel cell: ") + what + " out of range"); }

// Tells whether row i of `width` values ends within `size`, that is (i + 1) * width <= size: i = 2
// and width = 3 need 2 * 3 + 3 = 9 values. Negative arguments are rejected first, since the casts
// would turn them into huge unsigned numbers.
bool fits(std::int64_t i, std::int64_t width, std::size_t size) {
  return i >= 0 && width >= 0 && static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(width) +
                                         static_cast<std::uint64_t>(width) <= size;
}

}  // namespace

// The choice of leaf decides which products are summed together, so another length for the same d
// changes the rounding of the kernel values.
std::int64_t leaf_length(std::int64_t d) {
  if (d <= 128) return d;
  if (d <= 131072) return 128;
  return (d + 1023) / 1024;
}

// PRECOMPUTED has no case in finish1 and would take the RBF steps, so callers have to branch it
// off beforehand, as _kernel_cell, pair_cell and the decision loop do.
float kernel_rows(const KernelParams& kp, const float* a, float a_norm, const float* b, float b_norm, std::int64_t d) {
  const Cell c = cell_of(kp);
  return finish1(c, dot1(a, b, d), a_norm, b_norm);
}

float _kernel_cell(const KernelParams& kp, std::span<const float> A, std::span<const float> norms_a, std::int64_t i,
                   std::span<const float> B, std::span<const float> norms_b, std::int64_t j, std::int64_t d) {
  if (kp.kernel == PRECOMPUTED) {
    if (i < 0 || j < 0 || d < 0 || j >= d || !fits(i, d, A.size())) index_fault("precomputed index");
    return flush(A[static_cast<std::size_t>(i * d + j)]);
  }
  if (!fits(i, d, A.size())) index_fault("row of A");
  if (!fits(j, d, B.size())) index_fault("row of B");
  float na = 0.0f, nb = 0.0f;
  // The norm spans may be empty for the other kernels, so their lengths are tested only when the
  // values are used.
  if (kp.kernel == RBF) {
    if (i >= static_cast<std::int64_t>(norms_a.size())) index_fault("norm of A");
    if (j >= static_cast<std::int64_t>(norms_b.size())) index_fault("norm of B");
    na = norms_a[static_cast<std::size_t>(i)];
    nb = norms_b[static_cast<std::size_t>(j)];
  }
  return kernel_rows(kp, A.data() + i * d, na, B.data() + j * d, nb, d);
}

__m256 _kernel_cells_v(const KernelParams& kp, const float* a, float a_norm, const float* bt, std::int64_t ld,
                       const float* b_norms, std::int64_t d) {
  const Cell c = cell_of(kp);
  return finish8(c, dot8(a, bt, ld, d), a_norm, b_norms);
}

float _tree_sum(std::span<const float> values) {
  std::vector<float> cur(values.begin(), values.end());
  if (cur.empty()) return 0.0f;
  for (;;) {
    // 600 values make three blocks, the last with 88 values and 168 padding zeros. The three block
    // sums then form one block of the next pass, whose sum is returned.
    const std::size_t blocks = (cur.size() + 255) / 256;
    std::vector<float> sums(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      float s[256];
      for (std::size_t t = 0; t < 256; ++t) {
        const std::size_t at = b * 256 + t;
        s[t] = at < cur.size() ? flush(cur[at]) : 0.0f;
      }
      // Pairs values a stride apart, unlike the neighbours in fold_pairs: at h = 128 slot 0 takes
      // slot 128, and at h = 1 it takes slot 1, which leaves the total in s[0].
      for (std::size_t h = 128; h >= 1; h /= 2) {
        for (std::size_t t = 0; t < h; ++t) s[t] = flush(s[t] + s[t + h]);
      }
      sums[b] = s[0];
    }
    if (blocks == 1) return sums[0];
    cur = std::move(sums);
  }
}

float row_norm(const float* x, std::int64_t d) {
  float acc = 0.0f;
  for (std::int64_t k = 0; k < d; ++k) {
    const float v = flush(x[k]);
    acc = flush(std::fma(v, v, acc));
  }
  return flush(acc);
}

void smo_oracle_decision_into(const float* dual_coef, const float* support_vectors, std::int64_t n_support,
                              const float* X, std::int64_t n_rows, std::int64_t d, const KernelParams& kp, float b,
                              float* out, std::int64_t threads) {
  if (n_rows < 1) return;
  std::vector<float> xn, svn;
  // The norms are ready before the tasks start, and the tasks only read them. For other kernels
  // both vectors stay empty and zeros are passed instead.
  if (kp.kernel == RBF) {
    xn.resize(static_cast<std::size_t>(n_rows));
    for (std::int64_t r = 0; r < n_rows; ++r) xn[r] = row_norm(X + r * d, d);
    svn.resize(static_cast<std::size_t>(n_support));
    for (std::int64_t u = 0; u < n_support; ++u) svn[u] = row_norm(support_vectors + u * d, d);
  }
  const std::int64_t T = std::min(std::max<std::int64_t>(threads, 1), n_rows);
  // Rounding up can leave trailing tasks without rows: 5 rows on 4 tasks give chunks of 2, so task
  // 2 gets one row and task 3 would begin at 6. The clamps to n_rows below turn that into an empty
  // range.
  const std::int64_t chunk = (n_rows + T - 1) / T;
  const bool pre = kp.kernel == PRECOMPUTED;
  auto rows = [&](std::int64_t c) {
    const std::int64_t begin = std::min(c * chunk, n_rows);
    const std::int64_t end = std::min(begin + chunk, n_rows);
    std::int64_t r = begin;
    if (!pre) {
      // Eight rows at once against each support vector: K is symmetric to the bit (every
      // product and sum in it commutes), so K(sv_u, x_r) is the K(x_r, sv_u) of the row.
      std::vector<float> bt(static_cast<std::size_t>(d) * 8);
      alignas(32) float nrm8[8] = {};
      for (; r + 8 <= end; r += 8) {
        for (std::int64_t k = 0; k < d; ++k) {
          // Transposes eight rows so that feature k of lane l lies at k * 8 + l, which is the
          // stride of 8 passed below. Flushing happens here because dot8 takes bt as stored.
          for (std::int64_t l = 0; l < 8; ++l) bt[k * 8 + l] = flush(X[(r + l) * d + k]);
        }
        if (!xn.empty()) std::memcpy(nrm8, xn.data() + r, sizeof(nrm8));
        __m256 z = _mm256_setzero_ps();
        for (std::int64_t u = 0; u < n_support; ++u) {
          const float su = svn.empty() ? 0.0f : svn[u];
          const __m256 v = _kernel_cells_v(kp, support_vectors + u * d, su, bt.data(), 8, nrm8, d);
          z = flush8(_mm256_fmadd_ps(v, _mm256_set1_ps(dual_coef[u]), z));
        }
        _mm256_storeu_ps(out + r, flush8(_mm256_add_ps(z, _mm256_set1_ps(b))));
      }
    }
    // Takes the up to seven rows left after the blocks, or the whole range for a precomputed
    // kernel. The task count decides which rows end up here, so this path has to match the block
    // path bit for bit.
    for (; r < end; ++r) {
      float z = 0.0f;
      if (pre) {
        for (std::int64_t u = 0; u < n_support; ++u) z = flush(std::fma(flush(X[r * d + u]), dual_coef[u], z));
      } else {
        const float xr = xn.empty() ? 0.0f : xn[r];
        for (std::int64_t u = 0; u < n_support; ++u) {
          const float su = svn.empty() ? 0.0f : svn[u];
          z = flush(std::fma(kernel_rows(kp, X + r * d, xr, support_vectors + u * d, su, d), dual_coef[u], z));
        }
      }
      out[r] = flush(z + b);
    }
  };
  if (T == 1) {
    rows(0);
  } else {
    core::host_parallelize(rows, T);
  }
}

namespace {

// The rows, their flushed feature-major copy and norms, shared by the kernel tile and the
// gradient update of one fit.
struct FitRows {
  // Borrowed from the caller's span, which has to outlive this struct.
  const float* x;
  std::int64_t n;
  std::int64_t k;
  KernelParams kp;
  // False for the precomputed kernel: x then already holds kernel values, xt stays empty and cells
  // are read, not computed.
  bool cell_block;
  std::vector<float> xt;       // k × n, element (j, r) at j*n + r, flushed
  std::vector<float> nrm_pad;  // n + 8: RBF norms, zeros otherwise
};

// With a precomputed kernel k equals n, so the index picks column b of row a in the Gram matrix.
float pair_cell(const FitRows& R, std::int64_t a, std::int64_t b) {
  if (!R.cell_block) return flush(R.x[a * R.k + b]);
  return kernel_rows(R.kp, R.x + a * R.k, R.nrm_pad[a], R.x + b * R.k, R.nrm_pad[b], R.k);
}

// Holds one entry per working-set slot whose coefficient moved: the data row, the change, and a
// permutation that visits the entries by ascending row. In regression a row can occur twice, once
// from each half of the variables.
struct Changes {
  std::vector<std::int32_t> idx;
  std::vector<float> da;
  std::vector<std::int32_t> order;
};

// f of the entries of rows [a, e) absorbs sum over `order` of change × K(changed row, row).
void update_rows(const FitRows& R, const Changes& ch, bool is_svr, float* f, std::int64_t a, std::int64_t e) {
  const std::int64_t n = R.n, k = R.k;
  std::int64_t r = a;
  if (R.cell_block) {
    for (; r + 8 <= e; r += 8) {
      // The changes are summed from zero and added to f once. Adding them to f one at a time would
      // round differently from the scalar loop below.
      __m256 h = _mm256_setzero_ps();
      for (const std::int32_t p : ch.order) {
        const std::int64_t D = ch.idx[p];
        const __m256 v =
            _kernel_cells_v(R.kp, R.x + D * k, R.nrm_pad[D], R.xt.data() + r, n, R.nrm_pad.data() + r, k);
        h = flush8(_mm256_fmadd_ps(_mm256_set1_ps(ch.da[p]), v, h));
      }
      _mm256_storeu_ps(f + r, flush8(_mm256_add_ps(_mm256_loadu_ps(f + r), h)));
      // In regression entries r and n + r stand for the same data row, so the same kernel sum
      // applies to both; they differ in their starting values.
      if (is_svr) _mm256_storeu_ps(f + n + r, flush8(_mm256_add_ps(_mm256_loadu_ps(f + n + r), h)));
    }
  }
  for (; r < e; ++r) {
    float w = 0.0f;
    for (const std::int32_t p : ch.order) w = flush(std::fma(pair_cell(R, ch.idx[p], r), ch.da[p], w));
    f[r] = flush(f[r] + w);
    if (is_svr) f[n + r] = flush(f[n + r] + w);
  }
}

void update_f(const FitRows& R, const Changes& ch, bool is_svr, std::vector<float>& f) {
  const std::int64_t n = R.n;
  std::int64_t t = n < 2 ? 1 : core::host_task_count(n);
  // Small updates stay on one task: 1000 rows, 10 changes and 20 features make 200000, below the
  // limit. The product is formed in double so that large sizes cannot wrap.
  const double work = static_cast<double>(n) * static_cast<double>(ch.order.size()) * static_cast<double>(R.k);
  if (work < 262144.0) t = 1;
  const std::int64_t chunk = (n + t - 1) / t;
  auto task = [&](std::int64_t c) {
    const std::int64_t a = std::min(c * chunk, n);
    update_rows(R, ch, is_svr, f.data(), a, std::min(a + chunk, n));
  };
  if (t == 1) {
    task(0);
  } else {
    core::host_parallelize(task, t);
  }
}

// K[p][q] = kernel(row of slot p, row of slot q). Rows of the tile are independent, so
// they are split over tasks when the tile is large; each cell has the same bits anyway.
void kernel_tile(const FitRows& R, std::span<const std::int64_t> rows, const std::vector<float>& wsx,
                 const std::vector<float>& wsn, std::vector<float>& K) {
  const std::int64_t m = static_cast<std::int64_t>(rows.size()), k = R.k;
  auto body = [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t p = b; p < e; ++p) {
      const std::int64_t rp = rows[p];
      float* Kp = K.data() + p * m;
      std::int64_t q = 0;
      if (R.cell_block) {
        // wsx keeps the working-set rows feature by feature with stride m, so offset q selects
        // eight consecutive slots. Leftover slots are computed from the original rows and get the
        // same bits.
        for (; q + 8 <= m; q += 8) {
          _mm256_storeu_ps(Kp + q, _kernel_cells_v(R.kp, R.x + rp * k, R.nrm_pad[rp], wsx.data() + q, m,
                                                   wsn.data() + q, k));
        }
      }
      for (; q < m; ++q) Kp[q] = pair_cell(R, rp, rows[q]);
    }
  };
  const double work = static_cast<double>(m) * static_cast<double>(m) * static_cast<double>(std::max<std::int64_t>(k, 1));
  if (work < 262144.0) {
    body(0, m);
  } else {
    core::parallel_ranges(m, body);
  }
}

// Averages -f over the free entries, those with alpha strictly between 0 and the bound. Without
// free entries it takes the negated midpoint between the two limits that the entries at their
// bounds impose; without support rows it averages over all entries.
float intercept(const std::vector<float>& alpha, const std::vector<float>& f, const std::vector<float>& s,
                const std::vector<float>& C, bool any_support) {
  const std::size_t nt = f.size();
  if (!any_support) return (-_tree_sum(f)) / static_cast<float>(nt);
  std::vector<float> free_f;
  for (std::size_t i = 0; i < nt; ++i) {
    if (alpha[i] > 0.0f && alpha[i] < C[i]) free_f.push_back(f[i]);
  }
  if (!free_f.empty()) return (-_tree_sum(free_f)) / static_cast<float>(free_f.size());
  const float inf = std::numeric_limits<float>::infinity();
  float b_up = inf, b_low = -inf;
  bool any_up = false, any_low = false;
  for (std::size_t i = 0; i < nt; ++i) {
    // Entries whose s * alpha can still grow limit the value from above through their smallest f;
    // the next test collects those whose s * alpha can still shrink, through their largest f. For
    // b_up = 0.25 and b_low = -0.75 the result is -0.5 * -0.5 = 0.25.
    if ((s[i] > 0.0f && alpha[i] < C[i]) || (s[i] < 0.0f && alpha[i] > 0.0f)) {
      any_up = true;
      if (f[i] < b_up) b_up = f[i];
    }
    if ((s[i] > 0.0f && alpha[i] > 0.0f) || (s[i] < 0.0f && alpha[i] < C[i])) {
      any_low = true;
      if (f[i] > b_low) b_low = f[i];
    }
  }
  if (!any_up || !any_low) throw Refusal("Incorrect training: cannot calculate the constant (oracle)");
  return flush(b_up + b_low) * -0.5f;
}

}  // namespace

SmoFitResult smo_oracle_fit(std::span<const float> x, std::span<const float> y, std::int64_t n, std::int64_t k,
                            const SvmParameter& parameters, const KernelParams& kp, std::span<const float> bounds) {
  if (!bounds.empty() && static_cast<std::int64_t>(bounds.size()) != n) {
    throw Refusal("svm: " + std::to_string(bounds.size()) + " per-row bounds for " + std::to_string(n) + " rows");
  }
  for (std::size_t r = 0; r < bounds.size(); ++r) {
    const float v = bounds[r];
    // v - v is 0 for finite values and NaN for infinities, so this one test also rejects infinity;
    // NaN already fails the first comparison.
    if (!(v >= 0.0f && v - v == 0.0f)) {
      throw Refusal("svm: the per-row bound C * sample_weight at row " + std::to_string(r) + " is " + fmt_f32(v) +
                    "; it must be finite and >= 0");
    }
  }
  if (n < 1 || k < 0 || static_cast<std::int64_t>(y.size()) < n ||
      static_cast<double>(x.size()) < static_cast<double>(n) * static_cast<double>(k)) {
    DERUZO_ABORT("smo_oracle_fit: inputs shorter than their sizes");
  }
  const bool is_svr = parameters.svmType == impl::EPSILON_SVR;
  // Regression uses two variables per row: entry i < n and entry n + i both refer to row i.
  const std::int64_t n_train = is_svr ? 2 * n : n;
  const std::int64_t outer_limit =
      parameters.outer_iter_limit == -1 ? std::max<std::int64_t>(100000, 100 * n_train) : parameters.outer_iter_limit;
  const float tol32 = static_cast<float>(parameters.tol);
  const double stall_threshold = 0.001 * static_cast<double>(tol32);
  const std::int64_t inner_limit = parameters.inner_iter_limit;
  // Hands out the inner step budget in portions of at most 10000. With a limit of 25000 and full
  // portions used, the rounds get 10000, 10000 and 5000.
  auto next_cap = [&](std::int64_t done) {
    return inner_limit == -1 ? std::int64_t{10000} : std::min<std::int64_t>(inner_limit - done, 10000);
  };

  FitRows R{x.data(), n, k, kp, kp.kernel != PRECOMPUTED, {}, {}};
  SmoFitResult out;
  out.alpha.assign(static_cast<std::size_t>(n_train), 0.0f);
  std::vector<float> s(static_cast<std::size_t>(n_train)), Cb(static_cast<std::size_t>(n_train));
  // A reference into the result, so the gradient kept up to date by the loop is also the one
  // returned.
  std::vector<float>& f = out.f;
  f.resize(static_cast<std::size_t>(n_train));
  const float C32 = static_cast<float>(parameters.C);
  for (std::int64_t i = 0; i < n_train; ++i) {
    const std::int64_t r = i < n ? i : i - n;
    Cb[i] = bounds.empty() ? C32 : bounds[r];
    if (!is_svr) {
      s[i] = y[i];
      // With all alphas at zero the gradient is just -y.
      f[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(y[i]) ^ 0x80000000u);
    } else {
      const float e = static_cast<float>(parameters.epsilon);
      // The upper half starts at epsilon - y and the lower half at -epsilon - y: y = 2 and epsilon
      // = 0.1 give -1.9 and -2.1.
      s[i] = i < n ? 1.0f : -1.0f;
      f[i] = i < n ? e - y[r] : (-e) - y[r];
    }
  }
  R.nrm_pad.assign(static_cast<std::size_t>(n + 8), 0.0f);
  if (kp.kernel == RBF) {
    for (std::int64_t r = 0; r < n; ++r) R.nrm_pad[r] = row_norm(x.data() + r * k, k);
  }
  if (R.cell_block) {
    R.xt.resize(static_cast<std::size_t>(k * n));
    for (std::int64_t r = 0; r < n; ++r) {
      for (std::int64_t j = 0; j < k; ++j) R.xt[j * n + r] = flush(x[r * k + j]);
    }
  }

  impl::_WsState ws = impl::make_ws_state(n_train);
  const std::int64_t m = ws.n_ws;
  std::vector<float> wsx(static_cast<std::size_t>(R.cell_block ? k * m : 0));
  std::vector<float> wsn(static_cast<std::size_t>(m + 8), 0.0f);
  std::vector<float> K(static_cast<std::size_t>(m * m));
  std::vector<float> change(static_cast<std::size_t>(m));
  std::vector<std::int64_t> slot_rows(static_cast<std::size_t>(m));
  const impl::SmoArrays arrays{out.alpha, f, s, Cb};
  Changes ch;

  float prev_gap = 0.0f;
  std::int64_t stall = 0, total_inner = 0, n_outer = 0;
  std::int64_t cap = next_cap(0);
  bool need_gather = true;
  for (;;) {
    std::fill(change.begin(), change.end(), 0.0f);
    if (m < n_train) {
      impl::select_working_set(ws, arrays);
      need_gather = true;
    }
    if (need_gather) {
      for (std::int64_t q = 0; q < m; ++q) {
        const std::int64_t e = ws.idx[q];
        // Maps a variable to its data row; with n = 5, entry 7 is row 2.
        slot_rows[q] = e < n ? e : e - n;
      }
      if (R.cell_block) {
        for (std::int64_t j = 0; j < k; ++j) {
          for (std::int64_t q = 0; q < m; ++q) wsx[j * m + q] = R.xt[j * n + slot_rows[q]];
        }
      }
      for (std::int64_t q = 0; q < m; ++q) wsn[q] = R.nrm_pad[slot_rows[q]];
      kernel_tile(R, slot_rows, wsx, wsn, K);
      // With every entry in the working set the slots never move, and neither does the tile.
      need_gather = false;
    }
    // The alphas move inside this call, which receives them through arrays. f is still the old
    // gradient with respect to other rows until update_f has run.
    const impl::InnerResult ir = impl::solve_working_set(ws, arrays, K, cap, tol32, change);
    const float gap = ir.gap0;

    ch.idx.clear();
    ch.da.clear();
    for (std::int64_t p = 0; p < m; ++p) {
      if (change[p] != 0.0f || std::isnan(change[p])) {
        ch.idx.push_back(static_cast<std::int32_t>(slot_rows[p]));
        ch.da.push_back(change[p]);
      }
    }
    if (!ch.idx.empty()) {
      ch.order.resize(ch.idx.size());
      std::iota(ch.order.begin(), ch.order.end(), 0);
      // Rounding depends on the order of addition, so the changes are applied by ascending row,
      // not by slot. Stability keeps the two entries of one regression row in slot order.
      std::stable_sort(ch.order.begin(), ch.order.end(),
                       [&](std::int32_t a, std::int32_t b) { return ch.idx[a] < ch.idx[b]; });
      update_f(R, ch, is_svr, f);
    }

    const double d = static_cast<double>(std::fabs(gap - prev_gap));
    // prev_gap is replaced only when the gap has moved by at least the threshold. A slow drift
    // therefore adds up against the old value and eventually resets the counter, while a gap that
    // stays near it counts as stalled.
    if (d < stall_threshold) {
      ++stall;
    } else {
      prev_gap = gap;
      stall = 0;
    }
    if (std::isnan(gap)) throw Refusal("SMO error: NaN found during fitting (oracle).");
    total_inner += ir.steps;
    ++n_outer;
    cap = next_cap(total_inner);
    // The loop body runs at least once, and f has absorbed the last changes before this test, so
    // the intercept below sees an alpha and an f that belong together.
    const bool go_on = (inner_limit == -1 || total_inner < inner_limit) && n_outer < outer_limit && !(gap < tol32) &&
                       stall <= parameters.stall_steps;
    if (!go_on) break;
  }

  std::vector<float> c(static_cast<std::size_t>(n_train));
  for (std::int64_t i = 0; i < n_train; ++i) c[i] = out.alpha[i] * s[i];
  if (is_svr) {
    // Combines the two variables of a row: alphas 0.5 and 0.2 give 0.5 - 0.2 = 0.3. Equal alphas
    // cancel to zero, and the row is then no support row although both are non-zero.
    for (std::int64_t i = 0; i < n; ++i) c[i] = c[i] + c[n + i];
  }
  for (std::int64_t r = 0; r < n; ++r) {
    if (c[r] != 0.0f || std::isnan(c[r])) {
      out.support.push_back(static_cast<std::int32_t>(r));
      out.dual_coef.push_back(c[r]);
    }
  }
  out.b = flush(intercept(out.alpha, f, s, Cb, !out.support.empty()));
  out.n_inner = total_inner;
  out.n_outer = n_outer;
  return out;
}

}  // namespace deruzo::svm::host
