#include "x_decomp/rr.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::x_decomp {

namespace {

using checks::numerics::portable_sqrtf;

inline float fmul(float x, float y) { return flush(x * y); }

struct Rot {
  float c, s;
};

// The symmetric Schur rotation of pair (p, q), q < n.
Rot pair_rotation(const float* a, std::int64_t n, std::int64_t p, std::int64_t q) {
  const float apq = flush(a[p * n + q]);
  if (apq == 0.0f) return {1.0f, 0.0f};
  const float app = flush(a[p * n + p]);
  const float aqq = flush(a[q * n + q]);
  const float theta = flush(flush(aqq - app) / flush(apq + apq));
  const float w = flush(std::fma(theta, theta, 1.0f));
  const float r1 = flush(portable_sqrtf(w));
  const float den = flush(r1 + std::fabs(theta));
  const float sigma = theta < 0.0f ? -1.0f : 1.0f;
  const float t = flush(sigma / den);
  const float w2 = flush(std::fma(t, t, 1.0f));
  const float r2 = flush(portable_sqrtf(w2));
  const float c = flush(1.0f / r2);
  return {c, fmul(t, c)};
}

struct Round {
  std::int64_t n, half;
  std::int64_t r = 0, mod = 1;      // round index and m - 1: slot k >= 1 pairs r + k and r - k (mod m - 1)
  std::vector<std::int64_t> p, q;   // pair of each slot, p < q
  std::vector<std::int32_t> xi, yi;  // the same, as gather indices
  std::vector<float> c, s;           // rotation of each slot
};

// Round update, organised by row pair: block (M, N), M < N, changes the four elements
// {p, q} x {x, y} and their mirrors. The matrix is exactly symmetric, so the block's old
// values also lie in rows x and y (a[p][x] = a[x][p], ...). Each row pair R = (u, w)
// therefore rewrites only its own two rows, reading only its own two rows: it computes
// every block it takes part in, with the block's own roles (left rotation by the lower
// slot, right rotation by the higher), and stores the values that fall in its rows. A
// block is thus evaluated twice, once per row pair, to the same bits, and row pairs are
// independent of each other; all stores stay inside two contiguous rows.

// One block seen from row pair R against column slot M. ru_p = a[u][p_M], rw_p = a[w][p_M],
// ru_q = a[u][q_M], rw_q = a[w][q_M], updated in place.
inline void block_scalar(bool m_below, float cR, float sR, float cM, float sM, float& ru_p, float& ru_q,
                         float& rw_p, float& rw_q) {
  float c, s, c2, s2, Apx, Apy, Aqx, Aqy;
  if (m_below) {  // block (M, R): rows of M, columns of R
    c = cM, s = sM, c2 = cR, s2 = sR;
    Apx = ru_p, Apy = rw_p, Aqx = ru_q, Aqy = rw_q;
  } else {  // block (R, M): rows of R, columns of M
    c = cR, s = sR, c2 = cM, s2 = sM;
    Apx = ru_p, Apy = ru_q, Aqx = rw_p, Aqy = rw_q;
  }
  const float Bpx = flush(std::fma(c2, Apx, -fmul(s2, Apy)));
  const float Bpy = flush(std::fma(s2, Apx, fmul(c2, Apy)));
  const float Bqx = flush(std::fma(c2, Aqx, -fmul(s2, Aqy)));
  const float Bqy = flush(std::fma(s2, Aqx, fmul(c2, Aqy)));
  const float Cpx = flush(std::fma(c, Bpx, -fmul(s, Bqx)));
  const float Cqx = flush(std::fma(s, Bpx, fmul(c, Bqx)));
  const float Cpy = flush(std::fma(c, Bpy, -fmul(s, Bqy)));
  const float Cqy = flush(std::fma(s, Bpy, fmul(c, Bqy)));
  if (m_below) {
    ru_p = Cpx, rw_p = Cpy, ru_q = Cqx, rw_q = Cqy;
  } else {
    ru_p = Cpx, ru_q = Cpy, rw_p = Cqx, rw_q = Cqy;
  }
}

// Column slots [m0, m1) against row pair (u, w), eight at a time; no index is the phantom.
template <bool MBelow>
void blocks_vector(float* a, const Round& rd, std::int64_t u, std::int64_t w, float cR, float sR, std::int64_t& M,
                   std::int64_t m1) {
  const std::int64_t n = rd.n;
  float* ru = a + u * n;
  float* rw = a + w * n;
  const __m256 vcR = _mm256_set1_ps(cR), vsR = _mm256_set1_ps(sR), sign = _mm256_set1_ps(-0.0f);
  auto neg = [&](__m256 v) { return _mm256_xor_ps(v, sign); };
  auto mul = [](__m256 x, __m256 y) { return flush8(_mm256_mul_ps(x, y)); };
  alignas(32) float o_up[8], o_uq[8], o_wp[8], o_wq[8];
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (; M < m1; M += 8) {
    // A last chunk of fewer than eight slots runs masked (lanes past m1 compute zeros and
    // are not stored).
    const std::int64_t cnt = std::min<std::int64_t>(8, m1 - M);
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(cnt)), iota);
    // Slots M .. M+7 pair r + M + i with r - M - i (mod m - 1). Unless a chunk wraps, both
    // index runs are contiguous (one ascending, one descending): plain and reversed loads
    // replace the gathers, and a per-lane swap puts the smaller index of each pair in p.
    const std::int64_t a0 = (rd.r + M) % rd.mod;
    const std::int64_t b0 = ((rd.r - M) % rd.mod + rd.mod) % rd.mod;
    const bool contiguous = cnt == 8 && a0 + 8 <= rd.mod && b0 >= 7;
    __m256 up, uq, wp, wq;
    __m256 swap = _mm256_setzero_ps();
    if (contiguous) {
      const __m256i av = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(a0)), iota);
      const __m256i bv = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int>(b0)), iota);
      swap = _mm256_castsi256_ps(_mm256_cmpgt_epi32(av, bv));
      const __m256 ua = _mm256_loadu_ps(ru + a0), wa = _mm256_loadu_ps(rw + a0);
      const __m256 ub = _mm256_permutevar8x32_ps(_mm256_loadu_ps(ru + b0 - 7), reverse);
      const __m256 wb = _mm256_permutevar8x32_ps(_mm256_loadu_ps(rw + b0 - 7), reverse);
      up = _mm256_blendv_ps(ua, ub, swap);
      uq = _mm256_blendv_ps(ub, ua, swap);
      wp = _mm256_blendv_ps(wa, wb, swap);
      wq = _mm256_blendv_ps(wb, wa, swap);
    } else {
      const __m256i pi = _mm256_maskload_epi32(rd.xi.data() + M, live);
      const __m256i qi = _mm256_maskload_epi32(rd.yi.data() + M, live);
      const __m256 zero = _mm256_setzero_ps(), mask = _mm256_castsi256_ps(live);
      up = _mm256_mask_i32gather_ps(zero, ru, pi, mask, 4);
      uq = _mm256_mask_i32gather_ps(zero, ru, qi, mask, 4);
      wp = _mm256_mask_i32gather_ps(zero, rw, pi, mask, 4);
      wq = _mm256_mask_i32gather_ps(zero, rw, qi, mask, 4);
    }
    const __m256 cM = _mm256_maskload_ps(rd.c.data() + M, live), sM = _mm256_maskload_ps(rd.s.data() + M, live);
    __m256 c, s, c2, s2, Apx, Apy, Aqx, Aqy;
    if constexpr (MBelow) {
      c = cM, s = sM, c2 = vcR, s2 = vsR;
      Apx = up, Apy = wp, Aqx = uq, Aqy = wq;
    } else {
      c = vcR, s = vsR, c2 = cM, s2 = sM;
      Apx = up, Apy = uq, Aqx = wp, Aqy = wq;
    }
    const __m256 Bpx = flush8(_mm256_fmadd_ps(c2, Apx, neg(mul(s2, Apy))));
    const __m256 Bpy = flush8(_mm256_fmadd_ps(s2, Apx, mul(c2, Apy)));
    const __m256 Bqx = flush8(_mm256_fmadd_ps(c2, Aqx, neg(mul(s2, Aqy))));
    const __m256 Bqy = flush8(_mm256_fmadd_ps(s2, Aqx, mul(c2, Aqy)));
    const __m256 Cpx = flush8(_mm256_fmadd_ps(c, Bpx, neg(mul(s, Bqx))));
    const __m256 Cqx = flush8(_mm256_fmadd_ps(s, Bpx, mul(c, Bqx)));
    const __m256 Cpy = flush8(_mm256_fmadd_ps(c, Bpy, neg(mul(s, Bqy))));
    const __m256 Cqy = flush8(_mm256_fmadd_ps(s, Bpy, mul(c, Bqy)));
    __m256 nup, nuq, nwp, nwq;
    if constexpr (MBelow) {
      nup = Cpx, nwp = Cpy, nuq = Cqx, nwq = Cqy;
    } else {
      nup = Cpx, nuq = Cpy, nwp = Cqx, nwq = Cqy;
    }
    if (contiguous) {
      _mm256_storeu_ps(ru + a0, _mm256_blendv_ps(nup, nuq, swap));
      _mm256_storeu_ps(rw + a0, _mm256_blendv_ps(nwp, nwq, swap));
      _mm256_storeu_ps(ru + b0 - 7, _mm256_permutevar8x32_ps(_mm256_blendv_ps(nuq, nup, swap), reverse));
      _mm256_storeu_ps(rw + b0 - 7, _mm256_permutevar8x32_ps(_mm256_blendv_ps(nwq, nwp, swap), reverse));
    } else {
      _mm256_store_ps(o_up, nup);
      _mm256_store_ps(o_uq, nuq);
      _mm256_store_ps(o_wp, nwp);
      _mm256_store_ps(o_wq, nwq);
      for (std::int64_t l = 0; l < cnt; ++l) {
        const std::int64_t p = rd.xi[M + l], q = rd.yi[M + l];
        ru[p] = o_up[l];
        ru[q] = o_uq[l];
        rw[p] = o_wp[l];
        rw[q] = o_wq[l];
      }
    }
  }
}

// Rows u and w (w may be the phantom) of one round.
void update_row_pair(float* a, const Round& rd, std::int64_t R) {
  const std::int64_t n = rd.n;
  const std::int64_t u = rd.p[R], w = rd.q[R];
  const float cR = rd.c[R], sR = rd.s[R];
  const bool win = w < n;
  if (win) {
    const float t = flush(flush(sR) / flush(cR));
    const float d = fmul(t, a[u * n + w]);
    a[u * n + u] = flush(a[u * n + u] - d);
    a[w * n + w] = flush(a[w * n + w] + d);
    a[u * n + w] = 0.0f;
    a[w * n + u] = 0.0f;
  }
  float* ru = a + u * n;
  float* rw = win ? a + w * n : nullptr;
  auto scalar = [&](std::int64_t M) {
    const std::int64_t p = rd.p[M], q = rd.q[M];
    const bool qin = q < n;
    float up = ru[p], uq = qin ? ru[q] : 0.0f;
    float wp = win ? rw[p] : 0.0f, wq = win && qin ? rw[q] : 0.0f;
    block_scalar(M < R, cR, sR, rd.c[M], rd.s[M], up, uq, wp, wq);
    ru[p] = up;
    if (qin) ru[q] = uq;
    if (win) {
      rw[p] = wp;
      if (qin) rw[q] = wq;
    }
  };
  std::int64_t M = 0;
  if (R > 0) scalar(M++);
  if (win) blocks_vector<true>(a, rd, u, w, cR, sR, M, R);
  for (; M < R; ++M) scalar(M);
  M = R + 1;
  if (win) blocks_vector<false>(a, rd, u, w, cR, sR, M, rd.half);
  for (; M < rd.half; ++M) scalar(M);
}

// v <- v * J for the pair of slot k, on the transposed copy (row p of vt is column p of
// v), so that the update runs along contiguous rows, eight elements at a time.
void update_vectors_of_slot(float* vt, const Round& rd, std::int64_t k) {
  const std::int64_t n = rd.n;
  const std::int64_t p = rd.p[k], q = rd.q[k];
  if (q >= n) return;
  const float c = rd.c[k], s = rd.s[k];
  float* vp = vt + p * n;
  float* vq = vt + q * n;
  const __m256 vc = _mm256_set1_ps(c), vs = _mm256_set1_ps(s);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 P = _mm256_loadu_ps(vp + i), Q = _mm256_loadu_ps(vq + i);
    const __m256 sq = _mm256_xor_ps(flush8(_mm256_mul_ps(vs, Q)), sign);
    const __m256 cq = flush8(_mm256_mul_ps(vc, Q));
    _mm256_storeu_ps(vp + i, flush8(_mm256_fmadd_ps(vc, P, sq)));
    _mm256_storeu_ps(vq + i, flush8(_mm256_fmadd_ps(vs, P, cq)));
  }
  for (; i < n; ++i) {
    const float P = vp[i], Q = vq[i];
    vp[i] = flush(std::fma(c, P, -fmul(s, Q)));
    vq[i] = flush(std::fma(s, P, fmul(c, Q)));
  }
}

void run_sweep(float* a, float* vt, Round& rd, std::int64_t m) {
  for (std::int64_t r = 0; r < m - 1; ++r) {
    rd.r = r;
    rd.mod = m - 1;
    for (std::int64_t k = 0; k < rd.half; ++k) {
      std::tie(rd.p[k], rd.q[k]) = rr_pair(r, k, m);
      rd.xi[k] = static_cast<std::int32_t>(rd.p[k]);
      rd.yi[k] = static_cast<std::int32_t>(rd.q[k]);
      const Rot rot = rd.q[k] >= rd.n ? Rot{1.0f, 0.0f} : pair_rotation(a, rd.n, rd.p[k], rd.q[k]);
      rd.c[k] = rot.c;
      rd.s[k] = rot.s;
    }
    // Row pairs of a and v's pairs (rows of vt) are independent within a round. They stay
    // on the calling thread: a round is too short (about 0.1 ms at n = 256) to pay for a
    // hand-off to the workers.
    for (std::int64_t R = 0; R < rd.half; ++R) update_row_pair(a, rd, R);
    for (std::int64_t k = 0; k < rd.half; ++k) update_vectors_of_slot(vt, rd, k);
  }
}

// The first round reads every off-diagonal element once, from the row of the lower slot
// (round 0 pairs k with m-1-k, so the slot of i is min(i, m-1-i)) and, inside a slot, from
// the upper triangle. Copying that element over its mirror lets the row-pair update, which
// reads the mirror, give the same bits when the caller's matrix is not exactly symmetric.
void mirror_first_round_reads(float* a, std::int64_t n, std::int64_t m) {
  auto slot = [&](std::int64_t i) { return std::min(i, m - 1 - i); };
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = i + 1; j < n; ++j) {
      const std::int64_t si = slot(i), sj = slot(j);
      const float val = si <= sj ? a[i * n + j] : a[j * n + i];
      a[i * n + j] = val;
      a[j * n + i] = val;
    }
}

}  // namespace

void _rr_tree(std::array<float, 256>& lanes_a, std::array<float, 256>& lanes_b) {
  for (std::int64_t stride = 128; stride >= 1; stride /= 2)
    for (std::int64_t i = 0; i < stride; ++i) {
      lanes_a[i] = flush(lanes_a[i] + lanes_a[i + stride]);
      lanes_b[i] = flush(lanes_b[i] + lanes_b[i + stride]);
    }
}

OffFold rr_off_fold(std::span<const float> a, std::int64_t n) {
  if (n <= 0) return {0.0f, 0.0f};
  if (static_cast<std::int64_t>(a.size()) < n * n) DERUZO_ABORT("rr_off_fold: matrix shorter than n*n");
  const std::int64_t nb = (n + 255) / 256;
  std::vector<float> off_part(static_cast<std::size_t>(nb)), diag_part(static_cast<std::size_t>(nb));
  std::array<float, 256> lo, ld;
  for (std::int64_t b = 0; b < nb; ++b) {
    lo.fill(0.0f);
    ld.fill(0.0f);
    for (std::int64_t l = 0; l < 256 && 256 * b + l < n; ++l) {
      const std::int64_t t = 256 * b + l;
      const float* row = a.data() + t * n;
      float acc = 0.0f;
      for (std::int64_t j = 0; j < n; ++j)
        if (j != t) acc = flush(std::fma(row[j], row[j], acc));
      lo[l] = acc;
      ld[l] = fmul(row[t], row[t]);
    }
    _rr_tree(lo, ld);
    off_part[b] = lo[0];
    diag_part[b] = ld[0];
  }
  lo.fill(0.0f);
  ld.fill(0.0f);
  for (std::int64_t l = 0; l < 256; ++l)
    for (std::int64_t b = l; b < nb; b += 256) {
      lo[l] = flush(lo[l] + off_part[b]);
      ld[l] = flush(ld[l] + diag_part[b]);
    }
  _rr_tree(lo, ld);
  return {lo[0], ld[0]};
}

EighResult host_eigh_rr(std::vector<float> a, std::vector<float> v, std::int64_t n,
                        std::int64_t max_sweeps, float tol) {
  const std::int64_t nn = n > 0 ? n * n : 0;
  if (static_cast<std::int64_t>(v.size()) < nn) DERUZO_ABORT("host_eigh_rr: v shorter than n*n");
  if (static_cast<std::int64_t>(a.size()) < nn) DERUZO_ABORT("host_eigh_rr: a shorter than n*n");
  const float tol2 = fmul(tol, tol);
  const std::int64_t m = n % 2 == 0 ? n : n + 1;
  const std::int64_t half = m / 2;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = i == j ? 1.0f : 0.0f;
  Round rd;
  rd.n = n;
  rd.half = half > 0 ? half : 0;
  const std::size_t slots = static_cast<std::size_t>(std::max<std::int64_t>(half, 1));
  rd.p.assign(slots, 0);
  rd.q.assign(slots, 0);
  rd.xi.assign(slots, 0);
  rd.yi.assign(slots, 0);
  // The rotation table: cosine and sine of every slot of the current round.
  rd.c.assign(slots, 0.0f);
  rd.s.assign(slots, 0.0f);
  if (max_sweeps < 0) return {false, 0, std::move(a), std::move(v)};

  // v is kept transposed while sweeping; the identity is its own transpose.
  std::vector<float> vt(v.begin(), v.begin() + nn);
  std::int64_t done = 0;
  float first = 0.0f, total = 0.0f;
  bool converged = false;
  for (;;) {
    const OffFold f = rr_off_fold(a, n);
    total = flush(f.off + f.diag);
    if (done == 0) first = total;
    converged = f.off <= fmul(total, tol2);
    if (converged || done == max_sweeps) break;
    if (done == 0) mirror_first_round_reads(a.data(), n, m);
    run_sweep(a.data(), vt.data(), rd, m);
    ++done;
  }
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = vt[j * n + i];
  const float drift = std::fabs(flush(total - first));
  const float limit = fmul(first, 0.001f);
  const bool ok = converged && limit >= drift;
  return {ok, done, std::move(a), std::move(v)};
}

}  // namespace deruzo::x_decomp
