#include "kernel_methods/host/km_host_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "common/flush.hpp"
#include "core/large_floats.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "common/refusal.hpp"
#include "decomposition/host/pca_oracle.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "kernel_methods/host/km_lanes.hpp"
#include "kernel_methods/checks/random_features.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/rr.hpp"

namespace deruzo::kernel_methods::host {

namespace {

using deruzo::checks::numerics::portable_expf;
using deruzo::checks::numerics::portable_sqrtf;
using deruzo::checks::numerics::portable_tanhf;

// Below this much work (rows x columns x features) a kernel stays on the calling thread.
constexpr std::int64_t kParallelWork = 32768;

// Rows [0, rows) of an output whose row costs `row_work`, split over tasks when the whole
// is large enough; every row is computed the same way wherever it runs.
template <class Body>
void over_rows(std::int64_t rows, std::int64_t row_work, Body&& body) {
  if (rows < 2 || rows * row_work < kParallelWork) {
    if (rows > 0) body(std::int64_t{0}, rows);
    return;
  }
  core::parallel_ranges(rows, body);
}

void require(bool ok) {
  if (!ok) DERUZO_ABORT("km_host_oracle: a list is shorter than its shape");
}

// Rows [r0, r1) × columns [c0, c1) of the rbf kernel between A (rows × d) and B (nb × d),
// into `out` (entry (i, j) at out[(i − r0)·ld + j − c0]): the oracle's product of those
// rows and columns on the calling thread, then the finish from the rows' norms nA (indexed
// from r0) and B's norms nB.
void rbf_tile(std::span<const float> A, std::span<const float> B, const float* nA, const std::vector<float>& nB,
              std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1, std::int64_t d, float ng, float* out,
              std::int64_t ld) {
  namespace gh = gemm::host;
  gh::engine_gemm({gh::standard_leaf_length(d), gh::ChainFold::Tree, false}, r1 - r0, c1 - c0, d,
                  {A.data() + r0 * d, d, 1}, {B.data() + c0 * d, 1, d}, {out, ld, 1}, {});
  for (std::int64_t i = r0; i < r1; ++i) lanes::rbf_row(out + (i - r0) * ld, nB.data() + c0, nA[i - r0], ng, c1 - c0);
}

// Tiles of the rbf kernel for the tasks: every tile packs its columns of B anew, so tall
// tiles pack them seldom; the column cut keeps a tile's output in cache from its product
// to its finish.
constexpr std::int64_t kRbfRows = 192, kRbfCols = 2048;

// Rows scaled to unit Euclidean length; a zero row stays zero (flushed).
std::vector<float> cosine_rows(std::span<const float> x, std::int64_t rows, std::int64_t cols) {
  const std::vector<float> norms = kmh_row_norms(x, rows, cols);
  std::vector<float> out(static_cast<std::size_t>(rows * cols));
  for (std::int64_t i = 0; i < rows; ++i) {
    const float s = flush(norms[i]);
    const float nrm = s == 0.0f ? 0.0f : flush(portable_sqrtf(s));
    for (std::int64_t k = 0; k < cols; ++k) {
      const float v = flush(x[i * cols + k]);
      out[i * cols + k] = s == 0.0f ? v : flush(v / nrm);
    }
  }
  return out;
}

// The finish of the polynomial and sigmoid kernels from v = s * g + c0.
float dot_finish(std::int64_t kernel, std::int64_t degree, float v) {
  if (kernel == kSigmoid) return flush(portable_tanhf(v));
  float r = 1.0f;
  for (std::int64_t e = 0; e < degree; ++e) r = flush(v * r);
  return r;
}

}  // namespace

std::string kmh_kernel_name(std::int64_t code) {
  static const char* const names[] = {"linear",    "polynomial", "rbf",  "sigmoid",      "precomputed",
                                      "laplacian", "cosine",     "chi2", "additive_chi2"};
  return code >= 0 && code <= 8 ? names[code] : "unknown";
}

void kmh_validate_kernel(std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                         const std::string& label) {
  if (kernel == kPrecomputed) throw Refusal(label + ": kernel='precomputed' is refused by name (DEVIATION 1683)");
  if (kernel < 0 || kernel > 8) throw Refusal(label + ": unknown kernel value " + std::to_string(kernel));
  if (kernel == kPolynomial && (degree < 0 || degree > 32))
    throw Refusal(label + ": polynomial degree must be between 0 and 32");
  if (std::isnan(gamma)) throw Refusal(label + ": gamma is NaN");
  if (std::isnan(coef0)) throw Refusal(label + ": coef0 is NaN");
  const bool needs_gamma = kernel == kPolynomial || kernel == kRbf || kernel == kSigmoid || kernel == kLaplacian ||
                           kernel == kChi2;
  if (needs_gamma && !(gamma > 0.0)) {
    throw Refusal(label + ": the " + kmh_kernel_name(kernel) +
                  " kernel needs a POSITIVE gamma; got a value that is not greater than zero");
  }
}

void kmh_validate_matrix(std::span<const float> x, std::int64_t rows, std::int64_t cols, const std::string& label) {
  if (rows <= 0 || cols <= 0) {
    throw Refusal(label + ": need positive dimensions, got " + std::to_string(rows) + " x " + std::to_string(cols));
  }
  std::int64_t cells = 0;
  if (__builtin_mul_overflow(rows, cols, &cells) || static_cast<std::int64_t>(x.size()) != cells) {
    const __int128 need = static_cast<__int128>(rows) * cols;
    std::string digits;
    for (__int128 v = need; v > 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
    throw Refusal(label + " holds " + std::to_string(x.size()) + " floats, " + std::to_string(rows) + " x " +
                  std::to_string(cols) + " needs " + digits);
  }
  // Large matrices are scanned in ranges over tasks; the refusal names the lowest index found.
  const std::int64_t bad = core::first_nonfinite(x.first(static_cast<std::size_t>(cells)));
  if (bad < 0) return;
  if (std::isnan(x[bad])) {
    throw Refusal(label + ": NaN at flat index " + std::to_string(bad) + "; refused by name (DEVIATION 1686)");
  }
  throw Refusal(label + ": infinity at flat index " + std::to_string(bad) + "; refused by name (DEVIATION 1686)");
}

std::vector<float> kmh_row_norms(std::span<const float> x, std::int64_t rows, std::int64_t cols) {
  if (rows < 1) return {};
  const std::int64_t c = std::max<std::int64_t>(cols, 0);
  require(static_cast<std::int64_t>(x.size()) >= rows * c);
  std::vector<float> out(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) {
    float s = 0.0f;
    for (std::int64_t k = 0; k < c; ++k) {
      const float v = flush(x[i * c + k]);
      s = flush(std::fma(v, v, s));
    }
    out[i] = flush(s);
  }
  return out;
}

std::vector<float> kmh_kernel_matrix(std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                                     std::span<const float> A, std::span<const float> B, std::int64_t na,
                                     std::int64_t nb, std::int64_t d) {
  kmh_validate_kernel(kernel, degree, gamma, coef0, "kernel matrix");
  require(static_cast<std::int64_t>(A.size()) >= na * d && static_cast<std::int64_t>(B.size()) >= nb * d);
  const float g = static_cast<float>(gamma), c0 = static_cast<float>(coef0), ng = -g;
  const float* a = A.data();
  const float* b = B.data();
  switch (kernel) {
    case kLinear:
      return gemm::host::gemm_host_rows(A, B, 1, na, nb, d, false);
    case kPolynomial:
    case kSigmoid: {
      if (d > 64) {
        std::vector<float> G = gemm::host::gemm_host_rows(A, B, 1, na, nb, d, false);
        over_rows(na, nb, [&](std::int64_t r0, std::int64_t r1) {
          for (std::int64_t e = r0 * nb; e < r1 * nb; ++e)
            G[e] = dot_finish(kernel, degree, flush(std::fma(flush(G[e]), g, c0)));
        });
        return G;
      }
      std::vector<float> K(static_cast<std::size_t>(na * nb), 0.0f);
      over_rows(na, nb * d, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t i = r0; i < r1; ++i)
          for (std::int64_t j = 0; j < nb; ++j) {
            float s = 0.0f;
            for (std::int64_t k = 0; k < d; ++k) s = flush(std::fma(flush(a[i * d + k]), flush(b[j * d + k]), s));
            K[i * nb + j] = dot_finish(kernel, degree, flush(std::fma(s, g, c0)));
          }
      });
      return K;
    }
    case kRbf: {
      // Blocks of rows as tasks, each its product and finish: every entry keeps the GEMM's
      // fold and its own finish, so the split changes no bit.
      std::vector<float> G = core::large_zeros(na * nb);
      const std::vector<float> nA = kmh_row_norms(A, na, d), nB = kmh_row_norms(B, nb, d);
      const std::int64_t row_tiles = (na + kRbfRows - 1) / kRbfRows, col_tiles = (nb + kRbfCols - 1) / kRbfCols;
      core::parallel_work(row_tiles * col_tiles, kRbfRows * std::min(nb, kRbfCols) * (d + 16),
                          [&](std::int64_t t0, std::int64_t t1) {
                            for (std::int64_t tile = t0; tile < t1; ++tile) {
                              const std::int64_t r0 = tile / col_tiles * kRbfRows, c0 = tile % col_tiles * kRbfCols;
                              const std::int64_t r1 = std::min(na, r0 + kRbfRows), c1 = std::min(nb, c0 + kRbfCols);
                              rbf_tile(A, B, nA.data() + r0, nB, r0, r1, c0, c1, d, ng, G.data() + r0 * nb + c0, nb);
                            }
                          });
      return G;
    }
    case kLaplacian: {
      std::vector<float> K(static_cast<std::size_t>(na * nb), 0.0f);
      over_rows(na, nb * d, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t i = r0; i < r1; ++i)
          for (std::int64_t j = 0; j < nb; ++j) {
            float s = 0.0f;
            for (std::int64_t k = 0; k < d; ++k) s = flush(s + std::fabs(flush(flush(a[i * d + k]) - flush(b[j * d + k]))));
            K[i * nb + j] = portable_expf(flush(s * ng));
          }
      });
      return K;
    }
    case kCosine: {
      const std::vector<float> Ah = cosine_rows(A, na, d), Bh = cosine_rows(B, nb, d);
      return gemm::host::gemm_oracle_at_leaf(Ah, Bh, 1, na, nb, d, gemm::host::standard_leaf_length(d));
    }
    default: {  // chi2 and additive_chi2
      std::vector<float> K(static_cast<std::size_t>(na * nb), 0.0f);
      over_rows(na, nb * d, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t i = r0; i < r1; ++i)
          for (std::int64_t j = 0; j < nb; ++j) {
            float s = 0.0f;
            for (std::int64_t k = 0; k < d; ++k) {
              const float x = flush(a[i * d + k]), y = flush(b[j * d + k]);
              const float p = flush(x + y);
              if (p == 0.0f) continue;
              const float delta = flush(x - y);
              const float q = flush(delta * delta);
              s = flush(s + flush(q / p));
            }
            K[i * nb + j] = kernel == kChi2 ? portable_expf(flush(s * ng)) : -s;
          }
      });
      return K;
    }
  }
}

std::vector<float> kmh_scale_rows(std::span<const float> x, std::span<const float> factors, std::int64_t rows,
                                  std::int64_t cols) {
  if (rows < 1 || cols < 1) return {};
  require(static_cast<std::int64_t>(factors.size()) >= rows && static_cast<std::int64_t>(x.size()) >= rows * cols);
  std::vector<float> out(static_cast<std::size_t>(rows * cols));
  for (std::int64_t i = 0; i < rows; ++i) {
    const float f = flush(factors[i]);
    for (std::int64_t k = 0; k < cols; ++k) out[i * cols + k] = flush(f * flush(x[i * cols + k]));
  }
  return out;
}

std::vector<float> kmh_kernel_ridge_fit(std::span<const float> x, std::span<const float> y, std::int64_t n,
                                        std::int64_t d, std::int64_t t, std::int64_t kernel, std::int64_t degree,
                                        double gamma, double coef0, float alpha, std::span<const float> factors) {
  kmh_validate_matrix(x, n, d, "kernel_ridge X");
  kmh_validate_matrix(y, n, t, "kernel_ridge y");
  if (kernel == kPrecomputed) {
    if (d != n) {
      throw Refusal("kernel_ridge_fit_host: kernel='precomputed' needs a square kernel matrix, got " +
                    std::to_string(n) + " x " + std::to_string(d));
    }
  } else {
    kmh_validate_kernel(kernel, degree, gamma, coef0, "kernel_ridge");
  }
  const bool weighted = !factors.empty();
  if (weighted) {
    if (static_cast<std::int64_t>(factors.size()) != n) {
      throw Refusal("kernel_ridge_fit_host: sample weight factors hold " + std::to_string(factors.size()) +
                    " values, X has " + std::to_string(n) + " rows");
    }
    for (std::int64_t i = 0; i < n; ++i) {
      if (!(factors[i] >= 0.0f && factors[i] <= std::numeric_limits<float>::max())) {
        throw Refusal("kernel_ridge_fit_host: sample weight factor " + std::to_string(i) +
                      " is negative or not finite; refused by name");
      }
    }
  }
  if (std::isnan(alpha)) throw Refusal("kernel_ridge_fit_host: alpha is NaN; refused by name");
  if (alpha < 0.0f) {
    throw Refusal(
        "kernel_ridge_fit_host: alpha must be non-negative, got a negative value. scikit-learn's own parameter "
        "constraint is Interval(Real, 0, None, closed='left'). DEVIATION 1686");
  }
  std::vector<float> K = kernel == kPrecomputed ? std::vector<float>(x.begin(), x.end())
                                                : kmh_kernel_matrix(kernel, degree, gamma, coef0, x, x, n, n, d);
  // Weighting and ridge are element-wise, so row tasks keep the serial bits.
  over_rows(n, n, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      float* row = K.data() + i * n;
      if (weighted) {
        const float si = flush(factors[i]);
        for (std::int64_t j = 0; j < n; ++j) row[j] = flush(flush(flush(si * flush(factors[j]))) * flush(row[j]));
      }
      row[i] = flush(alpha + flush(row[i]));
    }
  });
  // The factor takes K's storage: K is not needed after it.
  cholesky::host::CholHostFactor factor = cholesky::host::chol_host_factor_lower(std::move(K), n, 0.0f);
  if (factor.info != 0) {
    const std::string info = std::to_string(factor.info);
    throw Refusal("kernel_ridge_fit_host: the ridged kernel matrix K + alpha I is NOT positive definite (info=" +
                  info + ", the leading minor of order " + info + " failed). kernel=" + kmh_kernel_name(kernel) +
                  ", n_samples=" + std::to_string(n) + ". THE CLOSURE IS alpha: raise it (DEVIATION 1662)");
  }
  const std::vector<float> rhs = weighted ? kmh_scale_rows(y, factors, n, t) : std::vector<float>(y.begin(), y.end());
  std::vector<float> dual = cholesky::host::chol_host_solve(std::move(factor), rhs, t);
  return weighted ? kmh_scale_rows(dual, factors, n, t) : dual;
}

std::vector<float> kmh_kernel_ridge_predict(std::span<const float> x_fit, std::span<const float> dual,
                                            std::int64_t n, std::int64_t d, std::int64_t t, std::int64_t kernel,
                                            std::int64_t degree, double gamma, double coef0,
                                            std::span<const float> x_new, std::int64_t q) {
  kmh_validate_matrix(x_new, q, d, "predict X");
  if (kernel == kPrecomputed) {
    if (d != n) throw Refusal("kernel_ridge predict: kernel='precomputed' needs X with n_samples columns");
    return gemm::host::gemm_oracle_at_leaf(x_new, dual, 0, q, t, n, gemm::host::standard_leaf_length(n));
  }
  kmh_validate_kernel(kernel, degree, gamma, coef0, "kernel_ridge");
  // The kernel rows and their products by blocks of rows: every prediction depends on its
  // own kernel row only, so the q x n kernel matrix is never held whole.
  std::vector<float> out(static_cast<std::size_t>(q * t));
  if (kernel == kRbf) {
    // Blocks as tasks, each on the calling thread of its task: the rows' kernel, then their
    // product with the dual coefficients, the oracle's order (as host_gemm_identical).
    namespace gh = gemm::host;
    const float ng = -static_cast<float>(gamma);
    const std::vector<float> nA = kmh_row_norms(x_new, q, d), nB = kmh_row_norms(x_fit, n, d);
    // Rows per block: a block's kernel rows are whole (the product folds over all of a
    // row) and pack x_fit once; 128 rows of 16,000 columns hold 8 MB.
    const std::int64_t rows = std::clamp<std::int64_t>((std::int64_t{1} << 21) / n, 16, 128), blocks = (q + rows - 1) / rows;
    core::parallel_work(blocks, rows * n * (d + t + 16), [&](std::int64_t b0, std::int64_t b1) {
      std::vector<float> kq(static_cast<std::size_t>(std::min(rows, q) * n));
      for (std::int64_t blk = b0; blk < b1; ++blk) {
        const std::int64_t r0 = blk * rows, r1 = std::min(q, r0 + rows);
        rbf_tile(x_new, x_fit, nA.data() + r0, nB, r0, r1, 0, n, d, ng, kq.data(), n);
        gh::engine_gemm({gh::standard_leaf_length(n), gh::ChainFold::Tree, false}, r1 - r0, t, n, {kq.data(), n, 1},
                        {dual.data(), t, 1}, {out.data() + r0 * t, t, 1}, {});
      }
    });
    return out;
  }
  const std::int64_t block = std::clamp<std::int64_t>((std::int64_t{1} << 22) / std::max<std::int64_t>(n, 1), 64, q);
  for (std::int64_t r0 = 0; r0 < q; r0 += block) {
    const std::int64_t rows = std::min(block, q - r0);
    const std::vector<float> kq = kmh_kernel_matrix(kernel, degree, gamma, coef0, x_new.subspan(r0 * d, rows * d),
                                                    x_fit, rows, n, d);
    const std::vector<float> part = gemm::host::gemm_host_rows(kq, dual, 0, rows, t, n, false);
    std::copy(part.begin(), part.end(), out.begin() + r0 * t);
  }
  return out;
}

NystroemHostFit kmh_nystroem_fit(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t kernel,
                                 std::int64_t degree, double gamma, double coef0, std::int64_t n_components,
                                 std::uint64_t seed) {
  kmh_validate_matrix(x, n, d, "nystroem X");
  kmh_validate_kernel(kernel, degree, gamma, coef0, "nystroem");
  const std::int64_t m = n_components;
  NystroemHostFit fit;
  fit.component_indices = checks::km_basis_indices(n, m, seed);
  fit.components.resize(static_cast<std::size_t>(m * d));
  for (std::int64_t c = 0; c < m; ++c)
    std::copy_n(x.begin() + std::int64_t{fit.component_indices[c]} * d, d, fit.components.begin() + c * d);

  std::vector<float> K = kmh_kernel_matrix(kernel, degree, gamma, coef0, fit.components, fit.components, m, m, d);
  const x_decomp::EsScale scale = x_decomp::host_es_scale(K, m * m);
  x_decomp::EighResult eig = x_decomp::host_eigh_rr(std::move(K), std::vector<float>(static_cast<std::size_t>(m * m)),
                                                    m, 60, 1e-7f);
  if (!eig.ok) {
    throw Refusal("nystroem_fit_host: the device Jacobi did not converge in 60 sweeps at n_components = " +
                  std::to_string(m));
  }
  fit.sweeps = eig.sweeps;
  decomposition::host::host_sign_flip(eig.v, m);
  x_decomp::host_es_unscale_diagonal(eig.a, m, scale);

  // Largest |lambda| first; a later index wins only when strictly larger, so ties keep
  // index order.
  std::vector<float> lambda(static_cast<std::size_t>(m));
  for (std::int64_t j = 0; j < m; ++j) lambda[j] = eig.a[j * (m + 1)];
  std::vector<std::int64_t> order(static_cast<std::size_t>(m));
  std::vector<char> taken(static_cast<std::size_t>(m), 0);
  for (std::int64_t j = 0; j < m; ++j) {
    std::int64_t best = -1;
    for (std::int64_t i = 0; i < m; ++i)
      if (!taken[i] && (best < 0 || std::fabs(lambda[i]) > std::fabs(lambda[best]))) best = i;
    taken[best] = 1;
    order[j] = best;
  }

  fit.eigenvalues.resize(static_cast<std::size_t>(m));
  fit.eigenvectors.resize(static_cast<std::size_t>(m * m));
  std::vector<float> Z(static_cast<std::size_t>(m * m)), Us(static_cast<std::size_t>(m * m));
  std::vector<float> root(static_cast<std::size_t>(m));
  std::vector<char> negative(static_cast<std::size_t>(m));
  bool any_negative = false;
  for (std::int64_t j = 0; j < m; ++j) {
    const float lam = lambda[order[j]];
    const float S = std::max(std::fabs(lam), 1e-12f);
    root[j] = flush(portable_sqrtf(S));
    negative[j] = lam < 0.0f;
    any_negative = any_negative || negative[j];
    fit.eigenvalues[j] = S;
  }
  // Row by row (each entry on its own), so the ordered columns are gathered from rows in
  // cache rather than walked down the columns of v.
  over_rows(m, m, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t row = r0; row < r1; ++row) {
      const float* v = eig.v.data() + row * m;
      for (std::int64_t j = 0; j < m; ++j) {
        const float u = v[order[j]];
        fit.eigenvectors[row * m + j] = u;
        Z[row * m + j] = negative[j] ? -u : u;
        Us[row * m + j] = flush(flush(u) / root[j]);
      }
    }
  });
  fit.normalization = gemm::host::gemm_host_rows(Us, any_negative ? Z : fit.eigenvectors, 1, m, m, m, false);
  return fit;
}

RbfSamplerHostFit kmh_rbf_sampler_fit(std::int64_t d, std::int64_t q, float gamma, std::uint64_t seed) {
  if (d < 1) throw Refusal("rbf_sampler_fit_host: n_features must be positive, got " + std::to_string(d));
  if (q < 1) {
    throw Refusal("rbf_sampler_fit_host: n_components must be positive, got " + std::to_string(q) +
                  ". scikit-learn's constraint is Interval(Integral, 1, None, closed='left'). DEVIATION 1686");
  }
  if (!(gamma > 0.0f)) {
    throw Refusal(
        "rbf_sampler_fit_host: gamma must be POSITIVE; got a value that is not greater than zero. DEVIATION 1686");
  }
  RbfSamplerHostFit fit;
  fit.sigma = portable_sqrtf(flush(gamma + gamma));
  fit.scale = portable_sqrtf(flush(2.0f / static_cast<float>(q)));
  constexpr float kStep = 0x1p-24f;
  constexpr float kTwoPi = 6.2831855f;
  const std::uint64_t wkey = checks::km_stream_key(seed, checks::kWeightTag);
  const std::uint64_t okey = checks::km_stream_key(seed, checks::kOffsetTag);
  const std::int64_t pairs = (q + 1) / 2;
  fit.weights.resize(static_cast<std::size_t>(d * q));
  fit.offsets.resize(static_cast<std::size_t>(q));
  float* W = fit.weights.data();
  const float sigma = fit.sigma;
  // One Box-Muller pair per (row, column pair): cosine to the even column, sine to the odd.
  core::parallel_work(d * pairs, 64, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t p = b; p < e; ++p) {
      const std::int64_t i = p / pairs, jp = p % pairs;
      const core::PhiloxWords w =
          checks::km_block(wkey, 0, 0, static_cast<std::uint32_t>(jp), static_cast<std::uint32_t>(i));
      float u1 = static_cast<float>(w[0] >> 8) * kStep;
      if (u1 == 0.0f) u1 = kStep;
      const float rho = portable_sqrtf(flush(-2.0f * deruzo::checks::numerics::portable_logf(u1)));
      const float theta = flush(static_cast<float>(w[1] >> 8) * kStep * kTwoPi);
      const std::int64_t j = 2 * jp;
      const float zc = flush(rho * deruzo::checks::numerics::_cephes_sincosf_core(theta, 1.0f, true));
      W[i * q + j] = flush(std::fma(sigma, zc, 0.0f));
      if (j + 1 < q) {
        const float zs = flush(rho * deruzo::checks::numerics::_cephes_sincosf_core(theta, 1.0f, false));
        W[i * q + j + 1] = flush(std::fma(sigma, zs, 0.0f));
      }
    }
  });
  core::parallel_work(q, 64, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t j = b; j < e; ++j) {
      const core::PhiloxWords w = checks::km_block(okey, 0, 0, static_cast<std::uint32_t>(j), 0);
      fit.offsets[j] = flush(std::fma(static_cast<float>(w[0] >> 8) * kStep, kTwoPi, 0.0f));
    }
  });
  return fit;
}

namespace {

// Below this much work (rows x components x (components + features)) the map takes the
// whole kernel matrix and then its product.
constexpr std::int64_t kNystroemBlockedWork = std::int64_t{1} << 20;

// The map by blocks of rows, each block's kernel rows and then their product with the
// normalization on one task, stored straight to `out`: no m x q kernel matrix, no packed
// copy of it and no second m x q result are made. Every kernel entry depends on its own row
// and component only (rbf: rbf_tile's; the others: the kernel matrix of the block's rows),
// every output is the GEMM's leaves and tree over its own kernel row (the normalization
// packed once into the panels the tile kernel reads), so blocks and tasks change no bit.
void nystroem_rows(std::span<const float> components, std::span<const float> normalization, std::int64_t q,
                   std::int64_t d, std::int64_t kernel, std::int64_t degree, double gamma, double coef0,
                   std::span<const float> x, std::int64_t m, std::int64_t rows, float* out) {
  namespace gh = gemm::host;
  constexpr std::int64_t kPanel = 32;
  const std::int64_t panels = (q + kPanel - 1) / kPanel;
  const std::int64_t tasks = core::host_work_task_count((m + rows - 1) / rows, rows * q * (q + d + 16));
  // The last rows (about one block a task) go in quarter blocks, claimed last: a task whose
  // core is shared then holds up the end by a quarter block, not a whole one.
  const std::int64_t small = std::max<std::int64_t>(12, rows / 4 / 12 * 12);
  const std::int64_t whole = tasks > 1 ? std::max<std::int64_t>(0, (m - tasks * rows) / rows) : (m + rows - 1) / rows;
  const std::int64_t tail0 = std::min(m, whole * rows);
  const std::int64_t blocks = whole + (m - tail0 + small - 1) / small;
  std::vector<float> packed = core::large_zeros(panels * q * kPanel);
  core::parallel_work(panels, q * kPanel, [&](std::int64_t p0, std::int64_t p1) {
    gh::ghr_pack_b(normalization.data(), packed.data(), 1, q, q, q, p0, p1);
  });
  const bool rbf = kernel == kRbf;
  const float ng = -static_cast<float>(gamma);
  const std::vector<float> nB = rbf ? kmh_row_norms(components, q, d) : std::vector<float>{};
  // Each task's kernel rows, made on its first block.
  std::vector<std::vector<float>> scratch(static_cast<std::size_t>(tasks));
  core::parallel_claimed(blocks, tasks, [&](std::int64_t task, std::int64_t blk) {
    std::vector<float>& kq = scratch[static_cast<std::size_t>(task)];
    if (kq.empty()) kq.resize(static_cast<std::size_t>(rows * q));
    const std::int64_t r0 = blk < whole ? blk * rows : tail0 + (blk - whole) * small;
    const std::int64_t r1 = std::min(m, r0 + (blk < whole ? rows : small)), cells = (r1 - r0) * q;
    const std::span<const float> xb = x.subspan(r0 * d, (r1 - r0) * d);
    // The tile kernel reads flushed rows (the packed engine's own operand rule): the rbf
    // entries are already, as the exponential gives +0.0 below the normal range.
    if (rbf) {
      const std::vector<float> nA = kmh_row_norms(xb, r1 - r0, d);
      for (std::int64_t c0 = 0; c0 < q; c0 += kRbfCols)
        rbf_tile(x, components, nA.data(), nB, r0, r1, c0, std::min(q, c0 + kRbfCols), d, ng, kq.data() + c0, q);
    } else {
      const std::vector<float> K = kmh_kernel_matrix(kernel, degree, gamma, coef0, xb, components, r1 - r0, q, d);
      for (std::int64_t e = 0; e < cells; ++e) kq[e] = flush(K[e]);
    }
    gh::ghr_tile(kq.data(), packed.data(), out + r0 * q, q, q, 0, r1 - r0, 0, panels, false, -1);
  });
}

}  // namespace

void kmh_nystroem_transform_into(std::span<const float> components, std::span<const float> normalization,
                                 std::int64_t q, std::int64_t d, std::int64_t kernel, std::int64_t degree,
                                 double gamma, double coef0, std::span<const float> x, std::int64_t m, float* out) {
  kmh_validate_matrix(x, m, d, "nystroem transform X");
  kmh_validate_kernel(kernel, degree, gamma, coef0, "nystroem");
  require(static_cast<std::int64_t>(components.size()) >= q * d &&
          static_cast<std::int64_t>(normalization.size()) >= q * q);
  if (q >= 1 && core::host_sat_mul(core::host_sat_mul(m, q), q + d) >= kNystroemBlockedWork) {
    // Rows of a block: a multiple of the tile kernel's 12, the block's kernel rows within
    // about 1 MiB of cache, and fewer where that leaves under two blocks a worker. With
    // fewer than one 12-row block a worker the whole-matrix form, whose product splits by
    // columns too, keeps every worker busy.
    const std::int64_t workers = core::host_task_count(1024);
    const std::int64_t share = ((m + 2 * workers - 1) / (2 * workers) + 11) / 12 * 12;
    const std::int64_t cached = std::clamp<std::int64_t>((std::int64_t{1} << 18) / q / 12 * 12, 12, 192);
    const std::int64_t rows = std::min(cached, std::max<std::int64_t>(share, 12));
    if (workers == 1 || m >= 12 * workers) {
      nystroem_rows(components, normalization, q, d, kernel, degree, gamma, coef0, x, m, rows, out);
      return;
    }
  }
  const std::vector<float> K = kmh_kernel_matrix(kernel, degree, gamma, coef0, x, components, m, q, d);
  gemm::host::gemm_host_rows_into(K.data(), normalization.data(), out, 1, m, q, q, false, -1);
}

namespace {

// The checks of both transform entries; false when there is nothing to write (q < 1).
bool rbf_sampler_checked(std::span<const float> weights, std::span<const float> offset, std::int64_t d,
                         std::int64_t q, std::span<const float> x, std::int64_t m) {
  kmh_validate_matrix(x, m, d, "rbf_sampler transform X");
  if (q < 1) return false;
  require(static_cast<std::int64_t>(weights.size()) >= d * q && static_cast<std::int64_t>(offset.size()) >= q);
  return true;
}

// The transform of checked arguments into out (m × q).
void rbf_sampler_rows(std::span<const float> weights, std::span<const float> offset, std::int64_t d, std::int64_t q,
                      float scale, std::span<const float> x, std::int64_t m, float* out) {
  // Narrow inputs: one fused chain per output over all d; wide ones: the oracle's leaves
  // and tree. Blocks of rows run as tasks, each its product and then its cosines while the
  // block is still in cache; every element keeps its own order, so the split changes no bit.
  namespace gh = gemm::host;
  const gh::ChainPolicy policy =
      d > 64 ? gh::ChainPolicy{gh::standard_leaf_length(d), gh::ChainFold::Tree, false}
             : gh::ChainPolicy{0, gh::ChainFold::InOrder, false};
  constexpr std::int64_t kRows = 128;
  const std::int64_t blocks = (m + kRows - 1) / kRows;
  core::parallel_work(blocks, kRows * q * (d + 16), [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t blk = b0; blk < b1; ++blk) {
      const std::int64_t r0 = blk * kRows, r1 = std::min(m, r0 + kRows);
      gh::engine_gemm(policy, r1 - r0, q, d, {x.data() + r0 * d, d, 1}, {weights.data(), q, 1}, {out + r0 * q, q, 1},
                      {});
      for (std::int64_t r = r0; r < r1; ++r) lanes::feature_row(out + r * q, offset.data(), scale, q);
    }
  });
}

}  // namespace

void kmh_rbf_sampler_transform_into(std::span<const float> weights, std::span<const float> offset, std::int64_t d,
                                    std::int64_t q, float scale, std::span<const float> x, std::int64_t m, float* out) {
  if (rbf_sampler_checked(weights, offset, d, q, x, m)) rbf_sampler_rows(weights, offset, d, q, scale, x, m, out);
}

std::vector<float> kmh_rbf_sampler_transform(std::span<const float> weights, std::span<const float> offset,
                                             std::int64_t d, std::int64_t q, float scale, std::span<const float> x,
                                             std::int64_t m) {
  if (!rbf_sampler_checked(weights, offset, d, q, x, m)) return {};
  std::vector<float> out(static_cast<std::size_t>(m * q));
  rbf_sampler_rows(weights, offset, d, q, scale, x, m, out.data());
  return out;
}

}  // namespace deruzo::kernel_methods::host
