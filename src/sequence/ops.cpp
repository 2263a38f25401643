/*
 * Runs column sums and optimizer steps over a range of items, eight floats at a time, with the
 * bits of the one-item bodies op_colsum and op_opt. Each lane repeats the scalar sequence of
 * roundings and flushes for its own item, and lanes are never combined, so a range may be cut
 * anywhere. The vector loops advance a shared index, and the scalar body finishes from wherever it
 * stopped.
 */
#include "sequence/ops.hpp"

#include <immintrin.h>

#include "checks/numerics_lanes.hpp"


namespace deruzo::sequence::ops {

void op_colsum_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  const auto c = slots_of<ColsumSlots>(a);
  const float* X = c.p.x;
  float* out = c.p.out;
  std::int64_t j = lo;
  // Four column groups down the rows together: four independent chains in flight.
  for (; j + 32 <= hi; j += 32) {
    __m256 s[4];
    for (int q = 0; q < 4; ++q)
      s[q] = c.i.accumulate != 0 ? flush8(_mm256_loadu_ps(out + j + 8 * q)) : _mm256_setzero_ps();
    for (std::int64_t t = 0; t < c.i.rows; ++t) {
      const float* row = X + j + t * c.i.ld;
      for (int q = 0; q < 4; ++q) s[q] = flush8(_mm256_add_ps(s[q], flush8(_mm256_loadu_ps(row + 8 * q))));
    }
    // The sums stay in registers until the last row; with zero rows this stores zeros, or the
    // flushed old values when accumulating.
    for (int q = 0; q < 4; ++q) _mm256_storeu_ps(out + j + 8 * q, s[q]);
  }
  for (; j + 8 <= hi; j += 8) {
    __m256 s = c.i.accumulate != 0 ? flush8(_mm256_loadu_ps(out + j)) : _mm256_setzero_ps();
    for (std::int64_t t = 0; t < c.i.rows; ++t)
      s = flush8(_mm256_add_ps(s, flush8(_mm256_loadu_ps(X + j + t * c.i.ld))));
    _mm256_storeu_ps(out + j, s);
  }
  // Columns 0 to 44, for example, split into 0–31 in the wide loop, 32–39 in the loop of eight and
  // 40–44 here.
  for (; j < hi; ++j) op_colsum(j, a);
}

void op_opt_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  const auto o = slots_of<OptSlots>(a);
  std::int64_t i = lo;
  if (o.i.kind == 1 || o.i.kind == 2) {
    float* P = o.p.params;
    const float* Gr = o.p.grads;
    float* S1 = o.p.state1;
    float* S2 = o.p.state2;
    const bool adam = o.i.kind == 1;
    // A zero c3 must skip the fused step, as in op_opt: an infinite weight times zero would turn
    // the gradient into NaN. A NaN c3 still takes it.
    const bool l2 = adam && !(o.f.c3 == 0.0f);
    const __m256 f1 = _mm256_set1_ps(o.f.c0), f2 = _mm256_set1_ps(o.f.c1), f3 = _mm256_set1_ps(o.f.c2);
    const __m256 f4 = _mm256_set1_ps(o.f.c3), f5 = _mm256_set1_ps(o.f.s0);
    // Flushed once here because op_opt divides through guarded_quotient, which flushes its
    // divisor.
    const __m256 f6 = _mm256_set1_ps(flush(o.f.s1));
    // Used by kind 2 alone, which shrinks the weight itself where kind 1 adds c3 · w to the
    // gradient.
    const __m256 keep = _mm256_set1_ps(flush(1.0f - flush(o.f.lr * o.f.c3)));
    const __m256 om1 = _mm256_set1_ps(flush(1.0f - o.f.c0));
    const __m256 om2 = _mm256_set1_ps(flush(1.0f - o.f.c1));
    for (; i + 8 <= hi; i += 8) {
      const __m256 g = flush8(_mm256_loadu_ps(Gr + i));
      const __m256 w = flush8(_mm256_loadu_ps(P + i));
      const __m256 gr = l2 ? flush8(_mm256_fmadd_ps(w, f4, g)) : g;
      const __m256 base = adam ? w : flush8(_mm256_mul_ps(w, keep));
      const __m256 m = flush8(_mm256_fmadd_ps(f1, flush8(_mm256_loadu_ps(S1 + i)), flush8(_mm256_mul_ps(om1, gr))));
      // The order (om2 · gr) · gr is part of the result; squaring gr first, as kind 5 does, can
      // round differently.
      const __m256 x = flush8(_mm256_mul_ps(flush8(_mm256_mul_ps(om2, gr)), gr));
      const __m256 v = flush8(_mm256_fmadd_ps(f2, flush8(_mm256_loadu_ps(S2 + i)), x));
      _mm256_storeu_ps(S1 + i, m);
      _mm256_storeu_ps(S2 + i, v);
      const __m256 r = flush8(checks::numerics::portable_sqrtf8(v));
      const __m256 den = flush8(_mm256_add_ps(flush8(_mm256_div_ps(r, f6)), f3));
      const __m256 q = flush8(_mm256_div_ps(m, den));
      // Negating the product inside the fused step equals op_opt's fma(-q, s0, base), with one
      // rounding.
      _mm256_storeu_ps(P + i, flush8(_mm256_fnmadd_ps(q, f5, base)));
    }
  } else if (o.i.kind == 5) {
    float* P = o.p.params;
    const float* Gr = o.p.grads;
    float* S1 = o.p.state1;
    float* S2 = o.p.state2;
    const __m256 f1 = _mm256_set1_ps(o.f.c0), f2 = _mm256_set1_ps(o.f.c1), f3 = _mm256_set1_ps(o.f.c2);
    const __m256 nf5 = _mm256_set1_ps(-o.f.s0);
    const __m256 om1 = _mm256_set1_ps(flush(1.0f - o.f.c0));
    const __m256 om2 = _mm256_set1_ps(flush(1.0f - o.f.c1));
    // The root is a template parameter, so it is chosen once per call; i is captured by reference,
    // so the scalar tail resumes after the last full block.
    const auto run = [&]<bool Nearest>() {
      for (; i + 8 <= hi; i += 8) {
        const __m256 g = flush8(_mm256_loadu_ps(Gr + i));
        const __m256 w = flush8(_mm256_loadu_ps(P + i));
        const __m256 g2 = flush8(_mm256_mul_ps(g, g));
        const __m256 m = flush8(_mm256_fmadd_ps(f1, flush8(_mm256_loadu_ps(S1 + i)), flush8(_mm256_mul_ps(om1, g))));
        const __m256 v = flush8(_mm256_fmadd_ps(f2, flush8(_mm256_loadu_ps(S2 + i)), flush8(_mm256_mul_ps(om2, g2))));
        _mm256_storeu_ps(S1 + i, m);
        _mm256_storeu_ps(S2 + i, v);
        const __m256 r = Nearest ? checks::numerics::nearest_sqrtf8(v) : checks::numerics::portable_sqrtf8(v);
        const __m256 den = flush8(_mm256_add_ps(flush8(r), f3));
        // Here m is scaled by -s0 before the division, whereas kinds 1 and 2 divide first;
        // swapping them can change the last bit.
        const __m256 q = flush8(_mm256_div_ps(flush8(_mm256_mul_ps(m, nf5)), den));
        _mm256_storeu_ps(P + i, flush8(_mm256_add_ps(w, q)));
      }
    };
    // The hardware root has the portable root's bits only while rounding to nearest; the
    // mode read is this thread's, the one the lanes below compute under.
    if (checks::numerics::nearest_rounding())
      run.template operator()<true>();
    else
      run.template operator()<false>();
  } else if (o.i.kind == 6) {
    float* P = o.p.params;
    const float* Gr = o.p.grads;
    float* S1 = o.p.state1;
    const __m256 f0 = _mm256_set1_ps(o.f.lr), f1 = _mm256_set1_ps(o.f.c0);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const bool nesterov = (o.i.flag & 1) != 0;
    for (; i + 8 <= hi; i += 8) {
      const __m256 g = flush8(_mm256_loadu_ps(Gr + i));
      const __m256 w = flush8(_mm256_loadu_ps(P + i));
      // Flipping the sign bit negates zeros too: a product of +0 becomes -0, which subtracting
      // from zero would not give.
      const __m256 nlg = _mm256_xor_ps(flush8(_mm256_mul_ps(f0, g)), sign);
      const __m256 vel = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(S1 + i)), f1, nlg));
      _mm256_storeu_ps(S1 + i, vel);
      // With lr 0.1, c0 0.9, gradient 1 and no earlier velocity, vel is -0.1 and the nesterov step
      // 0.9 · -0.1 - 0.1 = -0.19.
      const __m256 step = nesterov ? flush8(_mm256_fmadd_ps(f1, vel, nlg)) : vel;
      _mm256_storeu_ps(P + i, flush8(_mm256_add_ps(w, step)));
    }
  }
  // Kinds without a vector branch arrive with i still at lo, so op_opt handles their whole range.
  for (; i < hi; ++i) op_opt(i, a);
}

}  // namespace deruzo::sequence::ops
