#include "core/classical_host_predict.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/classical_host_predict_lanes.hpp"
#include "core/classical_host_predict_wide.hpp"
#include "core/isa.hpp"
#include "core/parallel.hpp"
#include "core/vec_lanes.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::core {

namespace {

using checks::numerics::portable_exp64;

// Rows [0, rows) in t = min(max(threads, 1), rows) contiguous ranges of ceil(rows / t);
// one range runs inline.
template <class Body>
void run_rows(std::int64_t rows, std::int64_t threads, Body&& body) {
  if (rows <= 0) return;
  const std::int64_t t = std::min(std::max<std::int64_t>(threads, 1), rows);
  if (t == 1) {
    body(std::int64_t{0}, rows);
    return;
  }
  host_parallelize(
      [&](std::int64_t i) {
        const auto [b, e] = task_range(i, rows, t);
        if (b < e) body(b, e);
      },
      t);
}

std::int64_t default_tasks(std::int64_t rows) { return rows < 2 ? 1 : host_task_count(rows); }

void require(bool ok) {
  if (!ok) DERUZO_ABORT("classical_host_predict: a list is shorter than its shape");
}

float dot_chain(const float* a, const float* b, std::int64_t k) {
  float acc = 0.0f;
  for (std::int64_t p = 0; p < k; ++p) acc = flush(std::fma(flush(a[p]), flush(b[p]), acc));
  return acc;
}

// The first 8 * floor(n / 8) rows of B (n x k), flushed, in panels of eight rows stored
// feature by feature: row j, feature p at (j / 8) * 8k + 8p + j % 8.
std::vector<float> pack_panels(const float* B, std::int64_t n, std::int64_t k) {
  const std::int64_t full = n / 8 * 8;
  std::vector<float> P(static_cast<std::size_t>(full * k));
  for (std::int64_t j = 0; j < full; ++j)
    for (std::int64_t p = 0; p < k; ++p) P[(j / 8) * 8 * k + 8 * p + j % 8] = flush(B[j * k + p]);
  return P;
}

// One output row: c[j] = flush(flush(acc_j) + 0), acc_j the flushed fma chain of the
// already flushed row a (k values) against B row j. Eight outputs share a vector, each lane
// its own chain in feature order, so the bits are those of dot_chain; columns past the last
// full panel use dot_chain itself.
void panel_row(const float* a, const std::vector<float>& P, const float* B, std::int64_t n, std::int64_t k,
               float* c) {
  const std::int64_t panels = n / 8;
  const __m256 zero = _mm256_setzero_ps();
  std::int64_t q = 0;
  for (; q + 4 <= panels; q += 4) {
    __m256 acc[4] = {zero, zero, zero, zero};
    const float* base = P.data() + q * 8 * k;
    for (std::int64_t p = 0; p < k; ++p) {
      const __m256 av = _mm256_set1_ps(a[p]);
      for (int t = 0; t < 4; ++t)
        acc[t] = flush8(_mm256_fmadd_ps(av, _mm256_loadu_ps(base + t * 8 * k + 8 * p), acc[t]));
    }
    for (int t = 0; t < 4; ++t) _mm256_storeu_ps(c + (q + t) * 8, flush8(_mm256_add_ps(flush8(acc[t]), zero)));
  }
  for (; q < panels; ++q) {
    __m256 acc = zero;
    const float* base = P.data() + q * 8 * k;
    for (std::int64_t p = 0; p < k; ++p) acc = flush8(_mm256_fmadd_ps(_mm256_set1_ps(a[p]), _mm256_loadu_ps(base + 8 * p), acc));
    _mm256_storeu_ps(c + q * 8, flush8(_mm256_add_ps(flush8(acc), zero)));
  }
  for (std::int64_t j = panels * 8; j < n; ++j) c[j] = flush(flush(dot_chain(a, B + j * k, k)) + 0.0f);
}

// Rows [r0, r0 + 8G) of A (rows of k), with C laid exactly over A (as many outputs as
// features): the shared row task's order, in which cell j of row i reads row i as cells
// 0 .. j-1 have left it. Eight rows share a vector, each lane its own row's chain in feature
// order, G vectors side by side; the bits are those of _gemm_nt_rows. S holds 8Gk floats.
template <int G>
void over_rows_block(float* AC, const float* B, std::int64_t k, std::int64_t r0, float* S) {
  for (int g = 0; g < G; ++g)
    for (int t = 0; t < 8; ++t) {
      const float* row = AC + (r0 + 8 * g + t) * k;
      for (std::int64_t p = 0; p < k; ++p) S[(g * k + p) * 8 + t] = row[p];
    }
  const __m256 zero = _mm256_setzero_ps();
  for (std::int64_t j = 0; j < k; ++j) {
    __m256 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = zero;
    const float* bj = B + j * k;
    for (std::int64_t p = 0; p < k; ++p) {
      const __m256 bv = _mm256_set1_ps(flush(bj[p]));
      for (int g = 0; g < G; ++g)
        acc[g] = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(S + (g * k + p) * 8)), bv, acc[g]));
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(S + (g * k + j) * 8, flush8(_mm256_add_ps(flush8(acc[g]), zero)));
  }
  for (int g = 0; g < G; ++g)
    for (int t = 0; t < 8; ++t) {
      float* row = AC + (r0 + 8 * g + t) * k;
      for (std::int64_t p = 0; p < k; ++p) row[p] = S[(g * k + p) * 8 + t];
    }
}

// Whether the float ranges [p, p + n) and [q, q + m) share no address.
bool apart(const float* p, std::int64_t n, const float* q, std::int64_t m) {
  const auto a = reinterpret_cast<std::uintptr_t>(p), b = reinterpret_cast<std::uintptr_t>(q);
  return a + static_cast<std::uintptr_t>(n) * sizeof(float) <= b ||
         b + static_cast<std::uintptr_t>(m) * sizeof(float) <= a;
}

}  // namespace

void _gemm_nt_rows(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k,
                   std::int64_t row_begin, std::int64_t row_end) {
  if (n <= 0) return;
  for (std::int64_t i = row_begin; i < row_end; ++i) {
    const float* a = A + i * std::max<std::int64_t>(k, 0);
    for (std::int64_t j = 0; j < n; ++j) {
      const float acc = k > 0 ? dot_chain(a, B + j * k, k) : 0.0f;
      C[i * n + j] = flush(flush(acc) + 0.0f);
    }
  }
}

namespace {

// Rows [b, e) of a product with fewer than 8 outputs (k > 0, C apart from A and B): rows in
// the lanes of a vector, the last few as scalar chains. Rows of more than 4096 features stay
// scalar, so a block's copy stays within 512 KB.
void lane_rows_task(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k, std::int64_t b,
                    std::int64_t e) {
  std::int64_t r = b;
  if (e - b >= 8 && k <= 4096) {
    std::vector<float> S(static_cast<std::size_t>(32 * k));
    r = wide_kernels() ? wide_lane_rows(A, B, C, n, k, b, e, S.data())
                       : detail::lane_rows<Lanes8, 4>(A, B, C, n, k, b, e, S.data());
  }
  _gemm_nt_rows(A, B, C, n, k, r, e);
}

}  // namespace

void host_gemm_nt_into(const float* A, const float* B, float* C, std::int64_t m, std::int64_t n,
                       std::int64_t k, std::int64_t threads, bool plain) {
  if (m <= 0 || n <= 0) return;
  if (n < 8 && k > 0 && !plain && apart(C, m * n, A, m * k) && apart(C, m * n, B, n * k)) {
    // Too few outputs for the panels: rows go in the lanes instead, each lane its own row's
    // chains. The blocks read their rows before they store, so C must lie apart from both.
    run_rows(m, threads, [&](std::int64_t b, std::int64_t e) { lane_rows_task(A, B, C, n, k, b, e); });
    return;
  }
  if (n < 8 || k <= 0 || plain) {
    run_rows(m, threads, [&](std::int64_t b, std::int64_t e) { _gemm_nt_rows(A, B, C, n, k, b, e); });
    return;
  }
  if (C == A && n == k) {
    // Each row's cells read the row as its earlier cells left it: rows stay independent, so
    // the row tasks run as they are, eight rows a vector.
    run_rows(m, threads, [&](std::int64_t b, std::int64_t e) {
      std::vector<float> S(static_cast<std::size_t>(32 * k));
      std::int64_t r = b;
      for (; r + 32 <= e; r += 32) over_rows_block<4>(C, B, k, r, S.data());
      for (; r + 8 <= e; r += 8) over_rows_block<1>(C, B, k, r, S.data());
      _gemm_nt_rows(A, B, C, n, k, r, e);
    });
    return;
  }
  const std::vector<float> P = pack_panels(B, n, k);
  run_rows(m, threads, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> row(static_cast<std::size_t>(k));
    for (std::int64_t i = b; i < e; ++i) {
      for (std::int64_t p = 0; p < k; ++p) row[p] = flush(A[i * k + p]);
      panel_row(row.data(), P, B, n, k, C + i * n);
    }
  });
}

std::vector<float> host_gemm_nt(std::span<const float> A, std::span<const float> B, std::int64_t m,
                                std::int64_t n, std::int64_t k) {
  if (m <= 0 || n <= 0) return {};
  std::vector<float> C(static_cast<std::size_t>(m * n), 0.0f);
  const std::int64_t kk = std::max<std::int64_t>(k, 0);
  require(static_cast<std::int64_t>(A.size()) >= m * kk && static_cast<std::int64_t>(B.size()) >= n * kk);
  host_gemm_nt_into(A.data(), B.data(), C.data(), m, n, k, default_tasks(m));
  return C;
}

void host_ols_predict_into(const float* X, const float* coefficients, float* out, std::int64_t n_rows,
                           std::int64_t n_features, float intercept, std::int64_t threads) {
  if (n_rows <= 0) return;
  host_gemm_nt_into(X, coefficients, out, n_rows, 1, n_features, threads);
  if (intercept != 0.0f) {
    const float b = flush(intercept);
    for (std::int64_t i = 0; i < n_rows; ++i) out[i] = flush(b + flush(out[i]));
  }
}

void host_qn_decision_into(const float* X, const float* weights, float* out, std::int64_t n_rows,
                           std::int64_t n_features, bool fit_intercept, std::int64_t threads) {
  if (n_rows <= 0) return;
  const std::int64_t F = std::max<std::int64_t>(n_features, 0);
  const std::vector<float> w(weights, weights + F);
  if (F > 0 && apart(out, n_rows, X, n_rows * F) && apart(out, n_rows, weights, F + (fit_intercept ? 1 : 0))) {
    // Each row task adds the intercept to its own scores: out apart from the weights, so the
    // intercept read first is the one read after the product.
    const float bias = fit_intercept ? weights[F] : 0.0f;
    run_rows(n_rows, threads, [&](std::int64_t b, std::int64_t e) {
      lane_rows_task(X, w.data(), out, 1, F, b, e);
      if (fit_intercept)
        for (std::int64_t i = b; i < e; ++i) out[i] = flush(bias + out[i]);
    });
    return;
  }
  host_gemm_nt_into(X, w.data(), out, n_rows, 1, n_features, threads);
  if (fit_intercept) {
    const float b = weights[F];
    for (std::int64_t i = 0; i < n_rows; ++i) out[i] = flush(b + out[i]);
  }
}

void host_qn_predict_binary_into(const float* X, const float* weights, std::int64_t* out, std::int64_t n_rows,
                                 std::int64_t n_features, bool fit_intercept, std::int64_t threads) {
  if (n_rows <= 0) return;
  std::vector<float> scores(static_cast<std::size_t>(n_rows), 0.0f);
  host_qn_decision_into(X, weights, scores.data(), n_rows, n_features, fit_intercept, threads);
  for (std::int64_t i = 0; i < n_rows; ++i) out[i] = scores[i] > 0.0f ? 1 : 0;
}

void host_qn_decision_multi_into(const float* X, const float* weights, float* out, std::int64_t n_rows,
                                 std::int64_t n_features, std::int64_t n_classes, bool fit_intercept,
                                 std::int64_t threads, bool plain) {
  if (n_rows <= 0 || n_classes <= 0) return;
  const std::int64_t F = std::max<std::int64_t>(n_features, 0), C = n_classes;
  std::vector<float> wt(static_cast<std::size_t>(C * F));
  for (std::int64_t c = 0; c < C; ++c)
    for (std::int64_t f = 0; f < F; ++f) wt[c * F + f] = weights[f * C + c];
  host_gemm_nt_into(X, wt.data(), out, n_rows, C, n_features, threads, plain);
  if (fit_intercept)
    for (std::int64_t q = 0; q < n_rows * C; ++q) out[q] = flush(weights[C * F + q % C] + out[q]);
}

void host_qn_sigmoid_into(const float* scores, double* out, std::int64_t n_rows, std::int64_t threads) {
  run_rows(n_rows, threads, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const double z = scores[i];
      const double p = 1.0 / (portable_exp64(-z) + 1.0);
      out[2 * i] = 1.0 - p;
      out[2 * i + 1] = p;
    }
  });
}

void host_qn_softmax_into(const float* scores, double* out, std::int64_t n_rows, std::int64_t n_classes,
                          std::int64_t threads) {
  if (n_classes < 1) return;
  const std::int64_t C = n_classes;
  run_rows(n_rows, threads, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      const float* x = scores + i * C;
      double m = x[0];
      for (std::int64_t c = 1; c < C; ++c)
        if (static_cast<double>(x[c]) > m) m = x[c];
      double s = 0.0;
      for (std::int64_t c = 0; c < C; ++c) {
        out[i * C + c] = portable_exp64(static_cast<double>(x[c]) - m);
        s = s + out[i * C + c];
      }
      for (std::int64_t c = 0; c < C; ++c) out[i * C + c] = out[i * C + c] / s;
    }
  });
}

std::vector<float> host_whiten_components(std::span<const float> components,
                                          std::span<const float> singular_values, std::int64_t K,
                                          std::int64_t F, std::int64_t fit_rows, bool inverse) {
  if (K <= 0 || F <= 0) return {};
  require(static_cast<std::int64_t>(components.size()) >= K * F &&
          static_cast<std::int64_t>(singular_values.size()) >= K);
  float g = 0.0f;
  if (fit_rows - 1 > 0) {
    const double r = std::sqrt(static_cast<double>(fit_rows - 1));
    g = static_cast<float>(inverse ? 1.0 / r : r);
  }
  const float tiny = std::bit_cast<float>(0x2EDBE6FFu);
  std::vector<float> out(static_cast<std::size_t>(K * F));
  for (std::int64_t q = 0; q < K * F; ++q) {
    const float s = singular_values[q / F];
    const float u = flush(g * components[q]);
    if (std::fabs(s) < tiny) out[q] = u;
    else if (inverse) out[q] = flush(s * u);
    else out[q] = flush(u / flush(s));
  }
  return out;
}

void host_pca_transform_into(const float* X, const float* mean, const float* components, float* out,
                             std::int64_t n_rows, std::int64_t n_features, std::int64_t n_components,
                             std::int64_t threads, bool plain) {
  if (n_rows <= 0 || n_components <= 0) return;
  const std::int64_t F = std::max<std::int64_t>(n_features, 0), K = n_components;
  const std::vector<float> P = plain ? std::vector<float>() : pack_panels(components, K, F);
  run_rows(n_rows, threads, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> scratch(static_cast<std::size_t>(F), 0.0f);
    for (std::int64_t i = b; i < e; ++i) {
      for (std::int64_t f = 0; f < F; ++f) scratch[f] = flush(flush(X[i * F + f]) - flush(mean[f]));
      if (!plain) {
        panel_row(scratch.data(), P, components, K, F, out + i * K);
        continue;
      }
      for (std::int64_t c = 0; c < K; ++c)
        out[i * K + c] = flush(flush(dot_chain(scratch.data(), components + c * F, F)) + 0.0f);
    }
  });
}

void host_pca_whiten_transform_into(const float* X, std::span<const float> mean,
                                    std::span<const float> components, std::span<const float> singular_values,
                                    float* out, std::int64_t n_rows, std::int64_t n_features,
                                    std::int64_t n_components, std::int64_t fit_rows, std::int64_t threads) {
  const std::vector<float> W =
      host_whiten_components(components, singular_values, n_components, n_features, fit_rows, false);
  host_pca_transform_into(X, mean.data(), W.data(), out, n_rows, n_features, n_components, threads);
}

namespace {

void inverse_with(const float* Z, std::span<const float> comps, std::span<const float> mean, float* out,
                  std::int64_t n_rows, std::int64_t F, std::int64_t K, bool add_mean, std::int64_t threads,
                  bool plain = false) {
  const std::int64_t kk = std::max<std::int64_t>(K, 0);
  if (n_rows > 0 && F > 0) {
    std::vector<float> T(static_cast<std::size_t>(F * kk));
    require(static_cast<std::int64_t>(comps.size()) >= kk * F);
    for (std::int64_t k = 0; k < kk; ++k)
      for (std::int64_t j = 0; j < F; ++j) T[j * kk + k] = comps[k * F + j];
    host_gemm_nt_into(Z, T.data(), out, n_rows, F, K, threads, plain);
    if (add_mean) {
      require(static_cast<std::int64_t>(mean.size()) >= F);
      for (std::int64_t i = 0; i < n_rows; ++i)
        for (std::int64_t j = 0; j < F; ++j) out[i * F + j] = flush(flush(out[i * F + j]) + flush(mean[j]));
    }
  }
}

}  // namespace

void host_inverse_transform_into(const float* Z, std::span<const float> components, std::span<const float> mean,
                                 float* out, std::int64_t n_rows, std::int64_t n_features,
                                 std::int64_t n_components, bool add_mean, std::int64_t threads, bool plain) {
  inverse_with(Z, components, mean, out, n_rows, n_features, n_components, add_mean, threads, plain);
}

void host_pca_whiten_inverse_transform_into(const float* Z, std::span<const float> components,
                                            std::span<const float> singular_values, std::span<const float> mean,
                                            float* out, std::int64_t n_rows, std::int64_t n_features,
                                            std::int64_t n_components, std::int64_t fit_rows,
                                            std::int64_t threads) {
  const std::vector<float> W =
      host_whiten_components(components, singular_values, n_components, n_features, fit_rows, true);
  inverse_with(Z, W, mean, out, n_rows, n_features, n_components, true, threads);
}

}  // namespace deruzo::core
