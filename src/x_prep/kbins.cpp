/*
 * Fits the bin edges of one column per call, then maps values to bin codes and codes back to bin
 * centres, all in cells of one float arena addressed through slot records. kbins_edges does the
 * unweighted fits. For weighted ones, kbins_gw_unit lays the row weights out by position, one row
 * per column, the layout in which kbins_wq_unit and kbins_wkm_unit read them. Those two write
 * edges but no edge count; kbins_edges under strategy 11 collapses and counts a row that is
 * already filled. The code and inverse units need finished edge rows, and the code unit also reads
 * the counts.
 */
#include "x_prep/kbins.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "x_prep/common.hpp"

namespace deruzo::x_prep::kbins {

namespace {

// Times the column variance, this is the summed squared centre movement at which Lloyd stops.
constexpr float kTolScale = 9.9999997e-5f;
constexpr float kCollapse = 9.9999999e-9f;
constexpr int kMaxIter = 300;

// Floor quotient for a positive divisor; a zero divisor gives 0.
int64_t floordiv(int64_t x, int64_t y) {
  if (y == 0) return 0;
  int64_t q = x / y;
  // C++ division truncates toward zero, so a negative inexact quotient is lowered by one: -1 / 4
  // gives 0, then -1.
  if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
  return q;
}

int64_t clamp_index(int64_t o, int64_t N) { return o < 0 ? 0 : (o > N - 1 ? (N > 0 ? N - 1 : 0) : o); }

float lerp(float lo, float hi, float g) {
  lo = flush(lo);
  hi = flush(hi);
  const float D = flush(hi - lo);
  // The upper half interpolates back from hi, so g = 1 returns hi exactly instead of a rounded lo
  // + D.
  if (g >= 0.5f) return flush(hi - flush(flush(1.0f - g) * D));
  return flush(lo + flush(g * D));
}

// g = flush(float(num)) / flush(float(den)), flushed.
float frac(int64_t num, int64_t den) {
  return flush(flush(static_cast<float>(num)) / flush(static_cast<float>(den)));
}

// Edge Q of n over the N sorted values s (flushed), for the quantile definition `code`.
float quantile_edge(const float* s, int64_t N, int64_t n, int64_t Q, int64_t code) {
  // Clamping lets the cases below ask for index -1 or j + 1 past the end and get the first or last
  // value.
  const auto at = [&](int64_t o) { return flush(s[clamp_index(o, N)]); };
  switch (code) {
    case 1: {
      // When Q·N / n is whole, the edge is the mean of the two values around it: N = 4, n = 2, Q =
      // 1 gives f = 2 and averages s[1] and s[2].
      const int64_t QN = Q * N;
      const bool multiple = n == 0 || QN % n == 0;
      const int64_t f = floordiv(QN, n);
      if (!multiple) return at(f);
      const float hi = at(f), lo = at(f - 1);
      return flush(hi - flush(flush(hi - lo) * 0.5f));
    }
    case 2: {
      // The position Q·(N - 1) / n is split into a whole index and a fraction in integers: N = 5,
      // n = 3, Q = 1 gives m = 4, j = 1 and g = 1/3.
      const int64_t m = Q * (N - 1), j = floordiv(m, n);
      return lerp(at(j), at(j + 1), frac(m - j * n, n));
    }
    case 4: {
      if (n == 0) return at(-1);
      const int64_t QN = Q * N;
      // A whole quotient steps back one: N = 4, n = 2, Q = 1 takes s[1], while N = 5 takes s[2]. Q
      // = 0 asks for -1 and is clamped to s[0].
      return at(floordiv(QN, n) - (QN % n == 0 ? 1 : 0));
    }
    case 5: {
      // sigma / 2n is Q·N / n - 1.5, so an exact quotient is a tie between j and j + 1, settled on
      // the odd index. With n = 2 and Q = 1, N = 5 gives j = 1 and takes s[1]; N = 7 gives j = 2
      // and takes s[3].
      const int64_t sigma = 2 * Q * N - 3 * n, j = floordiv(sigma, 2 * n);
      const bool exact = sigma == j * 2 * n;
      return at(exact && (j % 2 != 0) ? j : j + 1);
    }
    default: {
      // m / h is the zero-based fractional position under each definition, held as integers so
      // that only the final fraction is rounded. Definition 7 with N = 4, n = 2, Q = 1 gives 6 /
      // 4, halfway between s[1] and s[2].
      int64_t m, h;
      switch (code) {
        case 6: m = Q * N - n, h = n; break;
        case 7: m = 2 * Q * N - n, h = 2 * n; break;
        case 8: m = Q * (N + 1) - n, h = n; break;
        case 9: m = Q * (3 * N + 1) - 2 * n, h = 3 * n; break;
        default: m = Q * (8 * N + 2) - 5 * n, h = 8 * n; break;
      }
      if (m < 0) return at(0);
      if (m >= h * (N - 1)) return at(N - 1);
      const int64_t j = floordiv(m, h);
      return lerp(at(j), at(j + 1), frac(m - j * h, h));
    }
  }
}

// Keeps edge k (k = 1 .. n) when it lies more than 1e-8 above the last kept edge; returns
// the number kept (1 when n + 1 < 2).
int64_t collapse(float* e, int64_t n) {
  if (n + 1 < 2) return 1;
  int64_t kept = 1;
  for (int64_t k = 1; k <= n; ++k) {
    const float v = flush(e[k]);
    // The comparison is with the last kept edge, not the previous one, so a run of tiny steps is
    // kept once it adds up. Compacting in place is sound because kept never exceeds k. A NaN
    // difference drops the edge.
    if (flush(v - flush(e[kept - 1])) > kCollapse) e[kept++] = v;
  }
  return kept;
}

// One-dimensional Lloyd over the e values v (weights w, or unweighted when w is null):
// centres (n cells) start at the midpoints of n equal-width bins; labels (e cells) start
// at -1. Writes the n + 1 edges: min, midpoints of the sorted centres, max.
void kmeans_edges(const float* v, const float* w, int64_t e, int64_t n, float mn, float mx, float var, float* cen,
                  float* lab, float* edges) {
  const float width = flush(flush(mx - mn) / flush(static_cast<float>(n)));
  const auto bound = [&](int64_t j) { return flush(mn + flush(width * flush(static_cast<float>(j)))); };
  for (int64_t j = 0; j < n; ++j) {
    // The last bin ends at mx itself, not at a rounded multiple of the width.
    const float hi = j == n - 1 ? mx : bound(j + 1);
    cen[j] = flush(flush(bound(j) + hi) * 0.5f);
  }
  std::vector<int32_t> label(static_cast<size_t>(e > 0 ? e : 0));
  // No cluster has index -1, so the first pass always registers a change and the centres are
  // updated at least once.
  for (int64_t r = 0; r < e; ++r) lab[r] = -1.0f;
  const float tol = flush(flush(var) * kTolScale);
  std::vector<float> sum(static_cast<size_t>(n > 0 ? n : 0)), wsum(sum.size());
  std::vector<int64_t> cnt(sum.size());
  for (int it = 0; it < kMaxIter; ++it) {
    bool changed = false;
    for (int64_t r = 0; r < e; ++r) {
      const float x = flush(v[r]);
      int32_t best = 0;
      if (n >= 2) {
        float bd = std::fabs(flush(x - flush(cen[0])));
        for (int64_t k = 1; k < n; ++k) {
          const float d = std::fabs(flush(x - flush(cen[k])));
          // Strict comparison gives a tie to the lower cluster index, and a NaN distance never
          // replaces the current best.
          if (d < bd) {
            bd = d;
            best = static_cast<int32_t>(k);
          }
        }
      }
      label[r] = best;
      if (best != code_of(flush(lab[r]))) {
        lab[r] = static_cast<float>(best);
        changed = true;
      }
    }
    if (!changed) break;
    std::fill(sum.begin(), sum.end(), 0.0f);
    std::fill(wsum.begin(), wsum.end(), 0.0f);
    std::fill(cnt.begin(), cnt.end(), 0);
    for (int64_t r = 0; r < e; ++r) {
      const int64_t k = label[r];
      // With n = 0 the label is still 0, and this check keeps it from indexing the empty sums.
      if (k < 0 || k >= n) continue;
      if (w) {
        const float wr = flush(w[r]);
        sum[k] = flush(flush(sum[k]) + flush(wr * flush(v[r])));
        wsum[k] = flush(flush(wsum[k]) + wr);
      } else {
        sum[k] = flush(flush(sum[k]) + flush(v[r]));
        ++cnt[k];
      }
    }
    float shift = 0.0f;
    for (int64_t k = 0; k < n; ++k) {
      float next;
      if (w) {
        // A cluster without positive weight keeps its centre and adds nothing to the shift; the
        // unweighted branch does the same for an empty one.
        if (!(wsum[k] > 0.0f)) continue;
        next = flush(flush(sum[k]) / flush(wsum[k]));
      } else {
        if (cnt[k] == 0) continue;
        next = flush(flush(sum[k]) / static_cast<float>(cnt[k]));
      }
      const float d = flush(next - cen[k]);
      shift = flush(shift + flush(d * d));
      cen[k] = next;
    }
    if (tol >= shift) break;
  }
  if (n < 2) {
    edges[0] = mn;
    // One bin gets the edges min and max. For n = 0 both writes hit cell 0, which ends up holding
    // the max.
    edges[n > 0 ? n : 0] = mx;
    return;
  }
  // Insertion sort of the centres in place. The labels are not renumbered, so they refer to the
  // order before this sort.
  for (int64_t k = 1; k < n; ++k) {
    const float x = cen[k];
    int64_t m = k;
    for (; m > 0 && cen[m - 1] > x; --m) cen[m] = cen[m - 1];
    cen[m] = x;
  }
  edges[0] = mn;
  for (int64_t k = 0; k + 1 < n; ++k) edges[k + 1] = flush(flush(cen[k] + cen[k + 1]) * 0.5f);
  edges[n] = mx;
}

}  // namespace

void kbins_edges(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<KbinsEdgesSlots>(p);
  const int64_t N = s.rows, d = s.cols, stride = int64_t{s.max_bins} + 1;
  const int64_t n = fcode(a[int64_t{s.bins} + i]);
  const int64_t stats = s.stats;
  const float mx = flush(a[stats + 4 * d + i]), mn = flush(a[stats + 3 * d + i]);
  float* e = a + int64_t{s.edges_out} + i * stride;
  float* count = a + int64_t{s.counts_out} + i;
  // A constant column gets one unbounded bin whatever the strategy. With a count of 2 there is no
  // interior edge, so its values all get code 0, and the inverse of that code is NaN because the
  // two infinities cancel.
  if (mn == mx) {
    e[0] = -std::numeric_limits<float>::infinity();
    e[1] = std::numeric_limits<float>::infinity();
    *count = 2.0f;
    return;
  }
  const int64_t code = s.strategy;
  const float* v = a + int64_t{s.sorted} + i * N;
  // Uniform edges return here, without the collapse that the other strategies go through.
  if (code == 0) {
    const float width = flush(flush(mx - mn) / flush(static_cast<float>(n)));
    for (int64_t j = 0; j < n; ++j) e[j] = flush(mn + flush(width * flush(static_cast<float>(j))));
    e[n] = mx;
    *count = static_cast<float>(n + 1);
    return;
  }
  if (code == 3 || code < 0) {
    kmeans_edges(v, nullptr, N, n, mn, mx, flush(a[stats + 2 * d + i]), a + int64_t{s.centres} + i * s.max_bins,
                 a + int64_t{s.labels} + i * N, e);
  } else if (code != 11) {
    // Strategy 11 skips this branch, leaving the row in e as it was for the collapse below. Codes
    // above 11 are fitted as definition 10.
    const int64_t def = code > 11 ? 10 : code;
    for (int64_t Q = 0; Q <= n; ++Q) e[Q] = quantile_edge(v, N, n, Q, def);
  }
  *count = static_cast<float>(collapse(e, n));
}

void kbins_codes_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<KbinsCodesSlots>(p);
  const int64_t c = split(i, s.cols).second;
  const int64_t count = fcode(a[int64_t{s.counts} + c]);
  const float x = flush(a[int64_t{s.x} + i]);
  int64_t code = 0;
  const float* e = a + int64_t{s.edges} + c * s.edge_stride;
  // The first and last edges are not compared, so out-of-range values land in the end bins: edges
  // 0, 1, 2, 3 give code 2 for both x = 3 and x = 10.
  for (int64_t k = 1; k + 1 < count; ++k) code += x >= flush(e[k]) ? 1 : 0;
  a[int64_t{s.codes_out} + i] = static_cast<float>(code);
}

void kbins_inverse_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<KbinsInverseSlots>(p);
  const int64_t code = fcode(a[int64_t{s.codes} + i]);
  float out = std::bit_cast<float>(0x7FC00000u);
  if (code >= 0) {
    const int64_t c = split(i, s.cols).second;
    const float* e = a + int64_t{s.edges} + c * s.edge_stride + code;
    const float v = flush(flush(flush(e[0]) + flush(e[1])) * 0.5f);
    // A NaN centre is not copied; the output keeps the one fixed NaN bit pattern.
    if (!std::isnan(v)) out = v;
  }
  a[int64_t{s.out} + i] = out;
}

void kbins_gw_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<KbinsGwSlots>(p);
  const int64_t N = s.rows, d = s.cols;
  float* row = a + int64_t{s.weights_out} + i * N;
  for (int64_t k = 0; k < N; ++k) {
    const int64_t pos = fcode(a[int64_t{s.positions} + i + k * d]);
    if (pos < 0 || pos >= N) continue;
    // Weights add to what the cell already holds, so the row must be zeroed beforehand; rows
    // sharing a position are summed.
    row[pos] = flush(flush(row[pos]) + flush(a[int64_t{s.weights} + k]));
  }
}

void kbins_wq_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<KbinsWqSlots>(p);
  const int64_t N = s.rows, d = s.cols, stride = int64_t{s.max_bins} + 1;
  const int64_t e = fcode(a[int64_t{s.lens} + i]), n = fcode(a[int64_t{s.bins} + i]);
  const float* v = a + int64_t{s.sorted} + i * N;
  const float* w = a + int64_t{s.sorted} + (d + i) * N;
  // A NaN value counts as weight 0, in the total as well as in the running sum.
  const auto ew = [&](int64_t r) { return std::isnan(v[r]) ? 0.0f : flush(w[r]); };
  float total = 0.0f;
  for (int64_t r = 0; r < e; ++r) total = flush(total + ew(r));
  const float* levels = a + int64_t{s.levels} + i * stride;
  float* out = a + int64_t{s.edges_out} + i * stride;
  for (int64_t r = 0; r <= n; ++r) {
    const float q = flush(flush(levels[r]) / 100.0f);
    const float t = flush(total * q);
    float cum = 0.0f;
    int64_t pos = e - 1;
    bool found = false;
    for (int64_t k = 0; k < e; ++k) {
      cum = flush(cum + ew(k));
      // Takes the first position whose running weight reaches the target. A zero target needs
      // positive weight, or a leading zero-weight value would match. Weights 1, 1, 2 at level 50
      // give t = 2 and pos = 1.
      if ((t <= cum && t > 0.0f) || (t == 0.0f && cum > 0.0f)) {
        pos = k;
        found = true;
        break;
      }
    }
    if (!found) cum = total;
    float x = flush(v[clamp_index(pos, e)]);
    // The running weight meets the target almost exactly, so the edge is averaged with the next
    // value that carries weight. In the example above that is the mean of v[1] and v[2]; if no
    // such value follows, v[pos] is averaged with itself.
    if (s.average != 0 && !(flush(cum - t) > 1.1920929e-7f)) {
      float next = v[clamp_index(pos, e)];
      for (int64_t k = pos + 1; k < e; ++k)
        if (!std::isnan(v[k]) && flush(w[k]) > 0.0f) {
          next = v[k];
          break;
        }
      x = flush(flush(flush(next) + x) * 0.5f);
    }
    out[r] = x;
  }
}

void kbins_wkm_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<KbinsWkmSlots>(p);
  const int64_t N = s.rows, d = s.cols, stride = int64_t{s.max_bins} + 1;
  const int64_t e = fcode(a[int64_t{s.lens} + i]), n = fcode(a[int64_t{s.bins} + i]);
  const int64_t mm = s.extremes;
  const float mx = flush(a[mm + 4 * d + i]), mn = flush(a[mm + 3 * d + i]);
  // The edge row stays untouched here; kbins_edges writes the infinite pair for such a column
  // before it looks at the strategy.
  if (mn == mx) return;
  kmeans_edges(a + int64_t{s.sorted} + i * N, a + int64_t{s.sorted} + (d + i) * N, e, n, mn, mx,
               flush(a[int64_t{s.variances} + 2 * d + i]), a + int64_t{s.centres} + i * s.max_bins,
               a + int64_t{s.labels} + i * N, a + int64_t{s.edges_out} + i * stride);
}

}  // namespace deruzo::x_prep::kbins
