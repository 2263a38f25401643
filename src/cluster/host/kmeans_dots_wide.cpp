// The sixteen-lane forms: the panel dot chains of kmeans_dots_tile.hpp, the candidates and
// nearest choice over them, and the assignment with sixteen rows to a vector.
#include "cluster/host/kmeans_dots.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "core/knn_host_search.hpp"
#include "core/shuffles_wide.hpp"
#include "core/transpose8.hpp"
#include "core/vec_lanes_wide.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")

#include "cluster/host/kmeans_dots_tile.hpp"

namespace deruzo::cluster::host {

void wide_panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                     float* dots) {
  dots_detail::panel_dots<core::Lanes16>(xf, rows, d, ct, kp, flush_steps, dots);
}

namespace {

// Candidates of columns [j, j + 16) (lanes outside `m` are unspecified).
inline __m512 candidates16(const float* dots, const float* norm, std::int64_t j, __mmask16 m, __m512 xn16,
                           __m512 xf16, __m512 tiny) {
  const __m512 cn = _mm512_maskz_loadu_ps(m, norm + j);
  const __m512 s = flush16(_mm512_add_ps(flush16(cn), xf16));
  const __m512 g = flush16(_mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, dots + j), _mm512_set1_ps(-2.0f), s));
  const __mmask16 le = _mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_LE_OQ);
  const __mmask16 eq =
      _mm512_cmp_ps_mask(xn16, cn, _CMP_EQ_OQ) & _mm512_cmp_ps_mask(_mm512_mul_ps(g, g), tiny, _CMP_LT_OQ);
  return _mm512_maskz_mov_ps(static_cast<__mmask16>(~(le | eq)), g);
}

inline __mmask16 lanes_of(std::int64_t left) {
  return core::first_lanes16(static_cast<int>(std::min<std::int64_t>(left, 16)));
}

}  // namespace

void wide_candidates(const float* dots, float xn, const float* norm, std::int64_t kp, float tiny_square, float* cand) {
  const __m512 xn16 = _mm512_set1_ps(xn);
  const __m512 xf16 = flush16(xn16);
  const __m512 tiny = _mm512_set1_ps(tiny_square);
  for (std::int64_t j = 0; j < kp; j += 16) {
    const __mmask16 m = lanes_of(kp - j);
    _mm512_mask_storeu_ps(cand + j, m, candidates16(dots, norm, j, m, xn16, xf16, tiny));
  }
}

namespace {

constexpr int kRowVectors = static_cast<int>(kWideBlockRows / 16);
constexpr int kGroup = 4;  // centroids whose chains a pass keeps in registers

// xt[t·64 + r] = flush(x[(r0 + r)·d + t]) for r < rows, +0 for the lanes past them up to
// the next multiple of 16 (the kernel reads no further). Returns chain_safe over those lanes
// (the same test as the panel's, on sixteen lanes).
bool load_block(const float* x, std::int64_t d, std::int64_t r0, std::int64_t rows, float* xt) {
  constexpr std::int64_t B = kWideBlockRows;
  const std::int64_t live = (rows + 15) / 16 * 16;
  for (std::int64_t g = 0; g < live; g += 8) {
    std::int64_t t0 = 0;
    if (g + 8 <= rows) {
      const float* src = x + (r0 + g) * d;
      for (; t0 + 8 <= d; t0 += 8) {
        __m256 v[8];
        for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(src + i * d + t0);
        core::transpose8x8(v);
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(xt + (t0 + i) * B + g, flush8(v[i]));
      }
    }
    for (std::int64_t i = 0; i < 8; ++i) {
      const bool row_in = g + i < rows;
      const float* src = x + (r0 + g + i) * d;
      for (std::int64_t t = t0; t < d; ++t) xt[t * B + g + i] = row_in ? flush(src[t]) : 0.0f;
    }
  }
  const __m512 limit = _mm512_set1_ps(0x1p-40f);
  const __m512 zero = _mm512_setzero_ps();
  __mmask16 bad = 0;
  for (std::int64_t t = 0; t < d; ++t) {
    for (std::int64_t g = 0; g < live; g += 16) {
      const __m512 a = core::Lanes16::abs(_mm512_loadu_ps(xt + t * B + g));
      bad |= _mm512_cmp_ps_mask(a, zero, _CMP_GT_OQ) & _mm512_cmp_ps_mask(a, limit, _CMP_LT_OQ);
    }
  }
  return bad == 0;
}

// Running choice of RV row vectors: the smallest candidate so far (from +inf; NaN never
// compares below) and the first column holding it.
template <int RV>
struct Choice {
  __m512 low[RV];
  __m512i at[RV];
  __m512 xn[RV];   // stored row norms
  __m512 xfl[RV];  // the same, flushed
};

// The chains of the block's RV row vectors against the J centroids from j0, then the
// candidates of candidates16 for those columns folded into the choice in column order.
template <bool Flush, int RV, int J>
inline void group(const float* xt, std::int64_t d, const float* ct, const float* norm, std::int64_t kp,
                  std::int64_t j0, __m512 tiny, Choice<RV>& ch) {
  __m512 acc[RV][J];
#pragma GCC unroll 4
  for (int r = 0; r < RV; ++r)
#pragma GCC unroll 8
    for (int z = 0; z < J; ++z) acc[r][z] = _mm512_setzero_ps();
  const float* col = ct + j0;
  const float* xr = xt;
  for (std::int64_t t = 0; t < d; ++t, col += kp, xr += kWideBlockRows) {
    __m512 xv[RV];
#pragma GCC unroll 4
    for (int r = 0; r < RV; ++r) xv[r] = _mm512_loadu_ps(xr + 16 * r);
#pragma GCC unroll 8
    for (int z = 0; z < J; ++z) {
      const __m512 cb = _mm512_set1_ps(col[z]);
#pragma GCC unroll 4
      for (int r = 0; r < RV; ++r) {
        acc[r][z] = _mm512_fmadd_ps(xv[r], cb, acc[r][z]);
        if constexpr (Flush) acc[r][z] = flush16(acc[r][z]);
      }
    }
  }
  const __m512 minus2 = _mm512_set1_ps(-2.0f);
  const __m512 smallest = _mm512_set1_ps(0x1p-126f);
#pragma GCC unroll 8
  for (int z = 0; z < J; ++z) {
    const float cn = norm[j0 + z];
    const __m512 cn16 = _mm512_set1_ps(cn);
    const __m512 cf16 = _mm512_set1_ps(flush(cn));
    const __m512i j16 = _mm512_set1_epi32(static_cast<int>(j0 + z));
#pragma GCC unroll 4
    for (int r = 0; r < RV; ++r) {
      __m512 s = _mm512_add_ps(cf16, ch.xfl[r]);
      if constexpr (Flush) s = flush16(s);
      // Unflushed g: below the smallest normal it is +0 after the flush and the g <= 0
      // test, so one compare stands for both; above it the flush changes nothing.
      const __m512 g = _mm512_fmadd_ps(acc[r][z], minus2, s);
      const __mmask16 eq = _mm512_cmp_ps_mask(ch.xn[r], cn16, _CMP_EQ_OQ);
      __mmask16 zero = _mm512_cmp_ps_mask(g, smallest, _CMP_LT_OQ);
      if (eq != 0) [[unlikely]] {
        zero |= _mm512_mask_cmp_ps_mask(eq, _mm512_mul_ps(g, g), tiny, _CMP_LT_OQ);
      }
      const __m512 c = _mm512_maskz_mov_ps(static_cast<__mmask16>(~zero), g);
      const __mmask16 lower = _mm512_cmp_ps_mask(c, ch.low[r], _CMP_LT_OQ);
      ch.low[r] = _mm512_mask_mov_ps(ch.low[r], lower, c);
      ch.at[r] = _mm512_mask_mov_epi32(ch.at[r], lower, j16);
    }
  }
}

template <bool Flush, int RV>
void block_nearest(const float* xt, std::int64_t d, std::int64_t rows, const float* xn, const WidePanel& p,
                   std::uint32_t* labels, float* best) {
  const float* ct = p.ct;
  const float* norm = p.norm;
  const std::int64_t k = p.k, kp = p.kp;
  const float cap = p.cap;
  const std::uint32_t none = p.none;
  Choice<RV> ch;
  for (int r = 0; r < RV; ++r) {
    const __mmask16 m = lanes_of(rows - 16 * r);
    ch.low[r] = _mm512_set1_ps(INFINITY);
    ch.at[r] = _mm512_set1_epi32(static_cast<int>(none));
    ch.xn[r] = _mm512_maskz_loadu_ps(m, xn + 16 * r);
    ch.xfl[r] = flush16(ch.xn[r]);
  }
  const __m512 tiny = _mm512_set1_ps(p.tiny_square);
  std::int64_t j = 0;
  for (; j + kGroup <= k; j += kGroup) group<Flush, RV, kGroup>(xt, d, ct, norm, kp, j, tiny, ch);
  switch (k - j) {
    case 3: group<Flush, RV, 3>(xt, d, ct, norm, kp, j, tiny, ch); break;
    case 2: group<Flush, RV, 2>(xt, d, ct, norm, kp, j, tiny, ch); break;
    case 1: group<Flush, RV, 1>(xt, d, ct, norm, kp, j, tiny, ch); break;
    default: break;
  }
  // The serial choice starts from cap: a row whose smallest candidate lies above it (or
  // that has none) keeps cap and no label.
  const __m512 cap16 = _mm512_set1_ps(cap);
  for (int r = 0; r < RV; ++r) {
    const __mmask16 m = lanes_of(rows - 16 * r);
    const __mmask16 reach = _mm512_cmp_ps_mask(ch.low[r], cap16, _CMP_LE_OQ);
    const __m512 b = _mm512_mask_mov_ps(cap16, reach, ch.low[r]);
    const __m512i l = _mm512_mask_mov_epi32(_mm512_set1_epi32(static_cast<int>(none)), reach, ch.at[r]);
    _mm512_mask_storeu_ps(best + 16 * r, m, b);
    _mm512_mask_storeu_epi32(labels + 16 * r, m, l);
  }
}

template <bool Flush>
void block_any(const float* xt, std::int64_t d, std::int64_t rows, const float* xn, const WidePanel& p,
               std::uint32_t* labels, float* best) {
  switch ((rows + 15) / 16) {
    case 4: block_nearest<Flush, 4>(xt, d, rows, xn, p, labels, best); break;
    case 3: block_nearest<Flush, 3>(xt, d, rows, xn, p, labels, best); break;
    case 2: block_nearest<Flush, 2>(xt, d, rows, xn, p, labels, best); break;
    default: block_nearest<Flush, 1>(xt, d, rows, xn, p, labels, best); break;
  }
}

}  // namespace

namespace {

// Whether no value of v[0..count) is subnormal (a non-zero with a zero exponent).
bool no_subnormal(const float* v, std::int64_t count) {
  const __m512i expo = _mm512_set1_epi32(0x7f800000);
  const __m512i mag = _mm512_set1_epi32(0x7fffffff);
  __mmask16 bad = 0;
  for (std::int64_t i = 0; i < count; i += 16) {
    const __m512i b = _mm512_maskz_loadu_epi32(lanes_of(count - i), v + i);
    bad |= _mm512_testn_epi32_mask(b, expo) & _mm512_test_epi32_mask(b, mag);
  }
  return bad == 0;
}

using namespace core::shuffles16;

// r[c] = column c of the 16 × 16 tile whose rows are r[0..16).
[[gnu::always_inline]] inline void transpose16(__m512* r) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = unpacklo(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = unpackhi(r[2 * i], r[2 * i + 1]);
  }
  __m512 u[16];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    u[4 * i] = shuffle<0x44>(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = shuffle<0xEE>(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = shuffle<0x44>(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = shuffle<0xEE>(t[4 * i + 1], t[4 * i + 3]);
  }
  // u[4i + j], 128-bit lane l: rows 4i … 4i + 3 of column 4l + j.
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const __m512 v = lanes128<0x88>(u[j], u[4 + j]);
    const __m512 w = lanes128<0xDD>(u[j], u[4 + j]);
    const __m512 v2 = lanes128<0x88>(u[8 + j], u[12 + j]);
    const __m512 w2 = lanes128<0xDD>(u[8 + j], u[12 + j]);
    r[j] = lanes128<0x88>(v, v2);
    r[4 + j] = lanes128<0x88>(w, w2);
    r[8 + j] = lanes128<0xDD>(v, v2);
    r[12 + j] = lanes128<0xDD>(w, w2);
  }
}

// dst[0..16) += trunc(s_f·(w·v)), wrapping.
[[gnu::always_inline]] inline void add_terms(std::int32_t* dst, __m512 v, __m512 w16, __m512 sf16) {
  const __m512i q = _mm512_maskz_cvttps_epi32(kAll, _mm512_mul_ps(sf16, _mm512_mul_ps(w16, v)));
  _mm512_storeu_si512(dst, _mm512_add_epi32(_mm512_loadu_si512(dst), q));
}

// The same for the `count` (< 16) values at v: eight lanes, then one at a time. No masked
// loads: a masked load of a masked store just made waits for it to land.
inline void add_terms_tail(std::int32_t* dst, const float* v, std::int64_t count, float w, float s_f) {
  std::int64_t j = 0;
  if (count >= 8) {
    const __m256 t = _mm256_mul_ps(_mm256_set1_ps(s_f), _mm256_mul_ps(_mm256_set1_ps(w), _mm256_loadu_ps(v)));
    __m256i* out = reinterpret_cast<__m256i*>(dst);
    _mm256_storeu_si256(out, _mm256_add_epi32(_mm256_loadu_si256(out), _mm256_cvttps_epi32(t)));
    j = 8;
  }
  for (; j < count; ++j) {
    const std::int32_t q = _mm_cvttss_si32(_mm_set_ss(s_f * (w * v[j])));
    dst[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(dst[j]) + static_cast<std::uint32_t>(q));
  }
}

// The terms of the block's rows [i, i + rows) (labels from the assignment just made) into
// the sums; xt: the block's packed copy when its bits are exact, else null (rows from x).
// Rows of fewer than 16 features are read from x: a tile transpose would cost more than
// the row itself.
void block_sums(const float* xt, std::int64_t d, std::int64_t i, std::int64_t rows, const std::uint32_t* labels,
                std::int64_t k, WideSums& s) {
  const __m512 sf16 = _mm512_set1_ps(s.s_f);
  const float* w = s.weights + i;
  std::int32_t* wsum = s.f + k * d;
  if (xt != nullptr && d >= 16) {
    for (std::int64_t r0 = 0; r0 < rows; r0 += 16) {
      const int live = static_cast<int>(std::min<std::int64_t>(16, rows - r0));
      for (std::int64_t t0 = 0; t0 < d; t0 += 16) {
        __m512 tile[16];
        const float* src = xt + t0 * kWideBlockRows + r0;
        if (d - t0 < 8) {
          // A few trailing features: read down the columns, no tile.
          for (int j = 0; j < live; ++j) {
            const std::uint32_t label = labels[r0 + j];
            if (label >= k) continue;
            float v[8];
            for (std::int64_t t = 0; t < d - t0; ++t) v[t] = src[t * kWideBlockRows + j];
            add_terms_tail(s.f + label * d + t0, v, d - t0, w[r0 + j], s.s_f);
          }
          continue;
        }
        if (t0 + 16 <= d) {
#pragma GCC unroll 16
          for (int j = 0; j < 16; ++j) tile[j] = _mm512_loadu_ps(src + j * kWideBlockRows);
        } else {
#pragma GCC unroll 16
          for (int j = 0; j < 16; ++j) tile[j] = t0 + j < d ? _mm512_loadu_ps(src + j * kWideBlockRows) : _mm512_setzero_ps();
        }
        transpose16(tile);
        std::int32_t* base = s.f + t0;
        if (t0 + 16 <= d) {
#pragma GCC unroll 16
          for (int j = 0; j < 16; ++j) {
            if (j >= live) break;
            const std::uint32_t label = labels[r0 + j];
            if (label >= k) continue;
            add_terms(base + label * d, tile[j], _mm512_set1_ps(w[r0 + j]), sf16);
          }
        } else {
          for (int j = 0; j < live; ++j) {
            const std::uint32_t label = labels[r0 + j];
            if (label >= k) continue;
            alignas(64) float v[16];
            _mm512_store_ps(v, tile[j]);
            add_terms_tail(base + label * d, v, d - t0, w[r0 + j], s.s_f);
          }
        }
      }
    }
  } else {
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::uint32_t label = labels[r];
      if (label >= k) continue;
      const float* row = s.x + (i + r) * d;
      const __m512 w16 = _mm512_set1_ps(w[r]);
      std::int32_t* dst = s.f + label * d;
      std::int64_t t0 = 0;
      for (; t0 + 16 <= d; t0 += 16) add_terms(dst + t0, _mm512_loadu_ps(row + t0), w16, sf16);
      if (t0 < d) add_terms_tail(dst + t0, row + t0, d - t0, w[r], s.s_f);
    }
  }
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint32_t label = labels[r];
    if (label >= k) {
      if (s.first_bad > i + r) s.first_bad = i + r;
      continue;
    }
    const float q = s.s_w * w[r];
    wsum[label] = static_cast<std::int32_t>(static_cast<std::uint32_t>(wsum[label]) +
                                            static_cast<std::uint32_t>(_mm_cvttss_si32(_mm_set_ss(q))));
  }
}

}  // namespace

static bool norms_signless(const float* v, std::int64_t count) {
  std::uint32_t any = 0;
  for (std::int64_t i = 0; i < count; ++i) any |= std::bit_cast<std::uint32_t>(v[i]);
  return (any & 0x80000000u) == 0;
}

namespace {

// core::host_row_norm of the block's rows (d <= 128) from its packed copy, sixteen rows to
// a vector: lane t of the 128 holds flush(fma(v, v, +0)) of feature t (v flushed, as packed),
// +0 past d, and the halving fold adds position p + s into p for s = 64 … 1. A square is
// never −0, nor is a sum of them, so adding a position that holds the +0 padding leaves the
// other as it is: those additions are left out.
void block_norms(const float* xt, std::int64_t d, std::int64_t rows, float* norms) {
  for (std::int64_t r0 = 0; r0 < rows; r0 += 16) {
    __m512 lane[128];
    for (std::int64_t t = 0; t < d; ++t) {
      const __m512 v = _mm512_loadu_ps(xt + t * kWideBlockRows + r0);
      lane[t] = flush16(_mm512_fmadd_ps(v, v, _mm512_setzero_ps()));
    }
    std::int64_t len = d;
    for (std::int64_t s = 64; s >= 1; s /= 2) {
      for (std::int64_t p = 0; p + s < len && p < s; ++p) lane[p] = _mm512_add_ps(lane[p], lane[p + s]);
      len = std::min(len, s);
    }
    _mm512_mask_storeu_ps(norms + r0, lanes_of(rows - r0), flush16(lane[0]));
  }
}

}  // namespace

void wide_pack_rows(const float* x, std::int64_t n, std::int64_t d, std::int64_t b0, std::int64_t b1, float* blocks,
                    std::uint8_t* safe, std::uint8_t* exact, float* norms) {
  for (std::int64_t b = b0; b < b1; ++b) {
    const std::int64_t i = b * kWideBlockRows;
    const std::int64_t rows = std::min(kWideBlockRows, n - i);
    float* xt = blocks + b * kWideBlockRows * d;
    safe[b] = load_block(x, d, i, rows, xt) ? 1 : 0;
    if (exact != nullptr) exact[b] = no_subnormal(x + i * d, rows * d) ? 1 : 0;
    if (norms == nullptr) continue;
    if (d <= 128) {
      block_norms(xt, d, rows, norms + i);
    } else {
      const std::span<const float> all(x, static_cast<std::size_t>(n * d));
      for (std::int64_t r = i; r < i + rows; ++r) norms[r] = core::host_row_norm(all, r, d, false);
    }
  }
}

void wide_nearest_rows(const float* x, const float* blocks, const std::uint8_t* block_safe, std::int64_t d,
                       std::int64_t r0, std::int64_t r1, const float* x_norm, const WidePanel& p,
                       float* xt, std::uint32_t* labels, float* best, WideSums* sums) {
  for (std::int64_t i = r0; i < r1; i += kWideBlockRows) {
    const std::int64_t rows = std::min(kWideBlockRows, r1 - i);
    const float* at = xt;
    bool fast = false;
    bool exact = false;
    if (blocks != nullptr) {
      const std::int64_t b = i / kWideBlockRows;
      at = blocks + b * kWideBlockRows * d;
      fast = block_safe[b] != 0;
      exact = sums != nullptr && sums->exact[b] != 0;
    } else {
      fast = load_block(x, d, i, rows, xt);
    }
    // Stored norms of one sign and flushed: their sums are zero or normal, never subnormal.
    fast = fast && p.safe && p.norms_signless && norms_signless(x_norm + i, rows);
    if (fast) {
      block_any<false>(at, d, rows, x_norm + i, p, labels + i, best + i);
    } else {
      block_any<true>(at, d, rows, x_norm + i, p, labels + i, best + i);
    }
    if (sums != nullptr) block_sums(exact ? at : nullptr, d, i, rows, labels + i, p.k, *sums);
  }
}

}  // namespace deruzo::cluster::host

#pragma GCC pop_options
