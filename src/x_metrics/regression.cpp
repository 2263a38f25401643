/*
 * Computes weighted percentiles over problems whose rows are already ranked. Weights are
 * accumulated in rank order into cum, then wpct_select searches those sums for the target weight.
 * task_percentile does both steps for one problem at a time. The split route gathers weights, sums
 * them by block, turns the sums into carries and rescans each block, or writes plain ranks for
 * unit weights, before copying to cum and selecting. Each of those steps reads what the previous
 * one left in the arena, so their order matters.
 */
#include "x_metrics/regression.hpp"

#include <algorithm>
#include <bit>

namespace deruzo::x_metrics::regression {
namespace {

using common::fadd;

// The element index of rank r of problem i, or -1 (flag set) when outside [0, n).
std::int64_t ranked(const Arena& a, std::int64_t idx, std::int64_t n, std::int64_t i, std::int64_t r) {
  const std::int64_t x = a.i32(idx + i * n + r);
  if (x >= 0 && x < n) return x;
  a.flag();
  return -1;
}

}  // namespace

void wpct_select(const Arena& a, const std::int32_t* p, std::int64_t i) {
  const auto rec = core::slots_of<PercentileSlots>(p);
  const std::int64_t vals = rec.values, n = rec.rows, stride = rec.stride, idx = rec.ranks, wts = rec.weights;
  const std::int64_t cum = std::int64_t{rec.cum} + i * n, out = std::int64_t{rec.out} + i;
  // The last running sum is the problem's total weight, so n must be at least 1 and cum complete.
  const float W = a.ff(cum + n - 1);
  if (W == 0.0f) {
    a.set_f(out, 0.0f);
    // Written only after the total is read, because with one row this word is the total itself.
    a.w[cum] = 0xFFFFFFFFu;
    return;
  }
  const float q100 = flush(a.ff(rec.q) / 100.0f);
  float T = W * q100;
  // A zero target would match leading rows of zero weight; the smallest normal float moves past
  // them. With sums 0, 0, 2 the search gives rank 2, not 0.
  if (T == 0.0f) T = std::bit_cast<float>(0x00800000u);
  // Finds the first rank whose running sum reaches T. Weights 1, 1, 2 give sums 1, 2, 4; at q 50,
  // T is 2 and the rank is 1.
  std::int64_t lo = 0, hi = n;
  while (lo < hi) {
    const std::int64_t mid = (lo + hi) / 2;
    if (T > a.ff(cum + mid)) lo = mid + 1;
    else hi = mid;
  }
  // A target above the total leaves lo at n, so the last rank is used.
  const std::int64_t k = std::min(lo, n - 1);
  const std::int64_t xk = ranked(a, idx, n, i, k);
  if (xk < 0) return;
  const float v = a.ff(vals + i + xk * stride);
  float result = v;
  if (rec.interpolate != 0) {
    const float ck = a.ff(cum + k);
    const float d = flush(ck - T);
    // Averaging applies when the target lands on this rank's sum within 2^-23; the negated test
    // also admits a negative or NaN difference.
    if (!(d > 0x1p-23f)) {
      std::int64_t next = ranked(a, idx, n, i, std::min(k + 1, n - 1));
      if (next < 0) return;
      // A zero-weight neighbour must not enter the average, so search for the first rank whose sum
      // exceeds ck. Weights 1, 0, 1 give sums 1, 1, 2, and rank 0 pairs with rank 2. If no sum is
      // larger, v is averaged with itself.
      if (wts >= 0 && a.ff(wts + next) == 0.0f) {
        std::int64_t ulo = 0, uhi = n;
        while (ulo < uhi) {
          const std::int64_t mid = (ulo + uhi) / 2;
          if (a.ff(cum + mid) <= ck) ulo = mid + 1;
          else uhi = mid;
        }
        next = ulo < n ? ranked(a, idx, n, i, ulo) : xk;
        if (next < 0) return;
      }
      result = flush(flush(v + a.ff(vals + i + next * stride)) * 0.5f);
    }
  }
  a.set_f(out, result);
}

void task_percentile(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<PercentileSlots>(p);
  const std::int64_t n = rec.rows, idx = rec.ranks, wts = rec.weights, cum = rec.cum;
  if (n < 1) return;
  for (std::int64_t i = lo; i < hi; ++i) {
    float acc = 0.0f;
    for (std::int64_t r = 0; r < n; ++r) {
      if (wts < 0) {
        acc = fadd(acc, 1.0f);
      } else {
        const std::int64_t x = ranked(a, idx, n, i, r);
        // A rejected index adds nothing, yet its position still receives the sum so far, keeping
        // cum filled.
        if (x >= 0) acc = fadd(acc, a.f(wts + x));
      }
      a.set_f(cum + i * n + r, acc);
    }
    wpct_select(a, p, i);
  }
}

void task_gather(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<GatherSlots>(p);
  const std::int64_t n = s.rows, idx = s.ranks, wts = s.weights, G = s.gathered;
  // e runs over all problems' positions, i * n + r; a rejected index leaves its gathered word
  // unwritten.
  for (std::int64_t e = lo; e < hi; ++e) {
    if (wts < 0) {
      a.set_f(G + e, 1.0f);
      continue;
    }
    const std::int64_t x = a.i32(idx + e);
    if (x >= 0 && x < n) a.set_f(G + e, a.ff(wts + x));
    else a.flag();
  }
}

void task_select(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  for (std::int64_t i = lo; i < hi; ++i) wpct_select(a, p, i);
}

void task_copy_cum(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<CopyCumSlots>(p);
  const std::int64_t C = s.running, out = s.cum;
  for (std::int64_t e = lo; e < hi; ++e) a.w[out + e] = a.w[C + e];
}

void task_unit_ranks(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<UnitRanksSlots>(p);
  const std::int64_t n = s.rows, C = s.running;
  // With n = 3, units 0 to 5 write 1, 2, 3, 1, 2, 3.
  for (std::int64_t e = lo; e < hi; ++e) a.set_f(C + e, static_cast<float>(e % n + 1));
}

void task_block_totals(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<WeightBlockTotalsSlots>(p);
  const std::int64_t n = s.rows, G = s.gathered, S = s.block_totals, nb = s.blocks, bs = s.block_rows;
  for (std::int64_t e = lo; e < hi; ++e) {
    // Unit e is block b of problem i, and min cuts the last block short. With n = 2500, bs = 1024
    // and nb = 3, unit 5 is problem 1, rows 2048 to 2499.
    const std::int64_t i = e / nb, b = e - i * nb, end = std::min(bs * b + bs, n);
    float acc = 0.0f;
    for (std::int64_t r = bs * b; r < end; ++r) acc = fadd(acc, a.f(G + i * n + r));
    a.set_f(S + e, acc);
  }
}

void task_carries(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<WeightCarriesSlots>(p);
  const std::int64_t S = s.block_totals, nb = s.blocks;
  for (std::int64_t i = lo; i < hi; ++i) {
    float acc = 0.0f;
    for (std::int64_t k = 0; k < nb; ++k) {
      // The total is saved before its slot is overwritten: 3, 5, 2 becomes 0, 3, 8.
      const float old = a.f(S + i * nb + k);
      a.set_f(S + i * nb + k, acc);
      acc = fadd(acc, old);
    }
  }
}

void task_block_scan(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<WeightBlockScanSlots>(p);
  const std::int64_t n = s.rows, G = s.gathered, C = s.running, S = s.block_totals, nb = s.blocks,
                     bs = s.block_rows;
  for (std::int64_t e = lo; e < hi; ++e) {
    const std::int64_t i = e / nb, b = e - i * nb, end = std::min(bs * b + bs, n);
    // Starting from the carry makes blocks independent of one another: carry 3 with weights 1, 2
    // writes 4, 6.
    float acc = a.ff(S + e);
    for (std::int64_t r = bs * b; r < end; ++r) {
      acc = fadd(acc, a.f(G + i * n + r));
      a.set_f(C + i * n + r, acc);
    }
  }
}

}  // namespace deruzo::x_metrics::regression
