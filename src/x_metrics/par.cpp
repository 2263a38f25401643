/*
 * Sums the area terms of curves in float-float arithmetic, chunk by chunk, and writes a ten-word
 * result per problem. curve_fold_unit does this in one item, while task_chunk stores each chunk's
 * sum and count as three words and task_finish folds them later; both routes go through
 * cf_chunk_unit and _cf_finish. task_finish must run after every chunk of its problem, and must
 * add the chunks in ascending order because rounding depends on it.
 */
#include "x_metrics/par.hpp"

#include <algorithm>
#include <bit>

namespace deruzo::x_metrics::par {
namespace {

using x_linear::ff_add;
using x_linear::ff_div;
using x_linear::ff_mul;
using x_linear::two_sum;

// K of problem q, or -1 (run flag set) when it exceeds n; a negative K counts as 0.
std::int64_t point_count(const Arena& a, std::int64_t at, std::int64_t n) {
  const std::int64_t K = a.i32(at);
  if (K > n) {
    a.flag();
    return -1;
  }
  return std::max<std::int64_t>(K, 0);
}

Curve curve_of(const Arena& a, std::int64_t n, std::int64_t xa, std::int64_t yb, std::int64_t ko, std::int64_t q,
               std::int64_t mode, std::int32_t th_hi, std::int32_t th_lo) {
  return {n, xa, yb, q, point_count(a, ko + q, n), mode, std::bit_cast<float>(th_hi), std::bit_cast<float>(th_lo)};
}

}  // namespace

ChunkSum cf_chunk_unit(const Arena& a, const Curve& c, std::int64_t i0, std::int64_t i1) {
  const std::int64_t base = c.q * c.n;
  auto A = [&](std::int64_t i) { return i < 0 ? 0.0f : a.ff(c.xa + base + i); };
  auto B = [&](std::int64_t i) { return i < 0 ? 0.0f : a.ff(c.yb + base + i); };
  FF sum{0.0f, 0.0f};
  std::int32_t count = 0;
  const float a_last = c.K >= 1 ? A(c.K - 1) : 0.0f;
  for (std::int64_t i = i0; i < i1; ++i) {
    const float ai = A(i), bi = B(i);
    if (c.mode == 2) {
      const FF x = ff_div(FF{ai, 0.0f}, FF{a_last, 0.0f});
      // Compares the pair high word first, then low word. The negated test also stops at NaN. With
      // x ascending, later chunks stop at their first point, so the summed counts give the cut
      // index.
      if (!(x.hi < c.th_hi || (x.hi == c.th_hi && x.lo <= c.th_lo))) break;
      ++count;
    }
    FF term{0.0f, 0.0f};
    if (c.mode == 1) {
      if (flush(ai + bi) == 0.0f) {
        ++count;
      } else {
        // The term is the rise in y times y / (x + y). Points (1, 1) then (1, 3) give 1 * 0.5 + 2
        // * 0.75 = 2.
        const FF precision = ff_div(FF{bi, 0.0f}, two_sum(ai, bi));
        term = ff_mul(two_sum(bi, -B(i - 1)), precision);
      }
    } else {
      // Width times the sum of both heights is twice the trapezoid; the halving is left out. The
      // point before the first is (0, 0).
      term = ff_mul(two_sum(ai, -A(i - 1)), two_sum(bi, B(i - 1)));
    }
    sum = ff_add(sum, term);
  }
  return {sum, count};
}

void _cf_finish(const Arena& a, const Curve& c, FF total, std::int64_t m, std::int64_t out) {
  const std::int64_t base = c.q * c.n;
  // Zero outside [0, K) covers K = 0, a cut before the first point (m = 0) and a cut after the
  // last (m = K).
  auto A = [&](std::int64_t i) { return i < 0 || i >= c.K ? 0.0f : a.ff(c.xa + base + i); };
  auto B = [&](std::int64_t i) { return i < 0 || i >= c.K ? 0.0f : a.ff(c.yb + base + i); };
  a.set_f(out, flush(total.hi));
  a.set_f(out + 1, flush(total.lo));
  a.set_f(out + 2, A(c.K - 1));
  a.set_f(out + 3, B(c.K - 1));
  a.set_i32(out + 4, static_cast<std::int32_t>(m));
  const bool cut = c.mode == 2;
  a.set_f(out + 5, cut ? A(m - 1) : 0.0f);
  a.set_f(out + 6, cut ? A(m) : 0.0f);
  a.set_f(out + 7, cut ? B(m - 1) : 0.0f);
  a.set_f(out + 8, cut ? B(m) : 0.0f);
  a.set_i32(out + 9, static_cast<std::int32_t>(c.K));
}

void curve_fold_unit(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<CurveFoldSlots>(p);
  const std::int64_t n = rec.rows, out = rec.out;
  for (std::int64_t q = lo; q < hi; ++q) {
    const Curve c = curve_of(a, n, rec.x, rec.y, rec.counts, q, rec.mode, rec.th_hi, rec.th_lo);
    if (c.K < 0) continue;
    // A chunk size below 1 would never reach K: the whole curve is one chunk then.
    const std::int64_t size = rec.chunk >= 1 ? rec.chunk : std::max<std::int64_t>(c.K, 1);
    FF total{0.0f, 0.0f};
    std::int64_t m = 0;
    for (std::int64_t i0 = 0; i0 < c.K; i0 += size) {
      const ChunkSum s = cf_chunk_unit(a, c, i0, std::min(i0 + size, c.K));
      total = ff_add(total, s.sum);
      m += s.count;
    }
    _cf_finish(a, c, total, m, out + 10 * q);
  }
}

void task_chunk(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<AreaChunkSlots>(p);
  const std::int64_t n = rec.rows, T = rec.chunk_sums, nc = rec.chunks, size = rec.chunk;
  for (std::int64_t e = lo; e < hi; ++e) {
    const std::int64_t q = e / nc, j = e - q * nc;
    const Curve c = curve_of(a, n, rec.x, rec.y, rec.counts, q, rec.mode, rec.th_hi, rec.th_lo);
    ChunkSum s{{0.0f, 0.0f}, 0};
    // Chunks are planned from the row capacity, so some may start at or past K. They still store a
    // zero triple, because task_finish reads all nc triples.
    if (c.K >= 0 && j * size < c.K) s = cf_chunk_unit(a, c, j * size, std::min(j * size + size, c.K));
    a.set_f(T + 3 * e, s.sum.hi);
    a.set_f(T + 3 * e + 1, s.sum.lo);
    a.set_i32(T + 3 * e + 2, s.count);
  }
}

void task_finish(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<AreaFinishSlots>(p);
  const std::int64_t n = rec.rows, T = rec.chunk_sums, nc = rec.chunks, out = rec.out;
  for (std::int64_t q = lo; q < hi; ++q) {
    // The threshold pair is passed as zero because _cf_finish does not read it.
    const Curve c = curve_of(a, n, rec.x, rec.y, rec.counts, q, rec.mode, 0, 0);
    if (c.K < 0) continue;
    FF total{0.0f, 0.0f};
    std::int64_t m = 0;
    for (std::int64_t j = 0; j < nc; ++j) {
      const std::int64_t at = T + 3 * (q * nc + j);
      total = ff_add(total, FF{a.f(at), a.f(at + 1)});
      m += a.i32(at + 2);
    }
    _cf_finish(a, c, total, m, out + 10 * q);
  }
}

}  // namespace deruzo::x_metrics::par
