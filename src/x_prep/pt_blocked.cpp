/*
 * Evaluates trial lambdas column by column, one work item per call, through partials kept in the
 * shared arena. Sums and counts per block are folded into means, the means feed squared deviations
 * per block, and those are folded into either an NLL per trial or a search step. Each pass reads
 * what the one before wrote, so a pass must finish for all blocks of a column before the next
 * starts. The search state carries the settled flag, the log-term sum and the valid count between
 * evaluations.
 */
#include "x_prep/pt_blocked.hpp"

#include "checks/numerics.hpp"
#include "x_prep/common.hpp"
#include "x_prep/power_search.hpp"
#include "x_prep/transform_power.hpp"

namespace deruzo::x_prep::pt_blocked {

namespace {

using power_search::State;

struct Cell {
  int64_t b, j, k;
};

// Undoes i = (b·d + j)·K + k. With d = 3 and K = 2, item 11 splits into q = 5, k = 1, then b = 1,
// j = 2.
inline Cell cell_of(int64_t i, int64_t d, int64_t K) {
  const auto [q, k] = split(i, K);
  const auto [b, j] = split(q, d);
  return {b, j, k};
}

// Element r of the mapped values of (column j, trial k).
inline const float* mapped(const float* a, int64_t Y, int64_t N, int64_t K, int64_t j, int64_t k, bool trial_inner,
                           int64_t* step) {
  *step = trial_inner ? K : 1;
  // With N = 10, K = 2, j = 1, k = 1 the values start at Y + 21 in steps of 2 when trials are
  // inner, else at Y + 30 in steps of 1.
  return a + Y + (trial_inner ? j * K * N + k : (j * K + k) * N);
}

// Unsigned, so that adding counts wraps instead of overflowing a signed int.
inline std::uint32_t as_u32(const float* a, int64_t k) { return static_cast<std::uint32_t>(geti(a, k)); }

}  // namespace

void ptb_part1_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtbPart1Slots>(p);
  const int64_t N = rec.rows, d = rec.cols, K = rec.per_column;
  const Cell c = cell_of(i, d, K);
  const State s(a, rec.state, c.j);
  if (s.settled()) return;
  const bool first = rec.first != 0;
  int64_t step;
  const float* Y = mapped(a, rec.mapped, N, K, c.j, c.k, rec.trial_inner != 0, &step);
  const auto [r0, r1] = block_of(c.b, N, kBlock);
  float sum = 0.0f, L = 0.0f;
  int32_t count = 0;
  // The state has no valid count to rely on yet, so missing rows are recognised by NaN in x
  // itself, not in the mapped values.
  if (first) {
    const float* x = a + int64_t{rec.x} + c.j;
    for (int64_t r = r0; r < r1; ++r) {
      const float xf = flush(x[r * d]);
      if (xf != xf) continue;
      ++count;
      sum = flush(flush(sum) + flush(Y[r * step]));
      // The log term depends on x but not on the trial, so only trial 0 computes it and the
      // block's slot has a single writer.
      if (c.k == 0) {
        const bool yj = rec.method != transform::kBoxCox;
        const float t = yj ? flush(checks::numerics::portable_log1pf(xf >= 0.0f ? xf : flush(0.0f - xf)))
                           : flush(checks::numerics::portable_logf(xf));
        // Yeo-Johnson takes sign(x)·log1p(|x|): x = 3 adds log1p(3), x = -3 subtracts it.
        L = (yj && xf < 0.0f) ? flush(flush(L) - t) : flush(flush(L) + t);
      }
    }
    if (c.k == 0) a[int64_t{rec.logs} + c.b * d + c.j] = L;
  } else {
    // In a column without missing rows the NaN test is dropped, so a NaN produced by the mapping
    // reaches the sum.
    const bool all = static_cast<int32_t>(N) == s.valid_count();
    for (int64_t r = r0; r < r1; ++r) {
      const float y = flush(Y[r * step]);
      if (!all && y != y) continue;
      ++count;
      sum = flush(flush(sum) + y);
    }
  }
  a[int64_t{rec.sums} + i] = sum;
  seti(a, int64_t{rec.counts} + i, count);
}

void ptb_mean_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtbMeanSlots>(p);
  const int64_t nb = rec.blocks, d = rec.cols, K = rec.per_column;
  const auto [j, k] = split(i, K);
  State s(a, rec.state, j);
  if (s.settled()) return;
  float S = 0.0f;
  std::uint32_t n = 0;
  // Partials of one (column, trial) lie d·K apart: with d = 3, K = 2, item 5 reads slots 5, 11,
  // 17. Adding in block order keeps the rounding independent of the order in which items ran.
  for (int64_t b = 0; b < nb; ++b) {
    S = flush(flush(S) + flush(a[int64_t{rec.sums} + b * d * K + i]));
    n += as_u32(a, int64_t{rec.counts} + b * d * K + i);
  }
  const int32_t count = static_cast<int32_t>(n);
  a[int64_t{rec.means} + i] = count > 0 ? flush(flush(S) / flush(static_cast<float>(count))) : 0.0f;
  seti(a, int64_t{rec.counts_out} + i, count);
  // The K items of a column share one state, so only trial 0 writes it.
  if (rec.cache != 0 && k == 0) {
    float A = 0.0f;
    for (int64_t b = 0; b < nb; ++b) A = flush(flush(A) + flush(a[int64_t{rec.logs} + b * d + j]));
    s.set_log_term_sum(A);
    s.set_valid_count(nb < 1 ? 0 : count);
  }
}

void ptb_part2_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtbPart2Slots>(p);
  const int64_t N = rec.rows, d = rec.cols, K = rec.per_column;
  const Cell c = cell_of(i, d, K);
  const State s(a, rec.state, c.j);
  if (s.settled()) return;
  const int64_t v = c.j * K + c.k;
  const float m = flush(a[int64_t{rec.means} + v]);
  const int32_t cnt = geti(a, int64_t{rec.counts} + v);
  int64_t step;
  const float* Y = mapped(a, rec.mapped, N, K, c.j, c.k, rec.trial_inner != 0, &step);
  const auto [r0, r1] = block_of(c.b, N, kBlock);
  float ss = 0.0f;
  // A count of zero still stores a partial of 0, so the later fold reads a defined value.
  if (cnt > 0) {
    const bool all = N > 0 && int64_t{cnt} == N;
    for (int64_t r = r0; r < r1; ++r) {
      const float y = flush(Y[r * step]);
      if (!all && y != y) continue;
      const float dv = flush(y - m);
      ss = flush(flush(ss) + flush(dv * dv));
    }
  }
  a[int64_t{rec.squares} + i] = ss;
}

void ptb_fin_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtbFinSlots>(p);
  const int64_t nb = rec.blocks, d = rec.cols, K = rec.per_column;
  const auto [j, k] = split(i, K);
  (void)k;
  const State s(a, rec.state, j);
  if (s.settled()) return;
  // Item numbering matches the mean pass, so count, trial lambda and NLL share the index i.
  const int32_t n = geti(a, int64_t{rec.counts} + i);
  float SS = 0.0f;
  for (int64_t b = 0; b < nb; ++b) SS = flush(flush(SS) + flush(a[int64_t{rec.squares} + b * d * K + i]));
  a[int64_t{rec.nll} + i] = transform::pt_nll(n, s.log_term_sum(), SS, a[int64_t{rec.trial} + i]);
}

void ptb_step_unit(int64_t c, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtbStepSlots>(p);
  const State s(a, rec.state, c);
  if (s.settled()) return;
  float v = 0.0f;
  // With one trial per column, block k's partial for column c sits at c + k·d in the squares
  // pass's numbering, which is the layout the stride walks.
  for (int64_t k = 0; k < rec.blocks; ++k) v = flush(flush(v) + flush(a[int64_t{rec.partials} + c + k * rec.stride]));
  const int64_t n = geti(a, int64_t{rec.counts} + c);
  transform::pt_finish(c, a, {rec.evaluation, rec.state, rec.trial, rec.lambdas_out}, n, s.log_term_sum(), v);
}

}  // namespace deruzo::x_prep::pt_blocked
