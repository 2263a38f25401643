/*
 * Builds float64 ROC, precision-recall and DET arrays from cumulative float32 counts, and measures
 * the area under such curves. Each curve function first settles which point indices survive, then
 * divides the surviving counts by the totals held at the last point; precision-recall and DET
 * share one selection rule, while ROC has its own. The area routine turns neighbouring points into
 * trapezoid terms and hands them to the guarded exact sum. Nothing is kept between calls, and the
 * curve functions write only to arrays the caller provides.
 */
#include "x_metrics/epilogue.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "common/refusal.hpp"

namespace deruzo::x_metrics::epilogue {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double at(const float* arena, std::int64_t off, std::int64_t i) { return static_cast<double>(arena[off + i]); }

// The arena is typed as float but some words hold int32 bits; memcpy reads those bits without a
// numeric conversion or an aliasing violation.
std::int32_t word(const float* arena, std::int64_t off) {
  std::int32_t w;
  std::memcpy(&w, arena + off, sizeof w);
  return w;
}

std::vector<std::int64_t> all_indices(std::int64_t n) {
  std::vector<std::int64_t> keep(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) keep[static_cast<std::size_t>(i)] = i;
  return keep;
}

}  // namespace

StrictSum fsum_strict(std::span<const double> values) {
  for (const double v : values) {
    // v - v is 0 for a finite v and NaN for an infinity or a NaN, so one negated comparison
    // catches both.
    if (!(v - v == 0.0)) return {0.0, "x_metrics epilogue: a non-finite fsum term goes the Python way"};
  }
  if (!values.empty()) {
    double a = 0.0;
    for (const double v : values) a = a + std::fabs(v);
    // The total of magnitudes bounds every partial sum, whatever the signs. Two terms of 2^1022
    // reach 2^1023 and are declined, even if they would cancel.
    if (!(a < 0x1p1023)) return {0.0, "x_metrics epilogue: a possible fsum overflow goes the Python way"};
  }
  const double s = fsum(values);
  if (!std::isfinite(s)) return {0.0, "x_metrics epilogue: a non-finite sum goes the Python way"};
  return {s, nullptr};
}

std::vector<std::int64_t> _pr_keep(const float* arena, std::int64_t off_tps, std::int64_t n, bool drop) {
  if (!(n >= 3 && drop)) return all_indices(n);
  std::vector<std::int64_t> keep{0};
  // Neighbours are taken from the full list, not from the points kept so far: counts 1, 2, 2, 2, 3
  // keep indices 0, 1, 3, 4, so both ends of a flat run survive.
  for (std::int64_t i = 1; i <= n - 2; ++i) {
    const double t = at(arena, off_tps, i);
    if (!(at(arena, off_tps, i - 1) == t && at(arena, off_tps, i + 1) == t)) keep.push_back(i);
  }
  keep.push_back(n - 1);
  return keep;
}

std::int64_t roc_arrays(const float* arena, std::int64_t off_fps, std::int64_t off_tps, std::int64_t off_thr,
                        std::int64_t keep_sel, std::int64_t n, bool drop, double* fpr, double* tpr, double* thr) {
  if (n < 1) throw Refusal("x_metrics epilogue: an empty curve");
  std::vector<std::int64_t> keep;
  // With two points or fewer, or with drop off, the flag words are not read even when keep_sel
  // names an offset.
  if (keep_sel == -2 || n <= 2 || !drop) {
    keep = all_indices(n);
  } else if (keep_sel < 0) {
    keep.push_back(0);
    for (std::int64_t i = 0; i <= n - 3; ++i) {
      const double f0 = at(arena, off_fps, i), f1 = at(arena, off_fps, i + 1), f2 = at(arena, off_fps, i + 2);
      const double t0 = at(arena, off_tps, i), t1 = at(arena, off_tps, i + 1), t2 = at(arena, off_tps, i + 2);
      // A middle point goes only if both counts advance by equal steps on either side. For fps 0,
      // 1, 2 and tps 0, 2, 4 the steps are 1, 1 and 2, 2, so index 1 is dropped.
      if (!(f2 - f1 == f1 - f0) || !(t2 - t1 == t1 - t0)) keep.push_back(i + 1);
    }
    keep.push_back(n - 1);
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      if (word(arena, keep_sel + i) != 0) keep.push_back(i);
    }
  }
  const double F = at(arena, off_fps, n - 1), T = at(arena, off_tps, n - 1);
  // Slot 0 is an added origin with an infinite threshold, which shifts kept points by one slot. A
  // class with a zero total makes its whole rate array NaN.
  fpr[0] = F > 0.0 ? 0.0 : kNaN;
  tpr[0] = T > 0.0 ? 0.0 : kNaN;
  thr[0] = kInf;
  for (std::size_t j = 0; j < keep.size(); ++j) {
    const std::int64_t k = keep[j];
    fpr[j + 1] = F > 0.0 ? at(arena, off_fps, k) / F : kNaN;
    tpr[j + 1] = T > 0.0 ? at(arena, off_tps, k) / T : kNaN;
    thr[j + 1] = at(arena, off_thr, k);
  }
  return static_cast<std::int64_t>(keep.size()) + 1;
}

std::int64_t pr_arrays(const float* arena, std::int64_t off_fps, std::int64_t off_tps, std::int64_t off_thr,
                       std::int64_t n, bool drop, double* precision, double* recall, double* thr) {
  if (n < 1) throw Refusal("x_metrics epilogue: an empty curve");
  const std::vector<std::int64_t> keep = _pr_keep(arena, off_tps, n, drop);
  const std::int64_t m = static_cast<std::int64_t>(keep.size());
  const double P = at(arena, off_tps, n - 1);
  for (std::int64_t j = 0; j < m; ++j) {
    // Output runs backwards, from the last kept point to the first, so recall falls towards the
    // closing (1, 0) pair at index m, which has no threshold.
    const std::int64_t k = keep[static_cast<std::size_t>(j)], r = m - 1 - j;
    const double tp = at(arena, off_tps, k), fp = at(arena, off_fps, k);
    const double s = tp + fp;
    precision[r] = s != 0.0 ? tp / s : 0.0;
    recall[r] = P != 0.0 ? tp / P : 1.0;
    thr[r] = at(arena, off_thr, k);
  }
  precision[m] = 1.0;
  recall[m] = 0.0;
  return m;
}

std::int64_t det_arrays(const float* arena, std::int64_t off_fps, std::int64_t off_tps, std::int64_t off_thr,
                        std::int64_t n, bool drop, double* fpr, double* fnr, double* thr) {
  if (n < 1) throw Refusal("x_metrics epilogue: an empty curve goes the Python way");
  const std::vector<std::int64_t> keep = _pr_keep(arena, off_tps, n, drop);
  const std::int64_t m = static_cast<std::int64_t>(keep.size());
  // Slot 0 is a zero origin, so slot q matches keep[q - 1].
  std::vector<double> Fl(static_cast<std::size_t>(m) + 1, 0.0), Tl(static_cast<std::size_t>(m) + 1, 0.0);
  for (std::int64_t j = 0; j < m; ++j) {
    Fl[static_cast<std::size_t>(j) + 1] = at(arena, off_fps, keep[static_cast<std::size_t>(j)]);
    Tl[static_cast<std::size_t>(j) + 1] = at(arena, off_tps, keep[static_cast<std::size_t>(j)]);
  }
  const double P = Tl[static_cast<std::size_t>(m)], N = Fl[static_cast<std::size_t>(m)];
  if (P == 0.0 || N == 0.0) throw Refusal("x_metrics epilogue: an empty class goes the Python way");
  // Both searches need non-decreasing counts. With Fl = 0, 0, 1, 2 and Tl = 0, 1, 3, 3, this one
  // stops at 2, giving first = 1; the next also stops at 2, giving end = 3. Slots 1 and 2 are then
  // written in reverse: fpr = 1/2, 0 and fnr = 0, 2/3.
  std::int64_t lo = 0, hi = m + 1;
  while (lo < hi) {
    const std::int64_t mid = (lo + hi) / 2;
    if (Fl[static_cast<std::size_t>(mid)] > Fl[0]) hi = mid; else lo = mid + 1;
  }
  const std::int64_t first = lo - 1 < 0 ? 0 : lo - 1;
  lo = 0;
  hi = m + 1;
  while (lo < hi) {
    const std::int64_t mid = (lo + hi) / 2;
    if (P > Tl[static_cast<std::size_t>(mid)]) lo = mid + 1; else hi = mid;
  }
  const std::int64_t end = lo + 1 < m + 1 ? lo + 1 : m + 1;
  const std::int64_t count = end > first ? end - first : 0;
  for (std::int64_t q = first; q < end; ++q) {
    const std::int64_t r = end - 1 - q;
    fpr[r] = Fl[static_cast<std::size_t>(q)] / N;
    fnr[r] = (P - Tl[static_cast<std::size_t>(q)]) / P;
    thr[r] = q == 0 ? kInf : at(arena, off_thr, keep[static_cast<std::size_t>(q) - 1]);
  }
  return count;
}

double auc_xy(const double* x, const double* y, std::int64_t n) {
  if (n < 2) throw Refusal("x_metrics epilogue: fewer than 2 points go the Python way");
  bool down = false, up = false;
  for (std::int64_t i = 1; i < n; ++i) {
    const double d = x[i] - x[i - 1];
    // A constant x sets neither flag and counts as rising; a NaN step counts as rising too.
    if (d < 0.0) down = true;
    else if (!(d <= 0.0)) up = true;  // positive or NaN
  }
  if (down && up) throw Refusal("x_metrics epilogue: a non-monotonic x goes the Python way");
  const double direction = down ? -1.0 : 1.0;
  std::vector<double> terms(static_cast<std::size_t>(n - 1));
  for (std::int64_t i = 0; i + 1 < n; ++i) terms[static_cast<std::size_t>(i)] = ((x[i + 1] - x[i]) * (y[i + 1] + y[i])) * 0.5;
  const StrictSum strict = fsum_strict(terms);
  double s = strict.value;
  // The plain sum lets infinities and NaN flow into the result instead of raising a refusal.
  if (strict.refusal != nullptr) {
    s = 0.0;
    for (const double t : terms) s = s + t;
  }
  return s * direction;
}

}  // namespace deruzo::x_metrics::epilogue
