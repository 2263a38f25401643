// Gaussian mixtures: its cells on the clustering slot store (declared in x_cluster/host/host_ops.hpp),
// beside its driver in bgmm.cpp and entries.cpp.
#include "x_cluster/host/host_ops.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "checks/numerics.hpp"
#include "cluster/host/host_cells.hpp"
#include "common/flush.hpp"
#include "core/splitmix64.hpp"
#include "mixture/host/moments_gemm.hpp"
#include "mixture/nk_order.hpp"
#include "x_linear/ff.hpp"

namespace deruzo::x_cluster::host::host_ops {

using cluster::host::host_cells;

// Turns squared distances into log responsibilities in place, as c − q / 2 minus the row's
// log-sum-exp, and stores that normaliser in l. For log densities −1000 and −1001 the shifted sum
// is 1 + 0.3679, the normaliser about −999.687, and the row becomes −0.313 and −1.313.
void HostOps::resp(std::int64_t q, std::int64_t n, std::int64_t k, std::int64_t c, std::int64_t l) {
  using checks::numerics::portable_expf;
  using checks::numerics::portable_logf;
  float* qs = _fp(q);
  const float* cs = _fp(c);
  float* ls = _fp(l);
  host_cells(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t i = lo; i < hi; ++i) {
          if (k <= 0) {
            // The logarithm of an empty sum.
            ls[i] = -std::numeric_limits<float>::infinity();
            continue;
          }
          float* row = qs + i * k;
          float mx = 0.0f;
          for (std::int64_t j = 0; j < k; ++j) {
            row[j] = flush(cs[j] - flush(0.5f * row[j]));
            // Taking the first value unconditionally lets mx start correctly when every entry is
            // negative.
            if (j == 0 || row[j] > mx) mx = row[j];
          }
          float s = 0.0f;
          // Subtracting the maximum makes the largest term exp(0) = 1. Without it, a row far from
          // all components would underflow to a zero sum and a logarithm of zero.
          for (std::int64_t j = 0; j < k; ++j) s = flush(s + flush(portable_expf(flush(row[j] - mx))));
          const float lse = flush(mx + flush(portable_logf(s)));
          for (std::int64_t j = 0; j < k; ++j) row[j] = flush(row[j] - lse);
          ls[i] = lse;
        }
      },
      n, 24 * std::max<std::int64_t>(k, 1));
}

namespace {

// Squared norm of (x − mean)·U for one row: the reference arithmetic of every lane.
float gauss_row(const float* x, const float* mu, const float* u, std::int64_t d, float* delta) {
  for (std::int64_t m = 0; m < d; ++m) delta[m] = flush(flush(x[m]) - flush(mu[m]));
  float q = 0.0f;
  for (std::int64_t c = 0; c < d; ++c) {
    float y = 0.0f;
    // Stops at m = c because the factor is upper triangular: step 3 writes zeros below its
    // diagonal.
    for (std::int64_t m = 0; m <= c; ++m) y = flush(y + flush(u[m * d + c] * delta[m]));
    q = flush(q + flush(y * y));
  }
  return q;
}

}  // namespace

// Handles rows in blocks of eight with one row per vector lane, and the rest with gauss_row. With
// n = 19, two blocks cover rows 0 to 15 and the tail covers 16 to 18. The lanes must keep the
// operation and flush order of gauss_row, or a row's result would depend on its position.
void HostOps::gauss_q(std::int64_t x, std::int64_t n, std::int64_t d, std::int64_t means, std::int64_t factors,
                      std::int64_t K, std::int64_t q) {
  if (n <= 0 || K <= 0) return;
  const float* xs = _fp(x);
  const float* ms = _fp(means);
  const float* us = _fp(factors);
  float* qs = _fp(q);
  const std::int64_t blocks = n / 8;
  host_cells(
      [&](std::int64_t b0, std::int64_t b1) {
        // Allocated inside the job, so concurrent jobs do not share scratch space. The vector may
        // be less than 32-byte aligned, hence the unaligned loads and stores on it, while lane is
        // aligned for the aligned ones.
        std::vector<float> delta(static_cast<std::size_t>(8 * std::max<std::int64_t>(d, 1)));
        alignas(32) float lane[8];
        for (std::int64_t b = b0; b < b1; ++b) {
          const float* xb = xs + b * 8 * d;
          for (std::int64_t k = 0; k < K; ++k) {
            const float* mu = ms + k * d;
            const float* u = us + k * d * d;
            for (std::int64_t m = 0; m < d; ++m) {
              // Gathers feature m of eight consecutive rows, so delta holds eight lanes per
              // feature.
              for (int l = 0; l < 8; ++l) lane[l] = flush(xb[l * d + m]);
              _mm256_storeu_ps(delta.data() + 8 * m,
                               flush8(_mm256_sub_ps(_mm256_load_ps(lane), _mm256_set1_ps(flush(mu[m])))));
            }
            __m256 acc = _mm256_setzero_ps();
            for (std::int64_t c = 0; c < d; ++c) {
              __m256 y = _mm256_setzero_ps();
              for (std::int64_t m = 0; m <= c; ++m) {
                const __m256 dm = _mm256_loadu_ps(delta.data() + 8 * m);
                y = flush8(_mm256_add_ps(y, flush8(_mm256_mul_ps(_mm256_set1_ps(u[m * d + c]), dm))));
              }
              acc = flush8(_mm256_add_ps(acc, flush8(_mm256_mul_ps(y, y))));
            }
            _mm256_store_ps(lane, acc);
            for (int l = 0; l < 8; ++l) qs[(b * 8 + l) * K + k] = lane[l];
          }
        }
      },
      blocks, std::max<std::int64_t>(2 * d * d * K, 1));
  std::vector<float> delta(static_cast<std::size_t>(std::max<std::int64_t>(d, 1)));
  for (std::int64_t i = blocks * 8; i < n; ++i) {
    for (std::int64_t k = 0; k < K; ++k) qs[i * K + k] = gauss_row(xs + i * d, ms + k * d, us + k * d * d, d, delta.data());
  }
}

void HostOps::moments(std::int64_t r, std::int64_t x, std::int64_t n, std::int64_t d, std::int64_t K, float reg,
                      std::int64_t nk, std::int64_t means, std::int64_t covs) {
  if (K <= 0) return;
  const float* rs = _fp(r);
  float* nks = _fp(nk);
  // The counts are finished first, since moments_gemm takes them as an argument.
  host_cells([&](std::int64_t k) { mixture::nk_levels_cell(rs, n, K, nks, k); }, K, std::max<std::int64_t>(n, 1));
  const auto sz = [](std::int64_t v) { return static_cast<std::size_t>(std::max<std::int64_t>(v, 0)); };
  mixture::host::moments_gemm({rs, sz(n * K)}, {_fp(x), sz(n * d)}, n, d, K, {nks, sz(K)}, reg,
                              {_fp(means), sz(K * d)}, {_fp(covs), sz(K * d * d)});
}

namespace {

// Draw number `index` after `seed` as the exact pair (H, L) of its 53-bit uniform.
x_linear::FF resp_draw(std::uint64_t seed, std::uint64_t index) {
  const std::uint64_t z = core::splitmix64_mix(seed + core::kSplitMix64Gamma * index);
  // The top 24 bits form h and the next 29 form l, together 53. For z = 2^63, h = 2^23 · 2^-24 =
  // 0.5 and l = 0.
  const float h = static_cast<float>(z >> 40) * 0x1p-24f;
  const float l = static_cast<float>((z >> 11) & ((std::uint64_t{1} << 29) - 1)) * 0x1p-53f;
  // h can be zero while l is not, so the sum must not assume that the first term is the larger.
  return x_linear::two_sum(h, l);
}

}  // namespace

void HostOps::rand_resp(std::int64_t out, std::int64_t n, std::int64_t K, std::uint64_t seed) {
  if (n <= 0 || K <= 0) return;
  float* o = _fp(out);
  host_cells(
      [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t r = b; r < e; ++r) {
          // Draw numbers start at 1, as SplitMix64 advances its state before mixing. With K = 3,
          // row 2 uses draws 7, 8 and 9. The number depends on the row alone, so the split into
          // jobs does not change the result.
          const std::uint64_t base = static_cast<std::uint64_t>(r) * static_cast<std::uint64_t>(K) + 1;
          x_linear::FF t{0.0f, 0.0f};
          for (std::int64_t k = 0; k < K; ++k) t = x_linear::ff_add(t, resp_draw(seed, base + k));
          t = {flush(t.hi), flush(t.lo)};
          // The draws are computed again instead of being stored, so the indices must match those
          // of the summing loop for the row to add up to one, apart from rounding.
          for (std::int64_t k = 0; k < K; ++k) o[r * K + k] = x_linear::ff_to_f32(x_linear::ff_div(resp_draw(seed, base + k), t));
        }
      },
      n, 16 * K);
}

}  // namespace deruzo::x_cluster::host::host_ops
