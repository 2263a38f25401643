#pragma once
// The inner kernels of the round-robin Jacobi methods: for the eigen-solver (x_decomp/rr)
// the update of the two rows of one pair slot in one round and the batched rotations of the
// eigenvector matrix, for the one-sided SVD (x_decomp/rr_svd) the statistics and the
// rotation of a pair of rows. Each comes in an 8-lane AVX2 form and a 16-lane AVX-512 form
// (its own unit, taken where core::wide_kernels() holds); every value is computed by the
// same operations in the same order in both, so they give the same bits.
#include <cstdint>

namespace deruzo::x_decomp::rr_kernels {

// One round of the tournament over m (even) indices, applied to the n x n row-major matrix a
// (n = m or m - 1): slot k >= 1 pairs (r + k) mod (m - 1) with (r - k) mod (m - 1), slot 0
// pairs r with m - 1 (the phantom index when n is odd), for a round 0 <= r < m - 1. c and s:
// the rotation of each of the `half` = m / 2 slots.
// flush_steps false: nothing is flushed, neither the products and the left rotation's
// results inside a block nor the values stored. Under denormals-are-zero (core/mxcsr.hpp),
// with rotations that hold no subnormal, every arithmetic step reads such a value as its
// flush, so the values stored are the flushed steps' values, or a subnormal where those
// hold the zero of its sign; whatever reads them next must read them the same way.
// down: the caller takes the slots in falling order, so a row pair fetches ahead the rows of
// the slot below its own instead of those above (the fetches change no value).
// once: each block is computed by the row pair of its lower slot only, and stored into that
// pair's rows alone; element (x, y) off the slots' diagonal blocks is then current only in
// the row of whichever of x and y sits in the lower slot (the other copy is stale). Between
// two rounds the a-index of slot k + 1, (r + k + 1) mod (m - 1), and the b-index of slot k,
// (r - k) mod (m - 1) (r itself for slot 0), trade places, so row pair R also copies that
// element of slot R + 1 across, from its own b row into the a row of slot R + 1. Each slot's
// element (p, q) is then current in the row of its b index (row m - 1 for slot 0). A finite
// block gets the same bits from either of its row pairs; a NaN may get the other sign.
struct RoundView {
  float* a;
  std::int64_t n, half, r;
  const float* c;
  const float* s;
  bool flush_steps = true;
  bool down = false;
  bool once = false;
};

// Rotations held for the eigenvector matrix: rounds of `half` slots each, slot k of round j
// at j * half + k (the walk's places say how many rounds apply); q < 0 marks a phantom pair. The pairs of a round are disjoint.
// flush_steps false: nothing is flushed, as in RoundView. block_rows: the rows of v
// per block, the kernel's lanes (8 for the AVX2 form, 16 for the wide one; 0 means that)
// or two or four times as many.
struct HeldRounds {
  const std::int32_t* p;
  const std::int32_t* q;
  const float* c;
  const float* s;
  std::int64_t half;
  bool flush_steps = true;
  std::int64_t block_rows = 0;
  // The rounds held, in tournament order (the walk checks that each round's slot 0 pairs the
  // round after the one before, and walks the rounds where it does not round by round), or 0
  // to walk every round on its own: the walk's places then follow the rounds.
  std::int64_t rounds = 0;
};

struct PairStats {
  float al, be, ga;  // Σ bp², Σ bq², Σ bq·bp
};

// The kernels of one lane width.
struct Kernels {
  // Rewrites rows p and q of slot R (reading only those two rows and the rotation table):
  // the diagonal block of the slot, then every block (slot R against slot M, M != R) with
  // the rotation of the lower slot on the left and of the higher on the right. Each row
  // pair of a round is independent of the others, so the slots may be split among tasks
  // freely. With rv.once only the blocks against M > R, and then the one element of slot
  // R + 1's a row copied from row b of R (see RoundView): the row pairs of a round still
  // touch no element in common.
  void (*row_pair)(const RoundView& rv, std::int64_t R);

  // Applies places [w0, w1) of the held rounds' walk, in order, to row block b of v, stored
  // in blocks of `rows` = h.block_rows rows, column-major inside a block: element
  // (rows·b + l, j) at (b·n + j)·rows + l. The walk has a place per pair and gives every
  // column of v the rounds in order (round j's pairs at places j·half .. j·half + half - 1
  // when h.rounds is 0; told the rounds, it takes them four at a time, each group's places
  // in the order of a wavefront over its slots), so places [0, rounds·half) taken in any run
  // of pieces apply every held round. Per round and pair each element becomes
  // fma(c, vp, -(s·vq)) or fma(s, vp, c·vq), the products flushed first, the result flushed.
  void (*apply_walk)(const HeldRounds& h, float* blocks, std::int64_t n, std::int64_t b, std::int64_t w0,
                     std::int64_t w1);

  // out[i] = flush(checks::numerics::portable_sqrtf(x[i])) for i < count, side by side.
  void (*roots)(const float* x, float* out, std::int64_t count);

  // The rotations of `count` pairs of one round from their elements, as the solver
  // computes each: app, aqq, apq flushed; (1, 0) when apq is zero; else
  // θ = (aqq - app) / (apq + apq), t = ±1 / (√fma(θ, θ, 1) + |θ|) (- when θ < 0),
  // c = 1 / √fma(t, t, 1), s = t·c, every step flushed and every root
  // checks::numerics::portable_sqrtf.
  void (*schur_rotations)(const float* app, const float* aqq, const float* apq, float* c, float* s,
                          std::int64_t count);

  // The sums over k < n of rows p and q (n values each), bp = flush(p[k]),
  // bq = flush(q[k]): 256 lanes, lane j taking k = j, j + 256, ... in increasing order,
  // each step a flushed fma (γ = fma(bq, bp, γ), α = fma(bp, bp, α), β = fma(bq, bq, β))
  // from +0; the lanes of each sum then folded by the halving tree, strides 128 .. 1,
  // lane i = flush(lane i + lane i + h).
  PairStats (*pair_stats)(const float* p, const float* q, std::int64_t n);
  // The same with bp, bq and the lanes' sums unflushed, only the tree's steps flushed: each
  // of them feeds a later step only, so under denormals-are-zero the bits are the same
  // (see RoundView).
  PairStats (*pair_stats_unflushed)(const float* p, const float* q, std::int64_t n);

  // The rotations of `count` pairs of the one-sided SVD from their statistics, as the
  // solver decides each: rotate[i] = 0 when |γ| <= 2^-20 √α √β or
  // min(α, β) < 2^-48 max(α, β) (or a comparison meets a NaN); else 1 with
  // ζ = (β - α) / (γ + γ), t = ±1 / (|ζ| + √fma(ζ, ζ, 1)) (- when ζ < 0 or NaN),
  // c = 1 / √fma(t, t, 1), s = t·c, every step and root flushed.
  void (*onesided_rotations)(const float* al, const float* be, const float* ga, float* c, float* s,
                             std::uint8_t* rotate, std::int64_t count);

  // rp, rq <- (fma(c, rp, -(s·rq)), fma(s, rp, c·rq)) over n values, the products flushed
  // first, the results flushed.
  void (*rotate_rows)(float* rp, float* rq, std::int64_t n, float c, float s);
  // The same with nothing flushed: under denormals-are-zero, the flushed form's values, or
  // a subnormal where those hold the zero of its sign (see RoundView).
  void (*rotate_rows_unflushed)(float* rp, float* rq, std::int64_t n, float c, float s);
};

// Element (x, y) of rv.a (x, y < n, rv.r < 2·half - 1) as the row pairs of round rv.r will leave it, computed
// alone by the same steps the row-pair update runs for it (without storing anything): so the
// rotations of the next round can be formed before this one is applied. Run it under the
// floating-point mode of that update. With rv.once the block's elements are read from the
// rows of its lower slot.
float element_after_round(const RoundView& rv, std::int64_t x, std::int64_t y);

// The 8-lane AVX2 kernels and the 16-lane AVX-512 ones (run only where
// core::wide_kernels() holds).
extern const Kernels kLanes8;
extern const Kernels kLanes16;

// The wide kernels when `wide`, else the AVX2 ones.
inline const Kernels& kernels(bool wide) { return wide ? kLanes16 : kLanes8; }

}  // namespace deruzo::x_decomp::rr_kernels
