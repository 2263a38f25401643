/*
 * Computes the sparse posterior and its bound from an m × m kernel matrix and accumulated product
 * sums, holding matrices and vectors as unevaluated sums of two float32 words. The
 * matmul_tn_acc_ff_item functions form such sums ahead of the solve, which does not call them.
 * svgp_ff_solve owns one scratch vector through which its stages communicate: A and B, their
 * factors, the inverse columns, then α, μ, the factor of S and block partial sums, closed by
 * svgp_ff_fin_item. Stages depend on words finished by earlier ones, so their order matters. A
 * failed factorisation does not stop the run; it clears a flag word.
 */
#include "x_neighbors/svgp_ff.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "x_linear/ff.hpp"

namespace deruzo::x_neighbors::svgp_ff {

namespace {

using x_linear::FF;
using x_linear::ff_add;
using x_linear::ff_div;
using x_linear::ff_mul;
using x_linear::ff_sqrt;
using x_linear::ff_sub;
using x_linear::two_sum;
namespace fl = x_linear::fl;

// These sizes are part of the numeric result: they fix where partial sums are cut and merged, so
// changing one changes output bits. The two block sizes also determine the scratch size and the
// slab offset.
constexpr std::int64_t kChunk = 16;
constexpr std::int64_t kDataBlock = 2048;
constexpr std::int64_t kIndBlock = 64;

// Ceiling division without forming count + size − 1, which could overflow: 2049 rows in blocks of
// 2048 give 1 + 1 = 2.
std::int64_t blocks(std::int64_t count, std::int64_t size) {
  return count < 1 ? 0 : count / size + (count % size != 0);
}

// Flushing happens here on load; wr stores the words as they are. Reading a stored pair without rd
// would let the processor's denormal mode reach the result.
FF rd(const float* hi, const float* lo, std::int64_t i) { return {flush(hi[i]), flush(lo[i])}; }
void wr(float* hi, float* lo, std::int64_t i, FF v) {
  hi[i] = v.hi;
  lo[i] = v.lo;
}

// Entry (r, j) of the lower float-float factor of M from its finished columns: the pivot
// and square root are recomputed by every entry so the entries of a column stay independent.
void chol_entry(const float* Mh, const float* Ml, float* Lh, float* Ll, std::int64_t m, std::int64_t j,
                std::int64_t r, float* flag) {
  // For M = [[4, 2], [2, 5]], column 0 gives L_00 = 2 and L_10 = 2 / 2 = 1; column 1 then has
  // pivot 5 − 1·1 = 4 and L_11 = 2.
  FF p = rd(Mh, Ml, j * m + j);
  for (std::int64_t k = 0; k < j; ++k) {
    const FF l = rd(Lh, Ll, j * m + k);
    p = ff_sub(p, ff_mul(l, l));
  }
  const FF d = ff_sqrt(p);
  if (r == j) {
    // The negated comparison also catches a NaN pivot. Within a column only the diagonal entry
    // touches the flag, and it can only clear it, so parallel entries do not race and a later good
    // pivot cannot hide a failure.
    if (!(flush(p.hi) > 0.0f)) *flag = 0.0f;
    wr(Lh, Ll, j * m + j, d);
    return;
  }
  FF num = rd(Mh, Ml, r * m + j);
  // Reads rows r and j left of column j, so those columns must be complete before this one starts.
  for (std::int64_t k = 0; k < j; ++k) num = ff_sub(num, ff_mul(rd(Lh, Ll, r * m + k), rd(Lh, Ll, j * m + k)));
  wr(Lh, Ll, r * m + j, ff_div(num, d));
}

// Runs body(i) for i < count, in parallel when the work pays for the tasks.
template <class Body>
void each(std::int64_t count, std::int64_t cost, Body&& body) {
  core::parallel_work(count, cost, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) body(i);
  });
}

}  // namespace

std::int64_t svgp_ff_scratch_words(std::int64_t m, std::int64_t n) {
  // The 20·m² is fourteen slabs plus 6·m words of workspace for each of m columns. For m = 100 and
  // n = 5000, mb = 2 and nb = 3, giving 200000 + 600 + 12 + 6 + 4 = 200622.
  const std::int64_t w = 20 * m * m + 6 * m + 6 * blocks(m, kIndBlock) + 2 * blocks(n, kDataBlock) + 4;
  return std::max<std::int64_t>(1, w);
}

std::int64_t svgp_ff_slab_base(std::int64_t m, std::int64_t n) {
  return 4 + 2 * blocks(n, kDataBlock) + 6 * blocks(m, kIndBlock);
}

void matmul_tn_acc_ff_item(std::int64_t item, const float* a, const float* b, float* c_hi, float* c_lo,
                           std::int64_t rows, std::int64_t m, std::int64_t t) {
  if (rows <= 0) return;
  // The cell number is row-major in C: with t = 3, item 7 is i = 2, j = 1.
  const std::int64_t i = t > 0 ? item / t : 0;
  const std::int64_t j = item - i * t;
  FF acc{c_hi[item], c_lo[item]};
  // Chunks count from the first row of this call, so splitting the rows over several calls keeps
  // the bits only if each cut falls on a multiple of 16.
  for (std::int64_t h0 = 0; h0 < rows; h0 += kChunk) {
    const std::int64_t h1 = std::min(rows, h0 + kChunk);
    float s = 0.0f, c = 0.0f;
    for (std::int64_t h = h0; h < h1; ++h) {
      const float x = flush(a[h * m + i]), y = flush(b[h * t + j]);
      const float p = fl::mul(x, y);
      // The fused operation recovers the rounding error of x·y. That error and the error of adding
      // p to s both gather in c, while s holds the rounded running sum.
      const float pi = fl::fma(x, y, -p);
      const FF sp = two_sum(s, p);
      s = sp.hi;
      c = fl::add(c, fl::add(pi, sp.lo));
    }
    const FF u = two_sum(flush(s), flush(c));
    acc = ff_add({flush(acc.hi), flush(acc.lo)}, u);
  }
  c_hi[item] = acc.hi;
  c_lo[item] = acc.lo;
}

namespace {

// Returns the rounding error of a + b and puts the rounded sum in s, for operands of either order
// of magnitude.
inline __m256 two_sum8_e(__m256 a, __m256 b, __m256& s) {
  s = fl::add8(a, b);
  const __m256 v = fl::sub8(s, a);
  return fl::add8(fl::sub8(a, fl::sub8(s, v)), fl::sub8(b, v));
}
// The shorter form recovers the error exactly when |a| >= |b|, so the larger operand must come
// first.
inline __m256 fast_two_sum8_e(__m256 a, __m256 b, __m256& s) {
  s = fl::add8(a, b);
  return fl::sub8(b, fl::sub8(s, a));
}

}  // namespace

void matmul_tn_acc_ff_item8(std::int64_t item, const float* a, const float* b, float* c_hi, float* c_lo,
                            std::int64_t rows, std::int64_t m, std::int64_t t) {
  if (rows <= 0) return;
  const std::int64_t i = t > 0 ? item / t : 0;
  const std::int64_t j = item - i * t;
  // Loads eight neighbouring cells of C; if they ran past the end of a row, the lanes would pair
  // with the wrong cells of B.
  __m256 H = _mm256_loadu_ps(c_hi + item), L = _mm256_loadu_ps(c_lo + item);
  const __m256 neg = _mm256_set1_ps(-0.0f);
  for (std::int64_t h0 = 0; h0 < rows; h0 += kChunk) {
    const std::int64_t h1 = std::min(rows, h0 + kChunk);
    __m256 s = _mm256_setzero_ps(), c = _mm256_setzero_ps();
    for (std::int64_t h = h0; h < h1; ++h) {
      // All lanes share the one element of A, since the eight cells lie in the same row i; only
      // the column of B differs by lane.
      const __m256 x = flush8(_mm256_set1_ps(a[h * m + i]));
      const __m256 y = flush8(_mm256_loadu_ps(b + h * t + j));
      const __m256 p = fl::mul8(x, y);
      const __m256 pi = fl::fma8(x, y, _mm256_xor_ps(p, neg));
      __m256 sn;
      const __m256 e = two_sum8_e(s, p, sn);
      s = sn;
      c = fl::add8(c, fl::add8(pi, e));
    }
    // Chunk value, then the float-float addition of x_linear::ff_add lane by lane.
    __m256 uh;
    // The order of operations from here to the end of the chunk must follow ff_add exactly, or the
    // vector cells and the scalar cells of one matrix would differ in their last bits.
    const __m256 ul = two_sum8_e(flush8(s), flush8(c), uh);
    H = flush8(H);
    L = flush8(L);
    __m256 sh, th;
    __m256 sl = two_sum8_e(H, uh, sh);
    const __m256 tl = two_sum8_e(L, ul, th);
    sl = fl::add8(sl, th);
    __m256 vh;
    __m256 vl = fast_two_sum8_e(sh, sl, vh);
    vl = fl::add8(vl, tl);
    L = fast_two_sum8_e(vh, vl, H);
  }
  _mm256_storeu_ps(c_hi + item, H);
  _mm256_storeu_ps(c_lo + item, L);
}

void svgp_ff_chol_item(std::int64_t item, float* scratch, std::int64_t m, std::int64_t n, std::int64_t j) {
  const std::int64_t q = m * m;
  float* slab = scratch + svgp_ff_slab_base(m, n);
  // Both factors advance in one index range. With m = 4 and j = 1, items 0 … 2 are rows 1 … 3 of A
  // and items 3 … 5 are the same rows of B.
  const bool is_a = item < m - j;
  const std::int64_t r = j + (is_a ? item : item - (m - j));
  const float* Mh = slab + (is_a ? 0 : 2) * q;
  float* Lh = slab + (is_a ? 4 : 6) * q;
  chol_entry(Mh, Mh + q, Lh, Lh + q, m, j, r, scratch + (is_a ? 0 : 1));
}

void svgp_ff_fin_item(const float* scratch, float* out, std::int64_t nb, std::int64_t mb, float n, float sigma2,
                      float k_xx) {
  if (!(scratch[0] > 0.0f && scratch[1] > 0.0f)) {
    out[0] = 0.0f;
    out[1] = 0.0f;
    return;
  }
  const float c = std::bit_cast<float>(0x3FEB3F8Eu);
  const float nf = flush(n), kf = flush(k_xx);
  const FF P = ff_mul({nf, 0.0f}, {c, 0.0f});
  const FF Q = ff_mul({nf, 0.0f}, {kf, 0.0f});
  const FF s2{flush(sigma2), 0.0f};
  const FF s4 = ff_mul(s2, s2);

  struct Lane {
    FF Y{0.0f, 0.0f}, U{0.0f, 0.0f}, V{0.0f, 0.0f};
    float WB = 0.0f, WA = 0.0f;
  };
  // Block i goes to lane i mod 256, whatever the thread count. With nb = 300, lane 0 adds blocks 0
  // and 256, while lane 44 holds block 44 alone; lanes without a block stay zero.
  std::array<Lane, 256> lanes{};
  const float* Yw = scratch + 4;
  const float* base = scratch + 4 + 2 * nb;
  for (std::int64_t l = 0; l < 256; ++l) {
    Lane& z = lanes[static_cast<std::size_t>(l)];
    for (std::int64_t i = l; i < nb; i += 256) z.Y = ff_add(z.Y, rd(Yw, Yw + nb, i));
    for (std::int64_t i = l; i < mb; i += 256) {
      z.U = ff_add(z.U, rd(base, base + mb, i));
      z.V = ff_add(z.V, rd(base + 2 * mb, base + 3 * mb, i));
      z.WB = fl::add(z.WB, base[4 * mb + i]);
      z.WA = fl::add(z.WA, base[5 * mb + i]);
    }
  }
  // Halves the live lanes each round: lane j takes in lane j + 128, then j + 64, down to j + 1,
  // leaving the total in lane 0. The unsigned h reaches 0 after 1, which ends the loop.
  for (std::size_t h = 128; h >= 1; h /= 2) {
    for (std::size_t j = 0; j < h; ++j) {
      Lane& a = lanes[j];
      const Lane& b = lanes[j + h];
      a.Y = ff_add(a.Y, b.Y);
      a.U = ff_add(a.U, b.U);
      a.V = ff_add(a.V, b.V);
      a.WB = fl::add(a.WB, b.WB);
      a.WA = fl::add(a.WA, b.WA);
    }
  }
  const Lane& tot = lanes[0];
  // The terms combine to −½ · (P + n·log σ² + 2·(W_B − W_A) + Y/σ² − U/σ⁴ + (n·k_xx − V)/σ²). The
  // doubled difference is log det B − log det A, as W_B and W_A sum the logs of the factor
  // diagonals. The grouping of the additions below fixes the rounding.
  const FF Ybar = ff_div(tot.Y, s2);
  const FF Ubar = ff_div(tot.U, s4);
  const FF D = ff_sub({tot.WB, 0.0f}, {tot.WA, 0.0f});
  const FF D2 = ff_mul(D, {2.0f, 0.0f});
  const float lam = flush(checks::numerics::portable_logf(sigma2));
  const FF F = ff_mul({nf, 0.0f}, {lam, 0.0f});
  const FF T1 = ff_sub(Ybar, Ubar);
  const FF T3 = ff_div(ff_sub(Q, tot.V), s2);
  const FF T4 = ff_add(T1, T3);
  const FF T2 = ff_add(F, D2);
  const FF T5 = ff_add(P, T2);
  const FF T = ff_add(T4, T5);
  const FF Z = ff_mul(T, {-0.5f, 0.0f});
  out[0] = fl::add(Z.hi, Z.lo);
  // A failed factor of S lowers the status but leaves the bound in place, because the bound does
  // not use S.
  out[1] = scratch[2] > 0.0f ? 1.0f : 0.0f;
}

void svgp_ff_solve(const float* K_uu, const float* G_hi, const float* G_lo, const float* b_hi, const float* b_lo,
                   const float* y, float* out_alpha, float* out_C, float* out_mu, float* out_S, float* out_bound,
                   std::int64_t m, std::int64_t n, float sigma2, float jitter, float k_xx) {
  const std::int64_t nb = blocks(n, kDataBlock), mb = blocks(m, kIndBlock);
  const std::int64_t q = m * m;
  // The zero fill is relied on later: cells above the diagonals of the factor slabs are never
  // written, and the flags start as failed.
  std::vector<float> scratch(static_cast<std::size_t>(svgp_ff_scratch_words(m, n)), 0.0f);
  float* sc = scratch.data();
  float* slab = sc + svgp_ff_slab_base(m, n);
  float *Ah = slab, *Al = slab + q, *Bh = slab + 2 * q, *Bl = slab + 3 * q;
  float *LAh = slab + 4 * q, *LAl = slab + 5 * q, *LBh = slab + 6 * q, *LBl = slab + 7 * q;
  float *Sh = slab + 8 * q, *Sl = slab + 9 * q, *LSh = slab + 10 * q, *LSl = slab + 11 * q;
  float *BIh = slab + 12 * q, *BIl = slab + 13 * q;
  float* vec = slab + 14 * q;
  float *vh = vec, *vl = vec + m, *alh = vec + 2 * m, *all = vec + 3 * m, *tauh = vec + 4 * m, *taul = vec + 5 * m;
  float* work = vec + 6 * m;
  const float s2f = flush(sigma2), epf = flush(jitter);
  const FF s2{s2f, 0.0f};

  // 1. A and B.
  each(q, 64, [&](std::int64_t e) {
    const std::int64_t r = e / m, c = e - r * m;
    const float K = flush(K_uu[e]);
    FF A{K, 0.0f};
    if (r == c) {
      // Keeps the part of the jitter that a single float32 sum would round away, so a small ε
      // still counts beside a large diagonal entry.
      const FF st = two_sum(K, epf);
      A = x_linear::fast_two_sum(st.hi, fl::add(st.lo, 0.0f));
    }
    const FF B = ff_add(A, ff_div(rd(G_hi, G_lo, e), s2));
    wr(Ah, Al, e, A);
    wr(Bh, Bl, e, B);
  });
  // For m = 0 the flags stay zero, and the finishing item writes a zero bound and a zero status.
  if (m >= 1) sc[0] = sc[1] = sc[2] = 1.0f;

  // 2. Factors of A and B, column by column.
  for (std::int64_t j = 0; j < m; ++j)
    each(2 * (m - j), 40 * (j + 1), [&](std::int64_t it) { svgp_ff_chol_item(it, sc, m, n, j); });

  // 3. Inverse columns, each in its own workspace.
  each(m, 120 * q + 1, [&](std::int64_t k) {
    float* w = work + k * 6 * m;
    float *Ph = w, *Pl = w + m, *Qh = w + 2 * m, *Ql = w + 3 * m, *Rh = w + 4 * m, *Rl = w + 5 * m;
    for (std::int64_t i = 0; i < m; ++i) {
      // P and Q start as unit column k and R as column k of A; the solves turn them into column k
      // of A⁻¹, B⁻¹ and B⁻¹A.
      Ph[i] = Qh[i] = i == k ? 1.0f : 0.0f;
      Pl[i] = Ql[i] = 0.0f;
      Rh[i] = Ah[i * m + k];
      Rl[i] = Al[i * m + k];
    }
    x_linear::ff_chol_solve(LAh, LAl, m, Ph, Pl);
    x_linear::ff_chol_solve(LBh, LBl, m, Qh, Ql);
    for (std::int64_t i = 0; i < m; ++i) {
      const FF Qi = rd(Qh, Ql, i);
      // Subtracts in float-float before dropping the low word: where A⁻¹ and B⁻¹ nearly agree,
      // rounding them first would leave little of the difference.
      out_C[i * m + k] = ff_sub(rd(Ph, Pl, i), Qi).hi;
      wr(BIh, BIl, i * m + k, Qi);
    }
    x_linear::ff_chol_solve(LBh, LBl, m, Rh, Rl);
    for (std::int64_t r = 0; r < m; ++r) {
      FF acc{0.0f, 0.0f};
      for (std::int64_t j = 0; j < m; ++j) acc = ff_add(acc, ff_mul(rd(Ah, Al, r * m + j), rd(Rh, Rl, j)));
      wr(Sh, Sl, r * m + k, acc);
    }
    for (std::int64_t i = 0; i < m; ++i) {
      // P is free again once C is written, so it now carries column k of G. Only entry k of the
      // solution is kept, the diagonal of A⁻¹G, whose sum is the trace V in the bound.
      Ph[i] = G_hi[i * m + k];
      Pl[i] = G_lo[i * m + k];
    }
    x_linear::ff_chol_solve(LAh, LAl, m, Ph, Pl);
    wr(tauh, taul, k, rd(Ph, Pl, k));
  });

  // 4. α and v; 5. μ.
  each(m, 30 * m + 1, [&](std::int64_t i) {
    FF acc{0.0f, 0.0f};
    for (std::int64_t j = 0; j < m; ++j) acc = ff_add(acc, ff_mul(rd(BIh, BIl, i * m + j), rd(b_hi, b_lo, j)));
    wr(vh, vl, i, acc);
    const FF al = ff_div(acc, s2);
    wr(alh, all, i, al);
    out_alpha[i] = al.hi;
  });
  each(m, 30 * m + 1, [&](std::int64_t i) {
    FF acc{0.0f, 0.0f};
    // Uses the float-float α rather than the rounded out_alpha, and needs its whole vector, hence
    // a second pass after the first has ended.
    for (std::int64_t j = 0; j < m; ++j) acc = ff_add(acc, ff_mul(rd(Ah, Al, i * m + j), rd(alh, all, j)));
    out_mu[i] = acc.hi;
  });

  // 6. Factor of S; 7. its high words out.
  for (std::int64_t j = 0; j < m; ++j)
    each(m - j, 40 * (j + 1), [&](std::int64_t t) { chol_entry(Sh, Sl, LSh, LSl, m, j, j + t, sc + 2); });
  // Entries above the diagonal come out as +0 because chol_entry stores only rows r >= j of the
  // zero-filled slab.
  for (std::int64_t e = 0; e < q; ++e) out_S[e] = LSh[e];

  // 8. Partial sums per data block and per inducing block.
  float* Yh = sc + 4;
  float* ub = sc + 4 + 2 * nb;
  // Units below nb are blocks of y, the rest blocks of inducing points. For n = 5000 the last y
  // block covers rows 4096 … 4999.
  each(nb + mb, 2048 * 20, [&](std::int64_t u) {
    if (u < nb) {
      FF acc{0.0f, 0.0f};
      const std::int64_t r1 = std::min(n, (u + 1) * kDataBlock);
      for (std::int64_t i = u * kDataBlock; i < r1; ++i) {
        const float yi = flush(y[i]);
        const float p = fl::mul(yi, yi);
        // The pair is the rounded square and its exact remainder, so squaring itself loses nothing
        // unless flushing intervenes.
        acc = ff_add(acc, {p, fl::fma(yi, yi, -p)});
      }
      Yh[u] = acc.hi;
      Yh[nb + u] = acc.lo;
      return;
    }
    const std::int64_t c = u - nb;
    FF U{0.0f, 0.0f}, V{0.0f, 0.0f};
    float WB = 0.0f, WA = 0.0f;
    const std::int64_t i1 = std::min(m, (c + 1) * kIndBlock);
    for (std::int64_t i = c * kIndBlock; i < i1; ++i) {
      U = ff_add(U, ff_mul(rd(b_hi, b_lo, i), rd(vh, vl, i)));
      V = ff_add(V, rd(tauh, taul, i));
      // After a failed factor this diagonal may be NaN and so may its logarithm; the finishing
      // item checks the flags first and does not read these sums then.
      const float lb = fl::add(LBh[i * m + i], LBl[i * m + i]);
      WB = fl::add(WB, flush(checks::numerics::portable_logf(lb)));
      const float la = fl::add(LAh[i * m + i], LAl[i * m + i]);
      WA = fl::add(WA, flush(checks::numerics::portable_logf(la)));
    }
    // The six runs of mb words must keep this order, which svgp_ff_fin_item reads back by offset.
    ub[c] = U.hi;
    ub[mb + c] = U.lo;
    ub[2 * mb + c] = V.hi;
    ub[3 * mb + c] = V.lo;
    ub[4 * mb + c] = WB;
    ub[5 * mb + c] = WA;
  });

  // 9. The bound.
  svgp_ff_fin_item(sc, out_bound, nb, mb, x_linear::i64_to_f32(n), sigma2, k_xx);
}

}  // namespace deruzo::x_neighbors::svgp_ff
