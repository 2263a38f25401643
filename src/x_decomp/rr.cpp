#include "x_decomp/rr.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "core/parallel.hpp"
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

// The rotations of the rounds not yet applied to v. Each row of v takes the rounds in
// order and is independent of every other row, so v lags behind a by up to kBatch rounds
// and then takes them all in one pass, eight rows at a time: a block of eight rows stays
// in cache for the whole batch instead of v being streamed once per round.
constexpr std::int64_t kBatch = 64;

struct VBatch {
  std::int64_t n = 0, half = 0, rounds = 0;  // rounds held
  std::vector<std::int32_t> p, q;           // kBatch x half; q = -1 marks a phantom pair
  std::vector<float> c, s;
  // v in blocks of eight rows, column-major inside a block: element (8b + l, j) at
  // (b·n + j)·8 + l. Rows past n are padding that never reaches the caller.
  std::vector<float> blocks;
};

void record_round(VBatch& vb, const Round& rd, std::int64_t k0, std::int64_t k1) {
  const std::int64_t o = vb.rounds * vb.half;
  for (std::int64_t k = k0; k < k1; ++k) {
    vb.p[o + k] = static_cast<std::int32_t>(rd.p[k]);
    vb.q[o + k] = rd.q[k] < rd.n ? static_cast<std::int32_t>(rd.q[k]) : -1;
    vb.c[o + k] = rd.c[k];
    vb.s[o + k] = rd.s[k];
  }
}

// The held rounds on the row blocks [b0, b1): v <- v·J per round, each element
// fma(c, vp, -(s·vq)) and fma(s, vp, c·vq) with the products flushed first.
void apply_batch(VBatch& vb, std::int64_t b0, std::int64_t b1) {
  const std::int64_t n = vb.n;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (std::int64_t b = b0; b < b1; ++b) {
    float* blk = vb.blocks.data() + b * n * 8;
    for (std::int64_t r = 0; r < vb.rounds; ++r) {
      const std::int64_t o = r * vb.half;
      for (std::int64_t k = 0; k < vb.half; ++k) {
        const std::int32_t q = vb.q[o + k];
        if (q < 0) continue;
        float* vp = blk + std::int64_t{vb.p[o + k]} * 8;
        float* vq = blk + std::int64_t{q} * 8;
        const __m256 vc = _mm256_set1_ps(vb.c[o + k]), vs = _mm256_set1_ps(vb.s[o + k]);
        const __m256 P = _mm256_loadu_ps(vp), Q = _mm256_loadu_ps(vq);
        const __m256 sq = _mm256_xor_ps(flush8(_mm256_mul_ps(vs, Q)), sign);
        const __m256 cq = flush8(_mm256_mul_ps(vc, Q));
        _mm256_storeu_ps(vp, flush8(_mm256_fmadd_ps(vc, P, sq)));
        _mm256_storeu_ps(vq, flush8(_mm256_fmadd_ps(vs, P, cq)));
      }
    }
  }
}

// Step one of round rd.r for slots [k0, k1): the pairs and their rotations, read from the
// matrix as the previous round left it.
void round_rotations(const float* a, Round& rd, std::int64_t m, std::int64_t k0, std::int64_t k1) {
  for (std::int64_t k = k0; k < k1; ++k) {
    std::tie(rd.p[k], rd.q[k]) = rr_pair(rd.r, k, m);
    rd.xi[k] = static_cast<std::int32_t>(rd.p[k]);
    rd.yi[k] = static_cast<std::int32_t>(rd.q[k]);
    const Rot rot = rd.q[k] >= rd.n ? Rot{1.0f, 0.0f} : pair_rotation(a, rd.n, rd.p[k], rd.q[k]);
    rd.c[k] = rot.c;
    rd.s[k] = rot.s;
  }
}

// Orders below this run each round on the calling thread: a round costs about
// 0.2 n^2 ns there, and two hand-offs to the workers per round cost more than they save
// until n is a few hundred.
constexpr std::int64_t kParallelOrder = 256;

// The sweeps of one call. Within a round the rotations of the slots are independent, and
// so are the row pairs of a; each stage is split into contiguous slot ranges, one per
// task, and the batched rounds of v into ranges of row blocks. Slot k pairs r + k with r - k, so a task's rows drift by one
// index per round and mostly stay in its core's cache. Each element is computed by the
// same code whatever task holds it, so the bits do not depend on the split.
class Sweeper {
 public:
  Sweeper(float* a, VBatch& vb, Round& rd, std::int64_t m)
      : a_(a), vb_(vb), rd_(rd), m_(m),
        tasks_(rd.n >= kParallelOrder ? core::host_task_count(rd.half) : 1),
        vtasks_(rd.n >= kParallelOrder ? core::host_task_count((rd.n + 7) / 8) : 1),
        task_([this](std::int64_t t) { stage(t); }) {}

  void sweep() {
    for (std::int64_t r = 0; r < m_ - 1; ++r) {
      rd_.r = r;
      rd_.mod = m_ - 1;
      run(Stage::rotations, tasks_);
      run(Stage::updates, tasks_);
      if (++vb_.rounds == kBatch) flush_vectors();
    }
  }

  // Brings v up to date with a.
  void flush_vectors() {
    if (vb_.rounds > 0) run(Stage::vectors, vtasks_);
    vb_.rounds = 0;
  }

 private:
  enum class Stage { rotations, updates, vectors };

  void run(Stage s, std::int64_t tasks) {
    stage_ = s;
    stage_tasks_ = tasks;
    if (tasks == 1) stage(0);
    else core::host_parallelize(task_, tasks);
  }

  void stage(std::int64_t t) {
    if (stage_ == Stage::vectors) {
      const auto [b0, b1] = core::task_range(t, (rd_.n + 7) / 8, stage_tasks_);
      apply_batch(vb_, b0, b1);
      return;
    }
    const auto [k0, k1] = core::task_range(t, rd_.half, stage_tasks_);
    if (stage_ == Stage::rotations) {
      round_rotations(a_, rd_, m_, k0, k1);
      record_round(vb_, rd_, k0, k1);
      return;
    }
    for (std::int64_t R = k0; R < k1; ++R) update_row_pair(a_, rd_, R);
  }

  float* a_;
  VBatch& vb_;
  Round& rd_;
  std::int64_t m_;
  std::int64_t tasks_, vtasks_;
  Stage stage_ = Stage::rotations;
  std::int64_t stage_tasks_ = 1;
  core::TaskFn task_;  // built once: a round allocates nothing
};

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

  VBatch vb;
  vb.n = n;
  vb.half = rd.half;
  const std::size_t held = static_cast<std::size_t>(kBatch) * slots;
  vb.p.assign(held, 0);
  vb.q.assign(held, -1);
  vb.c.assign(held, 0.0f);
  vb.s.assign(held, 0.0f);
  const std::int64_t nblk = (n + 7) / 8;
  vb.blocks.assign(static_cast<std::size_t>(nblk * n * 8), 0.0f);
  for (std::int64_t i = 0; i < n; ++i) vb.blocks[((i / 8) * n + i) * 8 + i % 8] = 1.0f;
  std::int64_t done = 0;
  float first = 0.0f, total = 0.0f;
  bool converged = false;
  Sweeper sweeper(a.data(), vb, rd, m);
  for (;;) {
    const OffFold f = rr_off_fold(a, n);
    total = flush(f.off + f.diag);
    if (done == 0) first = total;
    converged = f.off <= fmul(total, tol2);
    if (converged || done == max_sweeps) break;
    if (done == 0) mirror_first_round_reads(a.data(), n, m);
    sweeper.sweep();
    ++done;
  }
  sweeper.flush_vectors();
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = vb.blocks[((i / 8) * n + j) * 8 + i % 8];
  const float drift = std::fabs(flush(total - first));
  const float limit = fmul(first, 0.001f);
  const bool ok = converged && limit >= drift;
  return {ok, done, std::move(a), std::move(v)};
}

}  // namespace deruzo::x_decomp
