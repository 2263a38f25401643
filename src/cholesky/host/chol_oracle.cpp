#include "cholesky/host/chol_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <climits>
#include <cstdio>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_blocked.hpp"
#include "cholesky/logdet_fold.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/float_buffer.hpp"
#include "core/mxcsr.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "core/transpose8.hpp"
#include "gemm/host/gemm_engine.hpp"

namespace deruzo::cholesky::host {
namespace {

std::string hex_of(float x) { return chol_host_hex32_bits(x); }

// Column groups of 8 lanes; one sweep covers at most 8 groups.
constexpr std::int64_t kLanes = 8;
constexpr std::int64_t kSweepGroups = 8;

// The rows a sweep takes: all n (backward: from the last), or forward the rows [u0, u1)
// whose chains have already run over the positions before k0 (their running values in b).
struct Rows {
  std::int64_t u0, u1, k0;
};

// One sweep of the forward (reads L[u, k] from `lrows`) or backward (reads lrows[u, k] =
// L[k, u]) substitution on `groups` consecutive 8-column groups starting at column c0.
void sweep_v(const float* lrows, float* b, std::int64_t n, std::int64_t nrhs, std::int64_t c0, std::int64_t groups,
             bool backward, Rows rows) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (std::int64_t step = rows.u0; step < rows.u1; ++step) {
    const std::int64_t u = backward ? n - 1 - step : step;
    const float* lu = lrows + u * n;
    __m256 x[kSweepGroups];
    for (std::int64_t g = 0; g < groups; ++g) x[g] = flush8(_mm256_loadu_ps(b + u * nrhs + c0 + g * kLanes));
    const std::int64_t k0 = backward ? u + 1 : rows.k0;
    const std::int64_t k1 = backward ? n : u;
    for (std::int64_t k = k0; k < k1; ++k) {
      const __m256 lk = _mm256_set1_ps(flush(lu[k]));
      const float* bk = b + k * nrhs + c0;
      for (std::int64_t g = 0; g < groups; ++g) {
        const __m256 neg = _mm256_xor_ps(flush8(_mm256_loadu_ps(bk + g * kLanes)), sign);
        x[g] = flush8(_mm256_fmadd_ps(neg, lk, x[g]));
      }
    }
    const __m256 d = _mm256_set1_ps(flush(lu[u]));
    for (std::int64_t g = 0; g < groups; ++g) {
      _mm256_storeu_ps(b + u * nrhs + c0 + g * kLanes, flush8(_mm256_div_ps(flush8(x[g]), d)));
    }
  }
}


// One column alone, the same recurrence; row u of `lrows` holds the coefficients of
// unknown u (L forward, L^T backward). A row's chain is one dependent sequence, so it is
// first run without the per-step flush; where the denormal-operand flag then shows that a
// subnormal fed one of its steps (a subnormal operand, or a running value that would have
// been flushed), the row is run again with every step flushed. The flush changes nothing
// otherwise, and under DAZ the hardware reads subnormal operands as the zeros the flush
// gives.
void column_scalar(const float* lrows, float* b, std::int64_t n, std::int64_t nrhs, std::int64_t c, bool backward,
                   Rows rows) {
  const core::FloatModeScope scope;
  const bool fast = scope.unflushed_allowed();
  if (fast) core::write_csr(scope.clean());
  for (std::int64_t step = rows.u0; step < rows.u1; ++step) {
    const std::int64_t u = backward ? n - 1 - step : step;
    const float* lu = lrows + u * n;
    const std::int64_t k0 = backward ? u + 1 : rows.k0;
    const std::int64_t k1 = backward ? n : u;
    float x = 0.0f;
    core::unflushed_else_flushed(
        scope.clean(), fast,
        [&] {
          x = flush(b[u * nrhs + c]);
          for (std::int64_t k = k0; k < k1; ++k) x = std::fma(-b[k * nrhs + c], lu[k], x);
        },
        [&] {
          x = flush(b[u * nrhs + c]);
          for (std::int64_t k = k0; k < k1; ++k) x = flush(std::fma(-flush(b[k * nrhs + c]), flush(lu[k]), x));
        });
    b[u * nrhs + c] = flush(flush(x) / flush(lu[u]));
  }
}

// Both solves read a row-major matrix whose row u holds the coefficients of unknown u: L
// itself forward, its transpose backward. 8 × 8 blocks turned in registers, bands of rows
// over tasks (which also fault the fresh pages in); the edges one value at a time.
core::FloatBuffer transposed_copy(std::span<const float> l, std::int64_t n) {
  core::FloatBuffer t = core::alloc_floats(n * n);
  const std::int64_t n8 = n / 8 * 8;
  const float* src = l.data();
  float* dst = t.get();
  core::parallel_work((n + 7) / 8, n * 8, [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t i0 = b0 * 8; i0 < std::min(n, b1 * 8); i0 += 8) {
      if (i0 + 8 <= n) {
        for (std::int64_t j0 = 0; j0 < n8; j0 += 8) {
          __m256 r[8];
          for (int q = 0; q < 8; ++q) r[q] = _mm256_loadu_ps(src + (i0 + q) * n + j0);
          core::transpose8x8(r);
          for (int q = 0; q < 8; ++q) _mm256_storeu_ps(dst + (j0 + q) * n + i0, r[q]);
        }
        for (std::int64_t i = i0; i < i0 + 8; ++i)
          for (std::int64_t j = n8; j < n; ++j) dst[j * n + i] = src[i * n + j];
      } else {
        for (std::int64_t i = i0; i < n; ++i)
          for (std::int64_t j = 0; j < n; ++j) dst[j * n + i] = src[i * n + j];
      }
    }
  });
  return t;
}

// L^T into the strict upper triangle of the factor's own storage (8 × 8 blocks turned in
// registers, bands over tasks): then row u holds L's row u left of the diagonal and L^T's
// row u right of it, which is all that the two solves read.
void mirror_lower(float* w, std::int64_t n) {
  core::parallel_work((n + 7) / 8, n * 4, [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t i0 = b0 * 8; i0 < std::min(n, b1 * 8); i0 += 8) {
      std::int64_t j0 = 0;
      if (i0 + 8 <= n) {
        for (; j0 + 8 <= i0; j0 += 8) {
          __m256 r[8];
          for (int q = 0; q < 8; ++q) r[q] = _mm256_loadu_ps(w + (i0 + q) * n + j0);
          core::transpose8x8(r);
          for (int q = 0; q < 8; ++q) _mm256_storeu_ps(w + (j0 + q) * n + i0, r[q]);
        }
      }
      for (std::int64_t i = i0; i < std::min(n, i0 + 8); ++i)
        for (std::int64_t j = j0; j < i; ++j) w[j * n + i] = w[i * n + j];
    }
  });
}

// Solves the first V = 8*floor(nrhs/8) columns in 8-lane groups and, with `with_rest`, the
// remaining columns alone; returns V. Both read L (forward) or L^T (backward) by rows, the
// transpose made here.
std::int64_t solve_columns(std::span<const float> l, std::span<float> b, std::int64_t n, std::int64_t nrhs,
                           bool backward, bool with_rest, const float* mirrored = nullptr, Rows rows = {0, -1, 0}) {
  const std::int64_t v = kLanes * (nrhs / kLanes);
  if (n <= 0 || nrhs <= 0) return v;
  if (rows.u1 < 0) rows.u1 = n;
  core::FloatBuffer lt;
  if (backward && !mirrored && (v > 0 || with_rest)) lt = transposed_copy(l, n);
  const float* lrows = !backward ? l.data() : mirrored ? mirrored : lt ? lt.get() : l.data();
  const std::int64_t sweeps = (v / kLanes + kSweepGroups - 1) / kSweepGroups;
  const std::int64_t rest = with_rest ? nrhs - v : 0;
  // Tasks: the 64-column sweeps, then the remaining single columns; each writes its own
  // columns only.
  core::parallel_ranges(sweeps + rest, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      if (t < sweeps) {
        const std::int64_t g0 = t * kSweepGroups;
        const std::int64_t groups = std::min(kSweepGroups, v / kLanes - g0);
        sweep_v(lrows, b.data(), n, nrhs, g0 * kLanes, groups, backward, rows);
      } else {
        column_scalar(lrows, b.data(), n, nrhs, v + (t - sweeps), backward, rows);
      }
    }
  });
  return v;
}

// Rows per block of the forward solve, and the order from which it is blocked.
constexpr std::int64_t kForwardBlock = 256;
constexpr std::int64_t kForwardBlocked = 1024;

// The forward solve of every column of b in place. Row u's chain starts from flush(b[u])
// and takes k = 0 … u − 1 in order; from kForwardBlocked rows on, the part of a block's
// chains over the rows solved before the block is the engine's one-chain product
// accumulated onto b (A(i, k) = L[u0 + i, k], B(k, c) = −x[k, c]), and the block's own
// rows go on from there.
void forward(std::span<const float> l, std::span<float> b, std::int64_t n, std::int64_t nrhs) {
  if (n < kForwardBlocked) {
    solve_columns(l, b, n, nrhs, false, true);
    return;
  }
  namespace gh = gemm::host;
  std::vector<float> neg(static_cast<std::size_t>(n * nrhs));
  gh::EngineOptions opt;
  opt.max_tasks = gh::engine_default_tasks();
  for (std::int64_t u0 = 0; u0 < n; u0 += kForwardBlock) {
    const std::int64_t u1 = std::min(n, u0 + kForwardBlock);
    if (u0 > 0) {
      gh::engine_gemm({0, gh::ChainFold::InOrder, true}, u1 - u0, nrhs, u0, {l.data() + u0 * n, n, 1},
                      {neg.data(), nrhs, 1}, {b.data() + u0 * nrhs, nrhs, 1}, opt);
    }
    solve_columns(l, b, n, nrhs, false, true, nullptr, {u0, u1, u0});
    for (std::int64_t i = u0 * nrhs; i < u1 * nrhs; ++i) neg[i] = -b[i];
  }
}

// Decimal of a product that may pass int64.
std::string product_text(std::int64_t a, std::int64_t b) {
  const __int128 p = static_cast<__int128>(a) * b;
  unsigned __int128 m = p < 0 ? -static_cast<unsigned __int128>(p) : static_cast<unsigned __int128>(p);
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return p < 0 ? "-" + s : s;
}

}  // namespace

std::string chol_host_hex32_bits(float x) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", std::bit_cast<std::uint32_t>(x));
  return buf;
}

std::string chol_host_info_minus_one(std::int64_t info) {
  return info == INT64_MIN ? "-9223372036854775809" : std::to_string(info - 1);
}

float chol_host_validate_jitter(float jitter) {
  if (std::isnan(jitter)) throw Refusal("add_jitter: jitter is NaN; refused by name");
  if (jitter < 0.0f) {
    throw Refusal("add_jitter: jitter must be non-negative, got a negative value with bits 0x" + hex_of(jitter) +
                  "; a negative ridge subtracts from the diagonal and turns a positive-definite matrix indefinite");
  }
  if (std::isinf(jitter)) throw Refusal("add_jitter: jitter is +inf; refused by name");
  const std::uint32_t b = std::bit_cast<std::uint32_t>(jitter);
  if (b != 0u && b != 0x35800000u) {
    throw Refusal("add_jitter: NUMERIC_IDENTICAL refuses the unpinned jitter 0x" + hex_of(jitter) +
                  ". The ridge is part of profile deruzo.identical.cholesky.fp32.v1 and not a caller's free choice. "
                  "The two pinned values are 0x00000000 (no ridge) and 0x" +
                  hex_of(kCholPinnedJitter) +
                  " (2^-20). DEVIATION 1637. For a larger ridge, apply the pinned one more than once and record how "
                  "many times; to change the value, that is a v2.");
  }
  return jitter;
}

void chol_host_validate_matrix(std::span<const float> a, std::int64_t n, const std::string& name) {
  const std::string who = "cholesky: " + name;
  if (n < 1) throw Refusal(who + " must have a positive dimension, got n=" + std::to_string(n));
  std::int64_t nn = 0;
  if (__builtin_mul_overflow(n, n, &nn) || static_cast<std::int64_t>(a.size()) != nn) {
    throw Refusal(who + " holds " + std::to_string(a.size()) + " floats, an " + std::to_string(n) + " x " +
                  std::to_string(n) + " row-major matrix needs " + product_text(n, n));
  }
  // The first NaN or infinity in row-major order, by parallel ranges.
  const std::int64_t t = core::first_nonfinite(a.first(static_cast<std::size_t>(nn)));
  if (t >= 0) {
    const std::string at = "[" + std::to_string(t / n) + ", " + std::to_string(t % n) + "]";
    if (std::isnan(a[t])) {
      throw Refusal(who + " contains NaN at " + at + "; refused by name before any launch (IDENTITY_PATHS row 39)");
    }
    throw Refusal(who + " contains infinity at " + at + "; refused by name");
  }
  // Symmetry by bands of 32 rows, the upper triangle read 32 columns at a time so that both
  // sides of a tile stay in cache; within a band the pairs are compared in row order.
  constexpr std::int64_t kBand = 32;
  const std::int64_t bands = (n + kBand - 1) / kBand;
  std::vector<std::int64_t> asym(static_cast<std::size_t>(bands), nn);
  const float* m = a.data();
  auto fails = [m, n](std::int64_t i, std::int64_t j) {
    const float lo = m[i * n + j], up = m[j * n + i];
    return std::fabs(lo - up) > std::fmax(std::fabs(up), std::fabs(lo)) * 0x1p-20f;
  };
  core::parallel_work(bands, n * kBand / 4, [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t band = b0; band < b1; ++band) {
      const std::int64_t i0 = band * kBand, i1 = std::min(n, i0 + kBand);
      std::int64_t best = nn;
      for (std::int64_t j0 = 0; j0 < i1 && best == nn; j0 += kBand) {
        for (std::int64_t j = j0; j < std::min(j0 + kBand, i1); ++j)
          for (std::int64_t i = std::max(i0, j + 1); i < i1; ++i)
            if (fails(i, j)) best = std::min(best, i * n + j);
      }
      // A failure in a later tile of the band may still come first in row order.
      if (best != nn) {
        for (std::int64_t i = i0; i < i1 && i * n <= best; ++i)
          for (std::int64_t j = 0; j < i && i * n + j < best; ++j)
            if (fails(i, j)) {
              best = i * n + j;
              break;
            }
      }
      asym[band] = best;
    }
  });
  for (const std::int64_t t : asym) {
    if (t == nn) continue;
    const std::int64_t i = t / n, j = t % n;
    throw Refusal(who + " is not symmetric at [" + std::to_string(i) + ", " + std::to_string(j) + "]: lower 0x" +
                  hex_of(m[i * n + j]) + " upper 0x" + hex_of(m[j * n + i]) +
                  ", relative difference exceeds CHOL_SYM_REL_TOL (2^-20). DEVIATION 1638");
  }
}

CholHostFactor chol_host_factor_lower(std::span<const float> a, std::int64_t n, float jitter) {
  if (n <= 0) throw Refusal("chol_nb_for: n must be positive, got " + std::to_string(n));
  return chol_host_factor_lower(std::vector<float>(a.begin(), a.begin() + n * n), n, jitter);
}

CholHostFactor chol_host_factor_lower(std::vector<float>&& a, std::int64_t n, float jitter) {
  if (n <= 0) throw Refusal("chol_nb_for: n must be positive, got " + std::to_string(n));
  CholHostFactor f;
  f.n = n;
  f.nb = kCholPanel;
  f.jitter = jitter;
  f.lower = std::move(a);
  f.lower.resize(static_cast<std::size_t>(n * n));
  std::vector<float>& w = f.lower;
  for (std::int64_t i = 0; i < n; ++i) w[i * n + i] = flush(flush(w[i * n + i]) + jitter);
  f.info = blocked::factor_in_place(w.data(), n);
  if (f.info != 0) return f;
  std::vector<float> diag(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t j = i + 1; j < n; ++j) w[i * n + j] = 0.0f;
    diag[i] = w[i * n + i];
  }
  f.logdet = logdet_fold(diag);
  return f;
}

std::int64_t _chol_trsm_cols_v(std::span<const float> l, std::span<float> b, std::int64_t n, std::int64_t nrhs,
                               bool transposed) {
  if (nrhs < kLanes || n <= 0) return kLanes * (nrhs / kLanes);
  return solve_columns(l, b, n, nrhs, transposed, false);
}

std::vector<float> chol_host_trsm_lower(std::span<const float> l, std::vector<float> b, std::int64_t n,
                                        std::int64_t nrhs) {
  forward(l, b, n, nrhs);
  return b;
}

namespace {

// The refusals of chol_host_solve, in their order.
void check_solve(const CholHostFactor& factor, std::span<const float> b, std::int64_t nrhs) {
  const std::int64_t n = factor.n;
  if (factor.info != 0) {
    const std::string info = std::to_string(factor.info);
    throw Refusal("cholesky_solve_host: refusing to solve against a FAILED factorization (info=" + info +
                  "). The leading minor of order " + info + " was not positive definite, so columns " +
                  chol_host_info_minus_one(factor.info) +
                  " onward of the factor are unfinished and solving against them returns infinities that look like "
                  "numbers. Add a ridge (DEVIATION 1637) or fix the matrix. DEVIATION 1634");
  }
  if (nrhs < 1) throw Refusal("cholesky_solve_host: nrhs must be positive, got " + std::to_string(nrhs));
  std::int64_t need = 0;
  if (__builtin_mul_overflow(n, nrhs, &need) || static_cast<std::int64_t>(b.size()) != need) {
    throw Refusal("cholesky_solve_host: the right-hand side holds " + std::to_string(b.size()) + " floats, " +
                  std::to_string(n) + " x " + std::to_string(nrhs) + " needs " +
                  product_text(n, nrhs));
  }
  for (std::size_t q = 0; q < b.size(); ++q) {
    if (std::isnan(b[q])) {
      throw Refusal("cholesky_solve_host: the right-hand side contains NaN at flat index " + std::to_string(q) +
                    "; refused by name (DEVIATION 1638)");
    }
  }
}

}  // namespace

std::vector<float> chol_host_solve(const CholHostFactor& factor, std::span<const float> b, std::int64_t nrhs) {
  check_solve(factor, b, nrhs);
  std::vector<float> x(b.begin(), b.end());
  forward(factor.lower, x, factor.n, nrhs);
  solve_columns(factor.lower, x, factor.n, nrhs, true, true);
  return x;
}

std::vector<float> chol_host_solve(CholHostFactor&& factor, std::span<const float> b, std::int64_t nrhs) {
  check_solve(factor, b, nrhs);
  std::vector<float> x(b.begin(), b.end());
  forward(factor.lower, x, factor.n, nrhs);
  mirror_lower(factor.lower.data(), factor.n);
  solve_columns(factor.lower, x, factor.n, nrhs, true, true, factor.lower.data());
  return x;
}

}  // namespace deruzo::cholesky::host
