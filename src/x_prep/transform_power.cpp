/*
 * Maps columns through a power transform and back, and searches each column's lambda by shrinking
 * a bracket around the lowest NLL. The search begins with pt_init_unit; the single-step form then
 * repeats map and fold, with pt_finish choosing the next trial lambda. The batched form lays out
 * trial points for several steps ahead, maps and folds them all, and pt_sres_unit then walks the
 * path that the NLLs select. Both forms share the per-column State and the trial cell in the
 * arena, so the ops of one round must run in that order. Settled columns are passed over by the
 * folds and the replay, which leaves their final lambda as pt_init_unit wrote it.
 */
#include "x_prep/transform_power.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "x_prep/common.hpp"
#include "x_prep/power_search.hpp"

namespace deruzo::x_prep::transform {

namespace {

using checks::numerics::portable_expf;
using checks::numerics::portable_log1pf;
using checks::numerics::portable_logf;
using power_search::Bracket;
using power_search::State;

const float kQuietNaN = std::bit_cast<float>(0x7FC00000u);
constexpr float kTiny = 2.220446049250313e-16f;  // 2^-52

inline float neg(float v) { return flush(0.0f - v); }

// The log term of a flushed value: ln x (Box-Cox) or ln(1 + |x|) (Yeo-Johnson).
inline float log_term(float xf, std::int32_t method) {
  if (method == kBoxCox) return flush(portable_logf(xf));
  return flush(portable_log1pf(xf >= 0.0f ? xf : neg(xf)));
}

// The signed log term that the likelihood's Jacobian sums: minus for negative Yeo-Johnson.
inline float add_log_term(float A, float xf, std::int32_t method) {
  const float t = log_term(xf, method);
  return method != kBoxCox && xf < 0.0f ? flush(flush(A) - t) : flush(flush(A) + t);
}

// Row-order sums of one mapped column (values Y[r·ys]) for the NLL of one trial: count and
// sum, then the squared deviations, over every row (all) or the rows whose value is not NaN.
struct Moments {
  int64_t count = 0;
  float sum = 0.0f, A = 0.0f;
};

// First evaluation: the rows whose raw value x[r·stride] is not NaN, with the log-term sum.
Moments first_pass(const float* x, int64_t stride, const float* Y, int64_t ys, int64_t rows, std::int32_t method) {
  Moments m;
  for (int64_t r = 0; r < rows; ++r) {
    const float xf = flush(x[r * stride]);
    // The test is on the raw value, so a NaN produced by the map itself still enters the sum.
    if (xf != xf) continue;
    ++m.count;
    m.sum = flush(flush(m.sum) + flush(Y[r * ys]));
    m.A = add_log_term(m.A, xf, method);
  }
  return m;
}

Moments later_pass(const float* Y, int64_t ys, int64_t rows, bool all, float A) {
  Moments m;
  m.A = A;
  for (int64_t r = 0; r < rows; ++r) {
    const float y = flush(Y[r * ys]);
    // With all set, a NaN made by the map is added and carries into the NLL. Otherwise NaN marks a
    // row to leave out.
    if (!all && y != y) continue;
    ++m.count;
    m.sum = flush(flush(m.sum) + y);
  }
  return m;
}

float squared_deviations(const float* Y, int64_t ys, int64_t rows, bool all, const Moments& m) {
  // Needs m.count >= 1; both callers deal with an empty column first.
  const float mean = flush(flush(m.sum) / flush(static_cast<float>(m.count)));
  float ss = 0.0f;
  for (int64_t r = 0; r < rows; ++r) {
    const float y = flush(Y[r * ys]);
    if (!all && y != y) continue;
    const float d = flush(y - mean);
    ss = flush(flush(ss) + flush(d * d));
  }
  return ss;
}

}  // namespace

// Works from the log because x^λ = exp(λ·ln x). Box-Cox with x = 4 and λ = 0.5 has L = 1.386, t =
// 0.693 and e = 1, giving 2. At a zero exponent the quotient would be 0/0, so its limit, L or -L,
// is returned.
float power_from_log(float L, float lambda, bool negative) {
  const float lf = flush(lambda);
  const float m = flush(2.0f - lf);
  if (negative) {
    if (m == 0.0f) return neg(L);
    const float t = flush(m * L);
    const float e = flush(flush(portable_expf(t)) + -1.0f);
    return neg(flush(e / m));
  }
  if (lf == 0.0f) return L;
  const float t = flush(lf * L);
  const float e = flush(flush(portable_expf(t)) + -1.0f);
  return flush(e / lf);
}

float power(float x, float lambda, std::int32_t method) {
  const float xf = flush(x);
  return power_from_log(log_term(xf, method), lambda, method != kBoxCox && xf < 0.0f);
}

float _inv_pow_m1(float a, float b) {
  const float af = flush(a), bf = flush(b);
  const float u = flush(af * bf);
  const float L = flush(portable_log1pf(u));
  const float q = flush(L / bf);
  const float r = flush(portable_expf(q));
  return flush(r + -1.0f);
}

float pt_nll(int64_t n, float A, float ss, float lambda) {
  if (n < 1) return 0.0f;
  const float lf = flush(lambda);
  const float w = flush(lf + -1.0f);
  const float J = flush(flush(A) * w);
  const float nf = static_cast<float>(n);
  const float h = flush(nf * 0.5f);
  const float v = flush(flush(ss) / nf);
  const float lv = flush(portable_logf(v));
  const float nll = flush(flush(h * lv) - J);
  // The second test keeps a NaN that came in through A or lambda from being turned into +inf.
  if (v == 0.0f && nll == nll) return INFINITY;
  return nll;
}

void pt_apply_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtApplySlots>(p);
  const float x = a[int64_t{rec.x} + i];
  const int64_t out = int64_t{rec.out} + i;
  if (x != x) {
    a[out] = x;
    return;
  }
  const auto [r, j] = split(i, rec.cols);
  (void)r;
  float y = power(flush(x), flush(a[int64_t{rec.lambdas} + j]), rec.method);
  if (rec.mean >= 0)
    y = flush(flush(flush(y) - flush(a[int64_t{rec.mean} + j])) / flush(a[int64_t{rec.scale} + j]));
  a[out] = flush(y);
}

void pt_inverse_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtApplySlots>(p);
  const float y = a[int64_t{rec.x} + i];
  const int64_t out = int64_t{rec.out} + i;
  if (y != y) {
    a[out] = y;
    return;
  }
  const auto [r, j] = split(i, rec.cols);
  (void)r;
  // The forward map standardises last, so the inverse must undo that first; lambda applies to the
  // unstandardised value.
  const float z = rec.mean >= 0
                      ? flush(flush(a[int64_t{rec.mean} + j]) + flush(flush(y) * flush(a[int64_t{rec.scale} + j])))
                      : flush(y);
  const float lf = flush(a[int64_t{rec.lambdas} + j]);
  const float m = flush(2.0f - lf);
  float x;
  if (rec.method == kBoxCox) {
    // Undoes the example of the forward map: z = 2 with λ = 0.5 gives log1p(1) / 0.5 = 1.386, and
    // its exponential is 4.
    x = lf == 0.0f ? flush(portable_expf(z))
                   : flush(portable_expf(flush(flush(portable_log1pf(flush(z * lf))) / lf)));
  } else if (z >= 0.0f) {
    // Yeo-Johnson keeps the sign of x, so the sign of z tells which forward branch made it. Near λ
    // = 0 the exponential limit replaces a division by almost nothing.
    x = std::fabs(lf) < kTiny ? flush(flush(portable_expf(z)) + -1.0f) : _inv_pow_m1(z, lf);
  } else {
    x = (std::fabs(m) <= kTiny || m != m) ? flush(1.0f - flush(portable_expf(neg(z))))
                                          : neg(flush(_inv_pow_m1(neg(z), m)));
  }
  // Every NaN computed here leaves with the same bit pattern, while a NaN input was copied with
  // its own bits above.
  a[out] = x != x ? kQuietNaN : flush(x);
}

void pt_init_unit(int64_t j, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtInitSlots>(p);
  bool flagged = false;
  if (rec.mode == 0) {
    // Zero exponent bits mean zero or subnormal. Reading the bits keeps the answer independent of
    // how float comparisons treat subnormals.
    const std::uint32_t b = std::bit_cast<std::uint32_t>(a[int64_t{rec.stats} + 2 * int64_t{rec.cols} + j]);
    flagged = (b & 0x7F800000u) == 0;
  }
  State s(a, rec.state, j);
  s.init(flagged);
  // Written for flagged columns too, because pt_map_unit reads the trial lambda without looking at
  // the state.
  a[int64_t{rec.trial} + j] = power_search::kInnerC;
  if (flagged) a[int64_t{rec.lambdas_out} + j] = 1.0f;
}

void pt_log_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtLogSlots>(p);
  const auto [r, j] = split(i, rec.cols);
  const float xf = flush(a[int64_t{rec.x} + i]);
  a[int64_t{rec.logs} + j * rec.rows + r] = xf != xf ? kQuietNaN : log_term(xf, rec.method);
}

void pt_map_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtMapSlots>(p);
  const auto [r, j] = split(i, rec.cols);
  const float xf = flush(a[int64_t{rec.x} + i]);
  const int64_t cell = j * rec.rows + r;
  float* out = a + int64_t{rec.mapped} + cell;
  if (xf != xf) {
    *out = kQuietNaN;
    return;
  }
  const float lambda = a[int64_t{rec.trial} + j];
  // The slot holds the offset plus 1, so a table at arena offset 0 differs from no table. The sign
  // still comes from x, as the log term holds only |x| for Yeo-Johnson.
  if (rec.logs <= 0)
    *out = power(xf, lambda, rec.method);
  else
    *out = power_from_log(flush(a[int64_t{rec.logs} - 1 + cell]), lambda, rec.method != kBoxCox && xf < 0.0f);
}

void pt_fold_unit(int64_t j, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtFoldSlots>(p);
  State s(a, rec.state, j);
  if (s.settled()) return;
  const int64_t rows = rec.rows;
  const float* Y = a + int64_t{rec.mapped} + j * rows;
  Moments m;
  bool all;
  // The log-term sum and the count of valid rows do not depend on lambda, so evaluation 0 stores
  // them and later evaluations read them back.
  if (rec.evaluation == 0) {
    m = first_pass(a + int64_t{rec.x} + j, rec.cols, Y, 1, rows, rec.method);
    s.set_log_term_sum(m.A);
    s.set_valid_count(static_cast<int32_t>(m.count));
    all = m.count == rows;
  } else {
    all = s.valid_count() == static_cast<int32_t>(rows);
    m = later_pass(Y, 1, rows, all, s.log_term_sum());
  }
  pt_finish(j, a, {rec.evaluation, rec.state, rec.trial, rec.lambdas_out}, m.count, m.A,
            m.count <= 0 ? 0.0f : squared_deviations(Y, 1, rows, all, m));
}

void pt_finish(int64_t j, float* a, const PtSearch& at, int64_t n, float log_term_sum, float ss) {
  State s(a, at.state, j);
  float* T = a + at.trial + j;
  const float lambda = flush(*T);
  const float nll = pt_nll(n, log_term_sum, ss, lambda);
  const int64_t e = at.evaluation;
  // One NLL cannot choose a side, so evaluation 0 only stores its value and requests the second
  // inner point.
  if (e == 0) {
    s.set_nll_c(nll);
    *T = s.inner_d();
    return;
  }
  const auto [fc, fd] = s.with_value(nll, e);
  // Evaluations 1 to 48 each step the bracket. Evaluation 49 records its values and takes the
  // midpoint without another step.
  if (e > 48) {
    s.set_nll_c(fc);
    s.set_nll_d(fd);
    a[at.lambdas_out + j] = s.bracket().mid();
    return;
  }
  *T = s.step(fc, fd);
}

void pt_spts_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtSptsSlots>(p);
  const State s(a, rec.state, i);
  float* row = a + int64_t{rec.points} + i * rec.per_column;
  // The first batch writes two cells, so per_column must be at least 2 here.
  if (rec.first_evaluation == 0) {
    row[0] = s.inner_c();
    row[1] = s.inner_d();
    return;
  }
  row[0] = a[int64_t{rec.trial} + i];
  const int64_t R = rec.per_column;
  if (R < 2) return;
  const int64_t K = R < 63 ? R : 63;
  // 63 nodes are six full levels of outcomes, 1 + 2 + 4 + 8 + 16 + 32.
  Bracket brackets[63];
  brackets[0] = s.bracket();
  // Parents precede their children, so each bracket is ready when needed. Nodes 1 and 2 follow
  // from node 0, nodes 3 and 4 from node 1; a left step adds a new c, a right step a new d.
  for (int64_t m = 1; m < K; ++m) {
    const Bracket& parent = brackets[(m - 1) / 2];
    brackets[m] = (m % 2 == 1) ? parent.left() : parent.right();
    row[m] = (m % 2 == 1) ? brackets[m].c : brackets[m].d;
  }
}

void pt_smap_unit(int64_t t, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtSmapSlots>(p);
  const int64_t n = rec.rows, K = rec.per_column;
  int64_t r, k, j;
  // Layout 0 counts t = (j·K + k)·n + r: with n = 10 and K = 3, t = 47 is row 7, point 1, column
  // 1. The other layout counts t = (r·cols + j)·K + k.
  if (rec.layout == 0) {
    const auto [q, rr] = split(t, n);
    r = rr;
    const auto [jj, kk] = split(q, K);
    j = jj;
    k = kk;
  } else {
    const auto [q, kk] = split(t, K);
    k = kk;
    const auto [rr, jj] = split(q, rec.cols);
    r = rr;
    j = jj;
  }
  // In the second layout the output groups by column while items run by row: with n = 10, cols = 2
  // and K = 3, t = 47 is row 7, column 1, point 2 and goes to 53.
  const int64_t out = rec.layout == 0 ? t : (j * n + r) * K + k;
  const float xf = flush(a[int64_t{rec.x} + r * rec.cols + j]);
  if (xf != xf) {
    a[int64_t{rec.mapped} + out] = kQuietNaN;
    return;
  }
  const float lambda = a[int64_t{rec.points} + j * K + k];
  const float L = flush(a[int64_t{rec.logs} + j * n + r]);
  a[int64_t{rec.mapped} + out] = power_from_log(L, lambda, rec.method != kBoxCox && xf < 0.0f);
}

void pt_sfold_unit(int64_t aidx, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtSfoldSlots>(p);
  const int64_t K = rec.per_column;
  const auto [j, k] = split(aidx, K);
  State s(a, rec.state, j);
  if (s.settled()) return;
  const int64_t n = rec.rows;
  const bool trial_inner = rec.trial_inner != 0;
  // Base and stride must match the layout pt_smap_unit wrote: trial_inner goes with a non-zero
  // layout, stepping K cells per row.
  const float* Y = a + int64_t{rec.mapped} + (trial_inner ? j * n * K + k : (j * K + k) * n);
  const int64_t ys = trial_inner ? K : 1;
  Moments m;
  bool all;
  if (rec.first != 0) {
    m = first_pass(a + int64_t{rec.x} + j, rec.cols, Y, ys, n, rec.method);
    // All points of a column find the same sum and count, so one item stores them. The others use
    // their own m and need not wait for it.
    if (k == 0) {
      s.set_log_term_sum(m.A);
      s.set_valid_count(static_cast<int32_t>(m.count));
    }
    all = m.count == n;
  } else {
    all = s.valid_count() == static_cast<int32_t>(n);
    m = later_pass(Y, ys, n, all, s.log_term_sum());
  }
  float* out = a + int64_t{rec.nll} + aidx;
  if (m.count < 1) {
    *out = 0.0f;
    return;
  }
  *out = pt_nll(m.count, m.A, squared_deviations(Y, ys, n, all, m), a[int64_t{rec.points} + aidx]);
}

void pt_sres_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PtSresSlots>(p);
  State s(a, rec.state, i);
  if (s.settled()) return;
  const int64_t L = rec.levels, e0 = rec.first_evaluation;
  if (L <= 0) return;  // the seven search cells stay as they are
  const float* N = a + int64_t{rec.nll} + i * rec.nll_stride;
  float* T = a + int64_t{rec.trial} + i;
  int64_t node = 0;
  for (int64_t l = 0; l < L; ++l) {
    const int64_t e = e0 + l;
    // The first batch holds inner_c and inner_d in sequence; later batches are indexed by tree
    // node.
    const float v = N[e0 == 0 ? l : node];
    if (e == 0) {
      s.set_nll_c(v);
      *T = s.inner_d();
      continue;
    }
    const auto [fc, fd] = s.with_value(v, e);
    const bool left = power_search::goes_left(fc, fd);
    *T = s.step(fc, fd);
    // Evaluation 48 makes the last step, so the midpoint must be read after it.
    if (e == 48) a[int64_t{rec.lambdas_out} + i] = s.bracket().mid();
    // Follows the heap numbering of pt_spts_unit: left then right goes from node 0 to 1 to 4. Only
    // the points on this path are used, one per level.
    node = 2 * node + (left ? 1 : 2);
  }
}

}  // namespace deruzo::x_prep::transform
