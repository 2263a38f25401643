#include "x_decomp/host_simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/flush.hpp"
#include "core/kept_floats.hpp"
#include "core/mxcsr.hpp"
#include "core/transpose8.hpp"

namespace deruzo::x_decomp::host_simd {
namespace {

// Keeps the compiler from moving vector arithmetic across a read or write of MXCSR.
template <int N>
inline void pin(__m256 (&c)[N]) {
  for (auto& v : c) asm volatile("" : "+x"(v));
}

template <int N>
inline bool any_subnormal(const __m256 (&c)[N]) {
  __m256i same = _mm256_set1_epi32(-1);
  for (const auto& v : c)
    same = _mm256_and_si256(same, _mm256_cmpeq_epi32(_mm256_castps_si256(flush8(v)), _mm256_castps_si256(v)));
  return _mm256_movemask_epi8(same) != -1;
}

// Runs a register tile of N/2 rows by 16 columns starting from `start`: the fast form without flushing, and
// when its chain met a subnormal (the processor's denormal-operand or underflow flag, or a
// subnormal left at the end) the flushed form again from the start, so the bits are always
// those of the chain flushed after every step. MXCSR's flags must be clear on entry and
// are clear on return.
template <int N, class Fast, class Slow>
inline void checked_tile(const float* start, __m256 (&acc)[N], unsigned unflagged, Fast fast, Slow slow) {
  core::unflushed_else_flushed_checked(
      unflagged, true,
      [&] {
        for (int i = 0; i < N; ++i) acc[i] = _mm256_load_ps(start + 8 * i);
        pin(acc);
        fast(acc);
        pin(acc);
      },
      [&] { return !any_subnormal(acc); },
      [&] {
        for (int i = 0; i < N; ++i) acc[i] = _mm256_load_ps(start + 8 * i);
        slow(acc);
        pin(acc);
      });
}

}  // namespace

void rowdot_task(std::int64_t t, const float* A, const float* x, float* y, std::int64_t m, std::int64_t k) {
  const std::int64_t r_begin = kRowdotRows * t;
  const std::int64_t r_end = std::min(r_begin + kRowdotRows, m);
  const std::int64_t K = (k + kBlock - 1) / kBlock;
  std::int64_t r0 = r_begin;
  for (; r0 + 8 <= r_end; r0 += 8) {
    const float* a = A + r0 * k;
    __m256 total = _mm256_setzero_ps();
    for (std::int64_t q = 0; q < K; ++q) {
      const std::int64_t j1 = std::min(k, kBlock * (q + 1));
      __m256 s = _mm256_setzero_ps();
      for (std::int64_t j = kBlock * q; j < j1; ++j) {
        const __m256 av = _mm256_setr_ps(a[j], a[k + j], a[2 * k + j], a[3 * k + j], a[4 * k + j], a[5 * k + j],
                                         a[6 * k + j], a[7 * k + j]);
        s = flush8(_mm256_fmadd_ps(flush8(av), _mm256_set1_ps(flush(x[j])), s));
      }
      total = K == 1 ? s : flush8(_mm256_add_ps(total, s));
    }
    _mm256_storeu_ps(y + r0, total);
  }
  for (; r0 < r_end; ++r0) {
    const float* a = A + r0 * k;
    float total = 0.0f;
    for (std::int64_t q = 0; q < K; ++q) {
      const std::int64_t j1 = std::min(k, kBlock * (q + 1));
      float s = 0.0f;
      for (std::int64_t j = kBlock * q; j < j1; ++j) s = flush(std::fma(flush(a[j]), flush(x[j]), s));
      total = K == 1 ? s : flush(total + s);
    }
    y[r0] = total;
  }
}

std::vector<float> sqdist_prepare(const float* b, std::int64_t n, std::int64_t d) {
  const std::int64_t blocks = (std::max<std::int64_t>(n, 0) + 15) / 16;
  std::vector<float> packed(static_cast<std::size_t>(std::max<std::int64_t>(d * 16 * blocks, 1)), 0.0f);
  if (d <= 0 || n <= 0) return packed;
  // Eight rows by eight features at a time, transposed in registers (bits only moved, then
  // flushed lane by lane, as one value at a time would be); the rows and features past the
  // last whole group of eight one value at a time. The scalar walk alone took most of a
  // small neighbour query, and its speed rode on where the linker put its loop.
  const std::int64_t d8 = d / 8 * 8;
  for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
    float* dst = packed.data() + (j0 / 16) * d * 16;
    const std::int64_t rows = std::min<std::int64_t>(16, n - j0);
    const std::int64_t rows8 = rows / 8 * 8;
    for (std::int64_t jj = 0; jj < rows8; jj += 8) {
      const float* src = b + (j0 + jj) * d;
      for (std::int64_t k = 0; k < d8; k += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * d + k);
        core::transpose8x8(r);
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + (k + i) * 16 + jj, flush8(r[i]));
      }
      for (std::int64_t i = 0; i < 8; ++i)
        for (std::int64_t k = d8; k < d; ++k) dst[k * 16 + jj + i] = flush(src[i * d + k]);
    }
    for (std::int64_t jj = rows8; jj < rows; ++jj) {
      const float* src = b + (j0 + jj) * d;
      for (std::int64_t k = 0; k < d; ++k) dst[k * 16 + jj] = flush(src[k]);
    }
  }
  return packed;
}

namespace {

// apk: the tile's 4 rows flushed, 4 values per feature. Accumulators in locals, so that
// they stay in registers through the loop.
template <bool Flush>
inline void sq_micro(const float* apk, const float* bblock, std::int64_t d, __m256 (&c)[8]) {
  __m256 c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], c4 = c[4], c5 = c[5], c6 = c[6], c7 = c[7];
  auto step = [](__m256 a, __m256 b, __m256 acc) {
    __m256 diff = _mm256_sub_ps(a, b);
    if constexpr (Flush) diff = flush8(diff);
    const __m256 r = _mm256_fmadd_ps(diff, diff, acc);
    if constexpr (Flush) return flush8(r);
    return r;
  };
  for (std::int64_t k = 0; k < d; ++k) {
    const __m256 b0 = _mm256_loadu_ps(bblock + 16 * k);
    const __m256 b1 = _mm256_loadu_ps(bblock + 16 * k + 8);
    const float* a = apk + 4 * k;
    __m256 av = _mm256_broadcast_ss(a);
    c0 = step(av, b0, c0);
    c1 = step(av, b1, c1);
    av = _mm256_broadcast_ss(a + 1);
    c2 = step(av, b0, c2);
    c3 = step(av, b1, c3);
    av = _mm256_broadcast_ss(a + 2);
    c4 = step(av, b0, c4);
    c5 = step(av, b1, c5);
    av = _mm256_broadcast_ss(a + 3);
    c6 = step(av, b0, c6);
    c7 = step(av, b1, c7);
  }
  c[0] = c0, c[1] = c1, c[2] = c2, c[3] = c3, c[4] = c4, c[5] = c5, c[6] = c6, c[7] = c7;
}

}  // namespace

void sqdist_tiles(std::int64_t t0, std::int64_t t1, const float* a, const float* packed, float* out, std::int64_t m,
                  std::int64_t n, std::int64_t d) {
  if (n < 1) return;
  const core::FloatModeScope scope;
  const unsigned unflagged = scope.unflagged();
  core::write_csr(unflagged);
  alignas(32) static constexpr float zeros[64] = {};
  // The tiles' rows flushed once, 4 values per feature; rows past the matrix repeat its
  // last row and are never stored.
  const core::KeptFloats kept(core::KeptSlot::Task, (t1 - t0) * 4 * d);
  float* ap = kept.data();
  for (std::int64_t t = t0; t < t1; ++t)
    for (std::int64_t r = 0; r < 4; ++r) {
      const float* row = a + std::min(4 * t + r, m - 1) * d;
      for (std::int64_t k = 0; k < d; ++k) ap[((t - t0) * d + k) * 4 + r] = flush(row[k]);
    }
  // Column blocks outer, so that one packed block stays in cache across the row tiles.
  for (std::int64_t j0 = 0; j0 < n; j0 += 16) {
    const float* bblock = packed + (j0 / 16) * d * 16;
    const std::int64_t cw = std::min<std::int64_t>(16, n - j0);
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int64_t i0 = 4 * t;
      const std::int64_t rh = std::min<std::int64_t>(4, m - i0);
      const float* apk = ap + (t - t0) * d * 4;
      __m256 acc[8];
      checked_tile(
          zeros, acc, unflagged, [&](__m256(&c)[8]) { sq_micro<false>(apk, bblock, d, c); },
          [&](__m256(&c)[8]) { sq_micro<true>(apk, bblock, d, c); });
      if (rh == 4 && cw == 16) {
        for (int r = 0; r < 4; ++r) {
          _mm256_storeu_ps(out + (i0 + r) * n + j0, acc[2 * r]);
          _mm256_storeu_ps(out + (i0 + r) * n + j0 + 8, acc[2 * r + 1]);
        }
      } else {
        alignas(32) float tile[64];
        for (int i = 0; i < 8; ++i) _mm256_store_ps(tile + 8 * i, acc[i]);
        for (std::int64_t r = 0; r < rh; ++r)
          for (std::int64_t c = 0; c < cw; ++c) out[(i0 + r) * n + j0 + c] = tile[16 * r + c];
      }
    }
  }
}

}  // namespace deruzo::x_decomp::host_simd

namespace deruzo::x_decomp::host_simd {

void lu_rows(float* a, std::int64_t n, std::int64_t k, std::int64_t r0, std::int64_t r1, float pivot) {
  const float p = flush(pivot);
  const float* rk = a + k * n;
  for (std::int64_t r = r0; r < r1; ++r) {
    float* rr = a + r * n;
    const float m = p == 0.0f ? 0.0f : flush(flush(rr[k]) / p);
    rr[k] = m;
    const float neg = -m;
    std::int64_t j = k + 1;
    const __m256 nm = _mm256_set1_ps(neg);
    for (; j + 8 <= n; j += 8) {
      const __m256 v = _mm256_fmadd_ps(nm, flush8(_mm256_loadu_ps(rk + j)), flush8(_mm256_loadu_ps(rr + j)));
      _mm256_storeu_ps(rr + j, flush8(v));
    }
    for (; j < n; ++j) rr[j] = flush(std::fma(neg, flush(rk[j]), flush(rr[j])));
  }
}

}  // namespace deruzo::x_decomp::host_simd
