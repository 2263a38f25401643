#pragma once
// The kernels of x_decomp/rr_kernels.hpp written once over a lane type: included by the AVX2
// unit with core::Lanes8 and, under the AVX-512 target, by the wide unit with core::Lanes16.
#include <array>
#include <cmath>
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/flush_wide.hpp"
#include "core/prefetch.hpp"
#include "x_decomp/rr_kernels.hpp"
#include "x_decomp/rr_lane_folds.hpp"

// Everything here has internal linkage: the two units compile it for different targets, and
// neither may pick up the other's copy.
namespace deruzo::x_decomp::rr_kernels::detail {
namespace {

using checks::numerics::portable_sqrtf_lanes;
using rr_lane_folds::fold;
using rr_lane_folds::lane_regs;
using rr_lane_folds::step;
using rr_lane_folds::tree256;

inline float fmul(float x, float y) { return flush(x * y); }

// One block seen from row pair R against the pair (p, q) of column slot M. up = a[u][p],
// wp = a[w][p], uq = a[u][q], wq = a[w][q] for the rows (u, w) of R, updated in place. The
// matrix is symmetric, so these are also the block's values in the rows of M: with M below
// R the block is (M, R) (rows of M, rotated by M on the left and by R on the right), else it
// is (R, M). The mirrored block of M's rows gets the same values when M's row pair computes
// it, so each row pair stores only into its own two rows.
template <class L, bool MBelow, bool Steps, class T>
[[gnu::always_inline]] inline void block(T cR, T sR, T cM, T sM, T& up, T& uq, T& wp, T& wq) {
  T c, s, c2, s2, Apx, Apy, Aqx, Aqy;
  if constexpr (MBelow) {
    c = cM, s = sM, c2 = cR, s2 = sR;
    Apx = up, Apy = wp, Aqx = uq, Aqy = wq;
  } else {
    c = cR, s = sR, c2 = cM, s2 = sM;
    Apx = up, Apy = uq, Aqx = wp, Aqy = wq;
  }
  const T Bpx = step<L, Steps>(L::fma(c2, Apx, L::neg(step<L, Steps>(L::mul(s2, Apy)))));
  const T Bpy = step<L, Steps>(L::fma(s2, Apx, step<L, Steps>(L::mul(c2, Apy))));
  const T Bqx = step<L, Steps>(L::fma(c2, Aqx, L::neg(step<L, Steps>(L::mul(s2, Aqy)))));
  const T Bqy = step<L, Steps>(L::fma(s2, Aqx, step<L, Steps>(L::mul(c2, Aqy))));
  const T Cpx = step<L, Steps>(L::fma(c, Bpx, L::neg(step<L, Steps>(L::mul(s, Bqx)))));
  const T Cqx = step<L, Steps>(L::fma(s, Bpx, step<L, Steps>(L::mul(c, Bqx))));
  const T Cpy = step<L, Steps>(L::fma(c, Bpy, L::neg(step<L, Steps>(L::mul(s, Bqy)))));
  const T Cqy = step<L, Steps>(L::fma(s, Bpy, step<L, Steps>(L::mul(c, Bqy))));
  if constexpr (MBelow) {
    up = Cpx, wp = Cpy, uq = Cqx, wq = Cqy;
  } else {
    up = Cpx, uq = Cpy, wp = Cqx, wq = Cqy;
  }
}

// The scalar lane type, for the one slot whose pair may hold the phantom index.
struct Scalar {
  using T = float;
  static float flush(float x) { return deruzo::flush(x); }
  static float neg(float x) { return -x; }
  static float mul(float x, float y) { return x * y; }
  static float fma(float x, float y, float z) { return std::fma(x, y, z); }
};

// The rows the next row pair of the round updates, brought towards the core a few lines per
// chunk while this pair computes: their lines would otherwise come from the outer caches on
// demand, in short runs that the hardware's streams follow late. Fetched for writing, as the
// pair rewrites them: read first, many of the lines would each take a second request to be
// written (n = 1000 and 2000 on 8 and 12 workers: 2-3.5 % faster so; one and four the same).
// Prefetches touch no values, so they change no bits.
struct Ahead {
  const float* u;
  const float* w;
  std::int64_t at, n;  // the next lines from column `at`; none once at >= n
};

[[gnu::always_inline]] inline void touch(Ahead& h) {
  if (h.at >= h.n) return;
  for (const float* row : {h.u, h.w}) {
    core::prefetch_w(row + h.at);
    core::prefetch_w(row + h.at + 16);
  }
  h.at += 32;
}

// Column slots [M0, M1) of row pair R in one run without wrap-around: slot M0 + i pairs
// index a0 + i with b0 - i, and Swap says which is the smaller (p) one: a0 + i when false,
// b0 - i when true, for every slot of the run. The a indices are contiguous and ascending,
// the b indices contiguous and descending, so W slots are two plain loads per row, one of
// them lane-reversed. A run of W slots or more ends in a chunk of the last W slots, which
// overlaps the one before it: it is computed from the values the run starts with, before
// the loop stores anything, and stored after it, so its overlapping lanes store what the
// loop stored there. A shorter run goes masked.
template <class L, bool MBelow, bool Swap, bool HasW, bool Steps>
[[gnu::always_inline]] inline void run(float* ru, float* rw, const float* c, const float* s, float cR, float sR,
                                       std::int64_t M0, std::int64_t M1, std::int64_t a0, std::int64_t b0,
                                       Ahead& ahead) {
  using T = typename L::T;
  constexpr int W = L::W;
  const T vcR = L::set1(cR), vsR = L::set1(sR);
  // The chunk of W slots from M: (ua, ub, wa, wb) in, the values to store out (b reversed back).
  const auto chunk = [&](std::int64_t M, T& ua, T& ub, T& wa, T& wb) {
    T up = Swap ? ub : ua, uq = Swap ? ua : ub, wp = Swap ? wb : wa, wq = Swap ? wa : wb;
    block<L, MBelow, Steps>(vcR, vsR, L::load(c + M), L::load(s + M), up, uq, wp, wq);
    ua = Swap ? uq : up;
    ub = L::reverse(Swap ? up : uq);
    wa = Swap ? wq : wp;
    wb = L::reverse(Swap ? wp : wq);
  };
  const auto full = [&](std::int64_t M, T& ua, T& ub, T& wa, T& wb) {
    const std::int64_t off = M - M0, ia = a0 + off, ib = b0 - off - (W - 1);
    ua = L::load(ru + ia);
    ub = L::reverse(L::load(ru + ib));
    wa = wb = L::zero();
    if constexpr (HasW) {
      wa = L::load(rw + ia);
      wb = L::reverse(L::load(rw + ib));
    }
    chunk(M, ua, ub, wa, wb);
  };
  const auto put = [&](std::int64_t M, T ua, T ub, T wa, T wb) {
    const std::int64_t off = M - M0, ia = a0 + off, ib = b0 - off - (W - 1);
    L::store(ru + ia, ua);
    L::store(ru + ib, ub);
    if constexpr (HasW) {
      L::store(rw + ia, wa);
      L::store(rw + ib, wb);
    }
  };
  if (M1 - M0 < W) {
    const int cnt = static_cast<int>(M1 - M0);
    const auto lo = L::head(cnt), hi = L::last(cnt);
    const std::int64_t ib = b0 - (W - 1);
    T ua = L::load_mask(ru + a0, lo), ub = L::reverse(L::load_mask(ru + ib, hi)), wa = L::zero(), wb = L::zero();
    if constexpr (HasW) {
      wa = L::load_mask(rw + a0, lo);
      wb = L::reverse(L::load_mask(rw + ib, hi));
    }
    T up = Swap ? ub : ua, uq = Swap ? ua : ub, wp = Swap ? wb : wa, wq = Swap ? wa : wb;
    block<L, MBelow, Steps>(vcR, vsR, L::load_mask(c + M0, lo), L::load_mask(s + M0, lo), up, uq, wp, wq);
    L::store_mask(ru + a0, lo, Swap ? uq : up);
    L::store_mask(ru + ib, hi, L::reverse(Swap ? up : uq));
    if constexpr (HasW) {
      L::store_mask(rw + a0, lo, Swap ? wq : wp);
      L::store_mask(rw + ib, hi, L::reverse(Swap ? wp : wq));
    }
    touch(ahead);
    return;
  }
  const std::int64_t last = M1 - W;
  T tua, tub, twa, twb;
  full(last, tua, tub, twa, twb);
  for (std::int64_t M = M0; M < last; M += W) {
    T ua, ub, wa, wb;
    full(M, ua, ub, wa, wb);
    put(M, ua, ub, wa, wb);
    touch(ahead);
  }
  put(last, tua, tub, twa, twb);
  touch(ahead);
}

template <class L, bool HasW, bool Steps, bool Once>
void row_pair_t(const RoundView& rv, std::int64_t R) {
  const std::int64_t n = rv.n, half = rv.half, r = rv.r, mod = 2 * half - 1;
  // (r + k) mod (m - 1) and (r - k) mod (m - 1) for 0 <= r < m - 1 and 0 <= k <= half, a
  // step of one modulus at most: no division in a row pair's set-up (there are a few per run).
  const auto a_of = [&](std::int64_t k) { return r + k >= mod ? r + k - mod : r + k; };
  const auto b_of = [&](std::int64_t k) { return r - k < 0 ? r - k + mod : r - k; };
  std::int64_t u = r, w = mod;  // slot 0 pairs r with the last index
  if (R != 0) {
    const std::int64_t x = a_of(R), y = b_of(R);
    u = x < y ? x : y;
    w = x < y ? y : x;
  }
  float* a = rv.a;
  const float cR = rv.c[R], sR = rv.s[R];
  if constexpr (HasW) {
    const float t = flush(flush(sR) / flush(cR));
    // Once, the element is current in the row of the slot's b index (m - 1 for slot 0).
    const std::int64_t b = R == 0 ? w : b_of(R);
    const float d = fmul(t, Once ? a[b * n + (b == u ? w : u)] : a[u * n + w]);
    a[u * n + u] = flush(a[u * n + u] - d);
    a[w * n + w] = flush(a[w * n + w] + d);
    a[u * n + w] = 0.0f;
    a[w * n + u] = 0.0f;
  }
  float* ru = a + u * n;
  float* rw = HasW ? a + w * n : nullptr;
  // The next row pair's rows: slot R + 1, or R - 1 going down (slot 0, which may hold the
  // phantom, is not fetched).
  const std::int64_t next = rv.down ? R - 1 : R + 1;
  Ahead ahead{a, a, n, n};
  // (Once, the next pair's columns start at the a index of the slot above it.)
  const std::int64_t from = Once ? a_of(next + 1 < half ? next + 1 : next) : 0;
  if (next >= 1 && next < half) ahead = {a + a_of(next) * n, a + b_of(next) * n, from, n};
  if constexpr (HasW && !Once) {
    if (R != 0) {  // column slot 0: (r, last index), the last one possibly the phantom
      const std::int64_t p = r, q = mod;
      const bool qin = q < n;
      float up = ru[p], uq = qin ? ru[q] : 0.0f;
      float wp = rw[p], wq = qin ? rw[q] : 0.0f;
      block<Scalar, true, Steps>(cR, sR, rv.c[0], rv.s[0], up, uq, wp, wq);
      ru[p] = up;
      rw[p] = wp;
      if (qin) {
        ru[q] = uq;
        rw[q] = wq;
      }
    }
  }
  // Column slots 1 .. half - 1 but R (once: R + 1 .. half - 1), cut where R's roles change,
  // where either index run wraps, and where the smaller index of the pairs moves from one run
  // to the other.
  const std::int64_t first = Once ? R + 1 : 1;
  std::array<std::int64_t, 6> cut{1, R, R + 1, mod - r, r + 1, half};
  for (std::size_t i = 0; i < cut.size(); ++i) {
    std::int64_t x = cut[i] < first ? first : cut[i] > half ? half : cut[i];
    std::size_t j = i;
    for (; j > 0 && cut[j - 1] > x; --j) cut[j] = cut[j - 1];
    cut[j] = x;
  }
  for (std::size_t i = 0; i + 1 < cut.size(); ++i) {
    const std::int64_t s0 = cut[i], s1 = cut[i + 1];
    if (s0 >= s1 || s0 == R) continue;
    const std::int64_t a0 = a_of(s0), b0 = b_of(s0);
    // a - b grows by two per slot: the first slot where a is the larger index.
    const std::int64_t cross = s0 + (b0 - a0) / 2 + 1;
    const std::int64_t sw = a0 > b0 ? s0 : cross < s1 ? cross : s1;
    const bool below = s0 < R;
    if (sw > s0) {
      if (below)
        run<L, true, false, HasW, Steps>(ru, rw, rv.c, rv.s, cR, sR, s0, sw, a0, b0, ahead);
      else
        run<L, false, false, HasW, Steps>(ru, rw, rv.c, rv.s, cR, sR, s0, sw, a0, b0, ahead);
    }
    if (s1 > sw) {
      const std::int64_t a1 = a0 + (sw - s0), b1 = b0 - (sw - s0);
      if (below)
        run<L, true, true, HasW, Steps>(ru, rw, rv.c, rv.s, cR, sR, sw, s1, a1, b1, ahead);
      else
        run<L, false, true, HasW, Steps>(ru, rw, rv.c, rv.s, cR, sR, sw, s1, a1, b1, ahead);
    }
  }
  if constexpr (Once) {
    // The element that slot R + 1's a index and this slot's b index (r for slot 0) take
    // across into the next round: current from here on in the a row.
    if (R + 1 < half) {
      const std::int64_t lo = R == 0 ? r : b_of(R), hi = a_of(R + 1);
      a[hi * n + lo] = a[lo * n + hi];
    }
  }
}

template <class L, bool Steps, bool Once>
void row_pair_steps(const RoundView& rv, std::int64_t R) {
  // Only slot 0 can hold the phantom (index m - 1 = n for odd n), and only as its row w.
  if (R == 0 && 2 * rv.half - 1 >= rv.n)
    row_pair_t<L, false, Steps, Once>(rv, R);
  else
    row_pair_t<L, true, Steps, Once>(rv, R);
}

template <class L, bool Once>
void row_pair_form(const RoundView& rv, std::int64_t R) {
  if (rv.flush_steps)
    row_pair_steps<L, true, Once>(rv, R);
  else
    row_pair_steps<L, false, Once>(rv, R);
}

template <class L>
void row_pair_any(const RoundView& rv, std::int64_t R) {
  if (rv.once)
    row_pair_form<L, true>(rv, R);
  else
    row_pair_form<L, false>(rv, R);
}

// One pair's rotation of two column vectors, in place, each element by the update's steps: P
// is the p index's column, Q the q index's.
template <class L, bool Steps, class T>
[[gnu::always_inline]] inline void rotate_vectors(T vc, T vs, T& P, T& Q) {
  const T sq = L::neg(step<L, Steps>(L::mul(vs, Q)));
  const T cq = step<L, Steps>(L::mul(vc, Q));
  const T np = step<L, Steps>(L::fma(vc, P, sq));
  const T nq = step<L, Steps>(L::fma(vs, P, cq));
  P = np;
  Q = nq;
}

// Pair o of the held rounds (tables hp, hq, hc, hs) on the block at blk, whose columns hold
// U vectors of rows each; none for a phantom pair.
template <class L, bool Steps, int U>
[[gnu::always_inline]] inline void walk_pair(float* blk, const std::int32_t* hp, const std::int32_t* hq,
                                             const float* hc, const float* hs, std::int64_t o) {
  using T = typename L::T;
  constexpr int W = L::W, R = U * W;
  const std::int32_t q = hq[o];
  if (q < 0) return;
  float* vp = blk + std::int64_t{hp[o]} * R;
  float* vq = blk + std::int64_t{q} * R;
  const T vc = L::set1(hc[o]), vs = L::set1(hs[o]);
#pragma GCC unroll 4
  for (int u = 0; u < U; ++u) {
    T P = L::load(vp + u * W), Q = L::load(vq + u * W);
    rotate_vectors<L, Steps>(vc, vs, P, Q);
    L::store(vp + u * W, P);
    L::store(vq + u * W, Q);
  }
}

// Blocks of U·W rows: U vectors per column, so that the reads of each pair's indices and
// rotation are shared by U times the work. Walk places [w0, w1) of block b round by round:
// place w is pair w mod half of held round w / half, every other round taken from its last
// pair back (it starts on the columns the round before ended on, still in the first-level
// cache; a round's pairs are disjoint, so the order changes no bit). A block's places taken
// in order, in any pieces, give the rounds in order.
template <class L, bool Steps, int U>
void walk_by_rounds(const HeldRounds& h, float* blocks, std::int64_t n, std::int64_t b, std::int64_t w0,
                    std::int64_t w1) {
  constexpr int R = U * L::W;
  // The table in locals: the stores into v would otherwise make the compiler read h again
  // for every pair.
  const std::int32_t* const hp = h.p;
  const std::int32_t* const hq = h.q;
  const float* const hc = h.c;
  const float* const hs = h.s;
  const std::int64_t half = h.half;
  float* blk = blocks + b * n * R;
  for (std::int64_t j = w0 / half, j1 = (w1 + half - 1) / half; j < j1; ++j) {
    const std::int64_t o = j * half;
    const std::int64_t i0 = std::max<std::int64_t>(w0 - o, 0), i1 = std::min(w1 - o, half);
    if (j % 2 == 1)
      for (std::int64_t k = half - 1 - i0; k >= half - i1; --k) walk_pair<L, Steps, U>(blk, hp, hq, hc, hs, o + k);
    else
      for (std::int64_t k = i0; k < i1; ++k) walk_pair<L, Steps, U>(blk, hp, hq, hc, hs, o + k);
  }
}

// The wavefront walk (see apply_walk_steps) takes the held rounds in groups of kGroup: four
// rounds hold 12 columns in flight per vector of the block's rows, which, with the temporaries,
// fits the 16 registers of the AVX2 form one vector at a time and the 32 of the AVX-512 form
// two at a time (kGroupVectors; more rounds or vectors spill). 64 held rounds at n = 2000 on
// one core (bench/jacobi_walk): 0.53-0.55 ns per pair and vector in groups against 1.15-1.24
// round by round for blocks of four 16-lane vectors, 0.61-0.69 against 1.36-1.39 for one;
// the AVX2 form 0.59-0.64 against 0.79-0.83 for four 8-lane vectors. Orders of fewer than
// kGroupSlots slots walk round by round: their blocks stay in the first-level cache, and in
// groups orders 40 to 150 took the same time on one worker with 8-15 % more instructions.
constexpr int kGroup = 4;
constexpr std::int64_t kGroupSlots = 80;
template <class L, int U>
constexpr int kGroupVectors = L::W == 16 && U % 2 == 0 ? 2 : 1;

// Calls fn.template operator()<I>() for I = 0 .. N - 1, each index a constant: the columns
// in flight are arrays that only constant indices keep in registers.
template <int N, class Fn>
[[gnu::always_inline]] inline void each(Fn&& fn) {
  [&]<int... I>(std::integer_sequence<int, I...>) __attribute__((always_inline)) {
    (fn.template operator()<I>(), ...);
  }(std::make_integer_sequence<int, N>{});
}

// Steps [s0, s1) of a wavefront group of K rounds from held round j0 on the block at blk,
// every step inside the slot range (see apply_walk_steps); r[f]: the tournament round of
// the group's round f. Per V vectors of the block's rows, round 0 loads its two columns
// and round K - 1 stores its two; between them each round's a column waits one step in
// registers and its b column three (a ring of three places, counted from s0).
template <class L, bool Steps, int U, int K>
[[gnu::noinline]] void fused_steps(float* blk, const float* hc, const float* hs, const std::int64_t* r,
                                   std::int64_t half, std::int64_t j0, std::int64_t s0, std::int64_t s1) {
  using T = typename L::T;
  constexpr int W = L::W, V = kGroupVectors<L, U>;
  constexpr std::int64_t R = U * W;
  const std::int64_t mod = 2 * half - 1;
  // Indices off by less than one modulus, either way (s < half + 2K and r < m - 1): no
  // division in the set-up, which at the smallest orders weighs as much as the steps.
  const auto wrap = [mod](std::int64_t x) { return x < 0 ? x + mod : x >= mod ? x - mod : x; };
  // Round f at step s: slot s - 2f, a = r[f] + s - 2f and b = r[f] - s + 2f (mod m - 1).
  const auto a_at = [&](int f, std::int64_t s) { return blk + wrap(r[f] + s - 2 * f) * R; };
  const auto b_at = [&](int f, std::int64_t s) { return blk + wrap(r[f] - s + 2 * f) * R; };
  // a is the pair's q index (a > b) where neither index wraps: at slots k <= min(r, m - 2 - r).
  std::int64_t swap_to[K];
  const float* pc[K];
  const float* ps[K];
  for (int f = 0; f < K; ++f) {
    swap_to[f] = std::min(r[f], mod - 1 - r[f]) + 2 * f;
    pc[f] = hc + (j0 + f) * half - 2 * f;  // the rotation of step s at [s]
    ps[f] = hs + (j0 + f) * half - 2 * f;
  }
  for (int u0 = 0; u0 < U; u0 += V) {
    T A[K][V], B[K][3][V];  // round f's a column of the step, and its b columns by ring place
    each<K - 1>([&]<int G>() __attribute__((always_inline)) {
      constexpr int f = G + 1;
      const float* ca = a_at(f, s0) + u0 * W;
      each<V>([&]<int v>() __attribute__((always_inline)) { A[f][v] = L::load(ca + v * W); });
      each<3>([&]<int d>() __attribute__((always_inline)) {
        const float* cb = b_at(f, s0 + d) + u0 * W;
        each<V>([&]<int v>() __attribute__((always_inline)) { B[f][d][v] = L::load(cb + v * W); });
      });
    });
    // The columns of round 0 and of round K - 1 at the step, as running indices.
    float* const at = blk + u0 * W;
    std::int64_t a0 = wrap(r[0] + s0), b0 = wrap(r[0] - s0);
    std::int64_t aK = wrap(r[K - 1] + s0 - 2 * (K - 1)), bK = wrap(r[K - 1] - s0 + 2 * (K - 1));
    // One step, at ring place D = (s - s0) mod 3, its rounds falling: each reads its a
    // column before the round below writes the next step's there.
    const auto one = [&]<int D>(std::int64_t s) __attribute__((always_inline)) {
      each<K>([&]<int G>() __attribute__((always_inline)) {
        constexpr int f = K - 1 - G;
        T x[V], y[V];  // the a and b columns
        each<V>([&]<int v>() __attribute__((always_inline)) {
          if constexpr (f == 0) {
            x[v] = L::load(at + a0 * R + v * W);
            y[v] = L::load(at + b0 * R + v * W);
          } else {
            x[v] = A[f][v];
            y[v] = B[f][D][v];
          }
        });
        const T vc = L::set1(pc[f][s]), vs = L::set1(ps[f][s]);
        if (s <= swap_to[f])
          each<V>([&]<int v>() __attribute__((always_inline)) { rotate_vectors<L, Steps>(vc, vs, y[v], x[v]); });
        else
          each<V>([&]<int v>() __attribute__((always_inline)) { rotate_vectors<L, Steps>(vc, vs, x[v], y[v]); });
        each<V>([&]<int v>() __attribute__((always_inline)) {
          if constexpr (f == K - 1) {
            L::store(at + aK * R + v * W, x[v]);
            L::store(at + bK * R + v * W, y[v]);
          } else {
            A[f + 1][v] = x[v];
            B[f + 1][D][v] = y[v];
          }
        });
      });
      a0 = a0 + 1 == mod ? 0 : a0 + 1;
      b0 = b0 == 0 ? mod - 1 : b0 - 1;
      aK = aK + 1 == mod ? 0 : aK + 1;
      bK = bK == 0 ? mod - 1 : bK - 1;
    };
    std::int64_t s = s0;
    for (; s + 3 <= s1; s += 3) {
      one.template operator()<0>(s);
      one.template operator()<1>(s + 1);
      one.template operator()<2>(s + 2);
    }
    if (s < s1) one.template operator()<0>(s);
    if (s + 1 < s1) one.template operator()<1>(s + 1);
    // The columns in flight back to v: round f's a column of step s1, and its b columns of
    // steps s1 .. s1 + 2 at ring places E .. E + 2 (mod 3), E = (s1 - s0) mod 3.
    const auto spill = [&]<int E>() __attribute__((always_inline)) {
      each<K - 1>([&]<int G>() __attribute__((always_inline)) {
        constexpr int f = G + 1;
        float* ca = a_at(f, s1) + u0 * W;
        each<V>([&]<int v>() __attribute__((always_inline)) { L::store(ca + v * W, A[f][v]); });
        each<3>([&]<int d>() __attribute__((always_inline)) {
          float* cb = b_at(f, s1 + d) + u0 * W;
          each<V>([&]<int v>() __attribute__((always_inline)) { L::store(cb + v * W, B[f][(E + d) % 3][v]); });
        });
      });
    };
    switch ((s1 - s0) % 3) {
      case 0:
        spill.template operator()<0>();
        break;
      case 1:
        spill.template operator()<1>();
        break;
      default:
        spill.template operator()<2>();
        break;
    }
  }
}

// Places [w0, w1) of block b's walk. Told the rounds held (h.rounds), it takes them in groups
// of kGroup (the last may hold fewer), group g from place g·kGroup·half on. Round f of a
// group is the tournament round after round f - 1: slot k pairs a = (r + k) mod (m - 1) with
// b = (r - k) mod (m - 1) (slot 0: r with m - 1) for that round's r, so slot k of round f + 1
// meets only the columns of slots k - 1, k and k + 1 of round f. A group is walked as a
// wavefront: step s takes slot s - 2f of each of its rounds f that has one, rounds falling;
// a step's pairs touch no column in common, and every column still takes the rounds in
// order, so the bits are those of the walk round by round. Away from the slot range's ends
// a column that is a at slot k goes on as a at slot k - 1 of the next round, one step later,
// and a b column as b at slot k + 1, three steps later. So the steps inside that range hold
// the columns between rounds in registers, and the block goes through the caches once per
// group instead of once per round (whose pairs walk one index run downwards: from the
// second-level cache, that ran at about half the speed of an upward one on the host
// measured, a Zen 5). The steps at the ends take their pairs one by one. A group whose slot-0 pairs
// are not consecutive rounds, every group when the rounds are not told, and the orders of
// fewer than kGroupSlots slots walk round by round.
template <class L, bool Steps, int U>
void apply_walk_steps(const HeldRounds& h, float* blocks, std::int64_t n, std::int64_t b, std::int64_t w0,
                      std::int64_t w1) {
  constexpr int R = U * L::W;
  const std::int64_t half = h.half, mod = 2 * half - 1;
  if (half < kGroupSlots || h.rounds <= 0) {
    walk_by_rounds<L, Steps, U>(h, blocks, n, b, w0, w1);
    return;
  }
  const std::int32_t* const hp = h.p;
  const std::int32_t* const hq = h.q;
  const float* const hc = h.c;
  const float* const hs = h.s;
  float* const blk = blocks + b * n * R;
  for (std::int64_t g = w0 / (kGroup * half); g * kGroup * half < w1; ++g) {
    const std::int64_t j0 = g * kGroup, k = std::min<std::int64_t>(kGroup, h.rounds - j0), from = j0 * half;
    const std::int64_t i0 = std::max<std::int64_t>(w0 - from, 0), i1 = std::min(w1 - from, k * half);
    if (i0 >= i1) continue;  // an empty piece
    // The group's tournament rounds, read from the pairs of slot 0, (r, m - 1).
    std::array<std::int64_t, kGroup> r{};
    bool wave = k > 1;
    for (std::int64_t f = 0; f < k && wave; ++f) {
      r[f] = hp[(j0 + f) * half];
      wave = f == 0 || r[f] == (r[f - 1] + 1 == mod ? 0 : r[f - 1] + 1);
    }
    if (!wave) {
      walk_by_rounds<L, Steps, U>(h, blocks, n, b, from + i0, from + i1);
      continue;
    }
    // Step s takes rounds hi(s) down to lo(s): those with 0 <= s - 2f < half.
    const auto hi = [&](std::int64_t s) { return std::min(k - 1, s / 2); };
    const auto lo = [&](std::int64_t s) { return s >= half ? (s - half + 2) / 2 : std::int64_t{0}; };
    // The step of group place i0 and its place in the step; steps 2k - 2 to half - 1 take k
    // pairs each, so the search skips them.
    std::int64_t s = 0, pos = i0;
    for (bool skipped = false;;) {
      if (!skipped && s == 2 * k - 2) {
        const std::int64_t skip = std::min(pos / k, half - (2 * k - 2));
        s += skip;
        pos -= skip * k;
        skipped = true;
      }
      const std::int64_t count = hi(s) - lo(s) + 1;
      if (pos < count) break;
      pos -= count;
      ++s;
    }
    // Steps [2k - 1, half - 1) have every round at a slot from 1 to half - 2.
    const std::int64_t inner0 = 2 * k - 1, inner1 = half - 1;
    for (std::int64_t i = i0; i < i1;) {
      if (pos == 0 && s >= inner0 && s < inner1 && i + k <= i1) {
        const std::int64_t steps = std::min(inner1 - s, (i1 - i) / k);
        if (k == 4)
          fused_steps<L, Steps, U, 4>(blk, hc, hs, r.data(), half, j0, s, s + steps);
        else if (k == 3)
          fused_steps<L, Steps, U, 3>(blk, hc, hs, r.data(), half, j0, s, s + steps);
        else
          fused_steps<L, Steps, U, 2>(blk, hc, hs, r.data(), half, j0, s, s + steps);
        s += steps;
        i += steps * k;
        continue;
      }
      const std::int64_t top = hi(s), count = top - lo(s) + 1, take = std::min(count - pos, i1 - i);
      for (std::int64_t f = top - pos; f > top - pos - take; --f)
        walk_pair<L, Steps, U>(blk, hp, hq, hc, hs, (j0 + f) * half + s - 2 * f);
      i += take;
      pos += take;
      if (pos == count) {
        pos = 0;
        ++s;
      }
    }
  }
}

template <class L, bool Steps>
void apply_walk_rows(const HeldRounds& h, float* blocks, std::int64_t n, std::int64_t b, std::int64_t w0,
                     std::int64_t w1) {
  if (h.block_rows == 4 * L::W)
    apply_walk_steps<L, Steps, 4>(h, blocks, n, b, w0, w1);
  else if (h.block_rows == 2 * L::W)
    apply_walk_steps<L, Steps, 2>(h, blocks, n, b, w0, w1);
  else
    apply_walk_steps<L, Steps, 1>(h, blocks, n, b, w0, w1);
}

template <class L>
void apply_walk_t(const HeldRounds& h, float* blocks, std::int64_t n, std::int64_t b, std::int64_t w0,
                  std::int64_t w1) {
  if (h.flush_steps)
    apply_walk_rows<L, true>(h, blocks, n, b, w0, w1);
  else
    apply_walk_rows<L, false>(h, blocks, n, b, w0, w1);
}

// The three sums of pair_stats on lanes [l0, l0 + NB·W) (lane_regs), stored to al, be, ga.
template <class L, int NB, bool Steps>
[[gnu::always_inline]] inline void lane_sums(const float* p, const float* q, std::int64_t n, int l0, float* al,
                                             float* be, float* ga) {
  using T = typename L::T;
  constexpr int W = L::W;
  T a[NB], b[NB], g[NB];
  lane_regs<L, NB, Steps>(p, q, n, l0, a, b, g);
#pragma GCC unroll 16
  for (int i = 0; i < NB; ++i) {
    L::store(al + l0 + i * W, a[i]);
    L::store(be + l0 + i * W, b[i]);
    L::store(ga + l0 + i * W, g[i]);
  }
}

// The lanes in passes of NB·W (as many as the registers hold for the three sums), so the
// accumulators stay in registers and the rows are read in order.
// Without Steps the loads and the lanes' sums go unflushed (see step()); each feeds a later
// step, the lane sums the tree's first additions.
template <class L, bool Steps>
PairStats pair_stats_steps(const float* p, const float* q, std::int64_t n) {
  constexpr int NB = L::W == 16 ? 8 : 4;
  alignas(64) float al[256], be[256], ga[256];
  for (int l0 = 0; l0 < 256; l0 += NB * L::W) lane_sums<L, NB, Steps>(p, q, n, l0, al, be, ga);
  return {tree256<L>(al), tree256<L>(be), tree256<L>(ga)};
}


template <class L, bool Steps>
void rotate_rows_steps(float* rp, float* rq, std::int64_t n, float c, float s) {
  using T = typename L::T;
  constexpr int W = L::W;
  const T vc = L::set1(c), vs = L::set1(s);
  for (std::int64_t k = 0; k < n; k += W) {
    const bool full = n - k >= W;
    const auto live = L::head(full ? W : static_cast<int>(n - k));
    const T x = full ? L::load(rp + k) : L::load_mask(rp + k, live);
    const T y = full ? L::load(rq + k) : L::load_mask(rq + k, live);
    const T sy = L::neg(step<L, Steps>(L::mul(vs, y))), cy = step<L, Steps>(L::mul(vc, y));
    const T nx = step<L, Steps>(L::fma(vc, x, sy)), ny = step<L, Steps>(L::fma(vs, x, cy));
    if (full) {
      L::store(rp + k, nx);
      L::store(rq + k, ny);
    } else {
      L::store_mask(rp + k, live, nx);
      L::store_mask(rq + k, live, ny);
    }
  }
}

template <class L>
void roots_t(const float* x, float* out, std::int64_t count) {
  for (std::int64_t i = 0; i < count; i += L::W) {
    const auto live = L::head(count - i >= L::W ? L::W : static_cast<int>(count - i));
    L::store_mask(out + i, live, L::flush(portable_sqrtf_lanes<L>(L::load_mask(x + i, live))));
  }
}

template <class L>
void schur_rotations_t(const float* app_in, const float* aqq_in, const float* apq_in, float* c_out, float* s_out,
                       std::int64_t count) {
  using T = typename L::T;
  constexpr int W = L::W;
  const T one = L::set1(1.0f);
  for (std::int64_t i = 0; i < count; i += W) {
    const auto live = L::head(count - i >= W ? W : static_cast<int>(count - i));
    const T apq = L::flush(L::load_mask(apq_in + i, live));
    const T app = L::flush(L::load_mask(app_in + i, live)), aqq = L::flush(L::load_mask(aqq_in + i, live));
    const T theta = L::flush(L::div(L::flush(L::sub(aqq, app)), L::flush(L::add(apq, apq))));
    const T r1 = L::flush(portable_sqrtf_lanes<L>(L::flush(L::fma(theta, theta, one))));
    const T den = L::flush(L::add(r1, L::abs(theta)));
    const T sigma = L::select(L::lt(theta, L::zero()), L::set1(-1.0f), one);
    const T t = L::flush(L::div(sigma, den));
    const T r2 = L::flush(portable_sqrtf_lanes<L>(L::flush(L::fma(t, t, one))));
    const T c = L::flush(L::div(one, r2));
    const T s = L::flush(L::mul(t, c));
    const auto zero = L::eq(apq, L::zero());
    L::store_mask(c_out + i, live, L::select(zero, one, c));
    L::store_mask(s_out + i, live, L::select(zero, L::zero(), s));
  }
}

template <class L>
void onesided_rotations_t(const float* al_in, const float* be_in, const float* ga_in, float* c_out, float* s_out,
                          std::uint8_t* rotate, std::int64_t count) {
  using T = typename L::T;
  constexpr int W = L::W;
  const T one = L::set1(1.0f);
  for (std::int64_t i = 0; i < count; i += W) {
    const int cnt = count - i >= W ? W : static_cast<int>(count - i);
    const auto live = L::head(cnt);
    const T al = L::load_mask(al_in + i, live), be = L::load_mask(be_in + i, live), ga = L::load_mask(ga_in + i, live);
    const T ra = L::flush(portable_sqrtf_lanes<L>(al)), rb = L::flush(portable_sqrtf_lanes<L>(be));
    const T thr = L::flush(L::mul(L::bits(0x35800000u), L::flush(L::mul(ra, rb))));
    const auto lo = L::lt(al, be);
    const T mn = L::select(lo, al, be), mx = L::select(lo, be, al);
    const auto go = L::mand(L::lt(thr, L::abs(ga)), L::le(L::flush(L::mul(L::bits(0x27800000u), mx)), mn));
    const T zeta = L::flush(L::div(L::flush(L::sub(be, al)), L::flush(L::add(ga, ga))));
    const T g = L::select(L::mor(L::lt(zeta, L::zero()), L::unord(zeta)), L::set1(-1.0f), one);
    const T rz = L::flush(portable_sqrtf_lanes<L>(L::flush(L::fma(zeta, zeta, one))));
    const T t = L::flush(L::div(g, L::flush(L::add(L::abs(zeta), rz))));
    const T c = L::flush(L::div(one, L::flush(portable_sqrtf_lanes<L>(L::flush(L::fma(t, t, one))))));
    const T s = L::flush(L::mul(t, c));
    L::store_mask(c_out + i, live, c);
    L::store_mask(s_out + i, live, s);
    const unsigned bits = L::mask_bits(go);
    for (int l = 0; l < cnt; ++l) rotate[i + l] = static_cast<std::uint8_t>((bits >> l) & 1u);
  }
}

// The table of one lane width, filled straight from the bodies above.
template <class L>
constexpr Kernels kTable{row_pair_any<L>,
                         apply_walk_t<L>,
                         roots_t<L>,
                         schur_rotations_t<L>,
                         pair_stats_steps<L, true>,
                         pair_stats_steps<L, false>,
                         onesided_rotations_t<L>,
                         rotate_rows_steps<L, true>,
                         rotate_rows_steps<L, false>};

}  // namespace
}  // namespace deruzo::x_decomp::rr_kernels::detail
