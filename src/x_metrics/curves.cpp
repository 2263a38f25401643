/*
 * Turns labelled items, ranked by descending score, into cumulative false and true positive
 * points, one per run of equal scores, for several problems at once. task_curve_points sorts and
 * accumulates a whole problem in one go. The block route starts from sorted positions and runs
 * task_planes, task_block_totals, task_block_carries, task_running and task_scatter in that order,
 * sharing planes of N words in the work area. Thinning runs task_keep, task_kept_counts,
 * task_kept_scan and task_compact. A step must finish for a problem before the next one starts on
 * it, since blocks read across their own borders.
 */
#include "x_metrics/curves.hpp"

#include <algorithm>
#include <vector>

#include "x_linear/ff.hpp"
#include "x_metrics/sort.hpp"

namespace deruzo::x_metrics::curves {
namespace {

using common::fadd;

// Flushed float32 equality: +0 equals -0, a NaN equals nothing.
bool same(float x, float y) { return x == y; }

// The point count K of problem q, or -1 when it is out of [0, n] (run flag set for K > n).
std::int64_t point_count(const Arena& a, std::int64_t at, std::int64_t n) {
  const std::int64_t K = a.i32(at);
  if (K > n) {
    a.flag();
    return -1;
  }
  // A negative stored count reads as 0 without setting the flag, so it leaves the callers' loops
  // empty just as -1 does.
  return K < 0 ? 0 : K;
}

}  // namespace

Diff exact_diff(float x_prev, float x_next) {
  // The pair holds the rounded difference and its rounding error, so comparing both parts compares
  // exact differences. From 1 to 2^25 gives {2^25, -1}, while from 0 to 2^25 gives {2^25, 0}; the
  // rounded parts alone would look equal.
  const x_linear::FF d = x_linear::two_sum(x_next, -x_prev);
  return {d.hi, d.lo};
}

void task_curve_points(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<CurvePointsSlots>(p);
  const std::int64_t sc = rec.scores, stride = rec.stride, lab = rec.labels, wt = rec.weights, n = rec.rows,
                     ord = rec.order;
  const std::int64_t fo = rec.fps, to = rec.tps, tho = rec.thresholds, ko = rec.counts;
  std::vector<std::uint64_t> list;
  for (std::int64_t q = lo; q < hi; ++q) {
    list.clear();
    for (std::int64_t i = 0; i < n; ++i) {
      // Zero-weight rows are left out of the ranking, so they create no point, and the order words
      // from rank m on are not written.
      if (wt >= 0 && a.ff(wt + i) == 0.0f) continue;
      // Descending key first, ascending index among equal keys: a total order, so any
      // correct sort gives the heap sort's list.
      list.push_back((std::uint64_t{sort::desc_key(a.f(sc + q + i * stride))} << 32) | static_cast<std::uint64_t>(i));
    }
    std::sort(list.begin(), list.end());
    const std::int64_t m = static_cast<std::int64_t>(list.size());
    std::int64_t tp = 0, fp = 0, k = 0;
    float wtp = 0.0f, wfp = 0.0f;
    for (std::int64_t r = 0; r < m; ++r) {
      const std::int64_t i = static_cast<std::int64_t>(list[r] & 0xFFFFFFFFu);
      a.set_i32(ord + q * n + r, static_cast<std::int32_t>(i));
      const bool pos = a.i32(lab + q * n + i) == 1;
      if (wt >= 0) {
        const float w = a.ff(wt + i);
        if (pos) wtp = flush(wtp + w); else wfp = flush(wfp + w);
      } else {
        if (pos) ++tp; else ++fp;
      }
      const float s = a.ff(sc + q + i * stride);
      // A point is emitted at the last item of a tie, once the whole tie is counted. Scores 0.9,
      // 0.8, 0.8, 0.3 with labels 1, 0, 1, 0 give fps 0, 1, 2 and tps 1, 2, 2. A NaN score ends
      // its own group.
      const bool end = r == m - 1 ||
                       !same(s, a.ff(sc + q + static_cast<std::int64_t>(list[r + 1] & 0xFFFFFFFFu) * stride));
      if (end) {
        a.set_f(fo + q * n + k, wt >= 0 ? wfp : flush(static_cast<float>(fp)));
        a.set_f(to + q * n + k, wt >= 0 ? wtp : flush(static_cast<float>(tp)));
        a.set_f(tho + q * n + k, s);
        ++k;
      }
    }
    a.set_i32(ko + q, static_cast<std::int32_t>(k));
  }
}

// Gathers label, weight and score into work planes 0, 1 and 2 in sorted order, so the later steps
// read memory in sequence. Item c is position c - q * n of problem q; scores are interleaved by
// problem, labels are stored per problem, and weights are shared by all problems.
void task_planes(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<PlanesSlots>(p);
  const std::int64_t n = s.rows, X = s.sorted, N = s.elements, sc = s.scores, stride = s.stride, lab = s.labels,
                     wt = s.weights, W = s.work, ord = s.order;
  // The ranked items' labels and scores are scattered reads: fetch them a few dozen ranks early.
  constexpr std::int64_t kAhead = 32;
  for (std::int64_t c = lo; c < hi; ++c) {
    // The look-ahead stays below hi, so the index read for the prefetch is one this range will use
    // anyway.
    if (c + kAhead < hi) {
      const std::int64_t qa = (c + kAhead) / n, ia = a.i32(X + 2 * N + c + kAhead);
      __builtin_prefetch(a.w + lab + qa * n + ia);
      __builtin_prefetch(a.w + sc + qa + ia * stride);
    }
    const std::int64_t q = c / n, i = a.i32(X + 2 * N + c);
    // A nonzero word here marks an excluded position. Its label becomes -1, which the later steps
    // test for, and its order word is not written.
    if (a.w[X + c] != 0) {
      a.set_i32(W + c, -1);
    } else {
      a.set_i32(W + c, a.i32(lab + q * n + i));
      a.set_i32(ord + c, static_cast<std::int32_t>(i));
    }
    // Weight and score are read for excluded positions too, so the row index stored there must be
    // valid as well.
    a.set_f(W + N + c, wt >= 0 ? a.ff(wt + i) : 1.0f);
    a.set_f(W + 2 * N + c, a.ff(sc + q + i * stride));
  }
}

namespace {

// Position c of a problem whose last position is `last` ends a group.
bool group_end(const Arena& a, std::int64_t W, std::int64_t N, std::int64_t c, std::int64_t last) {
  // The test against last comes first because position c + 1 would then belong to the next
  // problem. Otherwise c + 1 may lie in the next block, so task_planes must have filled it.
  // Excluded positions have to follow the kept ones for a tie to end just once.
  return c == last || a.i32(W + c + 1) < 0 || !same(a.ff(W + 2 * N + c), a.ff(W + 2 * N + c + 1));
}

}  // namespace

// Each block gets three words: its positive total, its negative total and the number of groups
// ending in it. The totals are float32 when weighted and int32 otherwise, and the two steps that
// follow must read them the same way.
void task_block_totals(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<CurveBlocksSlots>(p);
  const std::int64_t n = s.rows, W = s.work, N = s.elements, V = s.block_totals, u = s.blocks, B = s.block_rows;
  const bool weighted = s.weights >= 0;
  for (std::int64_t item = lo; item < hi; ++item) {
    const std::int64_t q = item / u, b = item - q * u;
    const std::int64_t c0 = q * n + b * B, c1 = q * n + std::min(b * B + B, n), last = q * n + n - 1;
    std::int32_t tp = 0, fp = 0, ends = 0;
    float wtp = 0.0f, wfp = 0.0f;
    for (std::int64_t c = c0; c < c1; ++c) {
      const std::int32_t L = a.i32(W + c);
      if (L < 0) continue;
      if (weighted) {
        const float w = a.f(W + N + c);
        if (L == 1) wtp = flush(wtp + w); else wfp = flush(wfp + w);
      } else {
        if (L == 1) ++tp; else ++fp;
      }
      if (group_end(a, W, N, c, last)) ++ends;
    }
    if (weighted) {
      a.set_f(V + 3 * item, wtp);
      a.set_f(V + 3 * item + 1, wfp);
    } else {
      a.set_i32(V + 3 * item, tp);
      a.set_i32(V + 3 * item + 1, fp);
    }
    a.set_i32(V + 3 * item + 2, ends);
  }
}

// Replaces each block's totals by the sums of the blocks before it, in place: positives 2, 1, 3
// become 0, 2, 3. Running it twice would scan the carries again, so it must run once between
// task_block_totals and task_running.
void task_block_carries(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<CurveCarriesSlots>(p);
  const std::int64_t W = s.work, N = s.elements, V = s.block_totals, u = s.blocks;
  const bool weighted = s.weights >= 0;
  for (std::int64_t q = lo; q < hi; ++q) {
    std::int32_t tp = 0, fp = 0, ends = 0;
    float wtp = 0.0f, wfp = 0.0f;
    for (std::int64_t j = 0; j < u; ++j) {
      const std::int64_t at = V + 3 * (q * u + j);
      const std::int32_t e = a.i32(at + 2);
      if (weighted) {
        const float bt = a.f(at), bf = a.f(at + 1);
        a.set_f(at, wtp);
        a.set_f(at + 1, wfp);
        wtp = fadd(wtp, bt);
        wfp = fadd(wfp, bf);
      } else {
        const std::int32_t bt = a.i32(at), bf = a.i32(at + 1);
        a.set_i32(at, tp);
        a.set_i32(at + 1, fp);
        tp += bt;
        fp += bf;
      }
      a.set_i32(at + 2, ends);
      ends += e;
    }
    // The number of groups over all blocks is the problem's point count, which task_scatter copies
    // out.
    a.set_i32(W + 6 * N + q, ends);
  }
}

// Starts each block from its carries and writes the running positives, running negatives and point
// index to planes 3, 4 and 5. Weighted sums are rounded per block before they are carried, so
// their last bits can depend on the block size.
void task_running(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<CurveBlocksSlots>(p);
  const std::int64_t n = s.rows, W = s.work, N = s.elements, V = s.block_totals, u = s.blocks, B = s.block_rows;
  const bool weighted = s.weights >= 0;
  for (std::int64_t item = lo; item < hi; ++item) {
    const std::int64_t q = item / u, b = item - q * u;
    const std::int64_t c0 = q * n + b * B, c1 = q * n + std::min(b * B + B, n), last = q * n + n - 1;
    const std::int64_t at = V + 3 * item;
    std::int64_t tp = 0, fp = 0;
    float wtp = 0.0f, wfp = 0.0f;
    if (weighted) {
      wtp = a.f(at);
      wfp = a.f(at + 1);
    } else {
      tp = a.i32(at);
      fp = a.i32(at + 1);
    }
    // The carried group count is the index of the first point this block ends, so blocks number
    // their points without overlap. Other positions get -1, which task_scatter skips.
    std::int32_t k = a.i32(at + 2);
    for (std::int64_t c = c0; c < c1; ++c) {
      const std::int32_t L = a.i32(W + c);
      if (L < 0) {
        a.set_f(W + 3 * N + c, 0.0f);
        a.set_f(W + 4 * N + c, 0.0f);
        a.set_i32(W + 5 * N + c, -1);
        continue;
      }
      if (weighted) {
        const float w = a.f(W + N + c);
        if (L == 1) wtp = flush(wtp + w); else wfp = flush(wfp + w);
        a.set_f(W + 3 * N + c, wtp);
        a.set_f(W + 4 * N + c, wfp);
      } else {
        if (L == 1) ++tp; else ++fp;
        a.set_f(W + 3 * N + c, flush(static_cast<float>(tp)));
        a.set_f(W + 4 * N + c, flush(static_cast<float>(fp)));
      }
      if (group_end(a, W, N, c, last)) {
        a.set_i32(W + 5 * N + c, k);
        ++k;
      } else {
        a.set_i32(W + 5 * N + c, -1);
      }
    }
  }
}

void task_scatter(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<ScatterSlots>(p);
  const std::int64_t n = s.rows, W = s.work, N = s.elements, fo = s.fps, to = s.tps, tho = s.thresholds, ko = s.counts;
  for (std::int64_t c = lo; c < hi; ++c) {
    const std::int64_t q = c / n;
    // The count is written once per problem, by the range that holds its first position.
    if (c == q * n) a.w[ko + q] = a.w[W + 6 * N + q];
    const std::int64_t k = a.i32(W + 5 * N + c);
    if (k < 0) continue;
    // Words are copied raw, so the bits stay as they are. Plane 4 holds the negatives and goes to
    // fps, plane 3 the positives and goes to tps.
    a.w[fo + q * n + k] = a.w[W + 4 * N + c];
    a.w[to + q * n + k] = a.w[W + 3 * N + c];
    a.w[tho + q * n + k] = a.w[W + 2 * N + c];
  }
}

void task_keep(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<KeepSlots>(p);
  const std::int64_t n = s.rows, xo = s.fps, yo = s.tps, ko = s.counts, flags = s.keep;
  for (std::int64_t c = lo; c < hi; ++c) {
    // With n at 0 the division is avoided, and K is then at most 0, so nothing is written.
    const std::int64_t q = n > 0 ? c / n : c, k = c - q * n;
    const std::int64_t K = point_count(a, ko + q, n);
    if (k >= K) continue;
    std::int32_t keep = 1;
    // An inner point is dropped only when the steps before and after it are equal in both fps and
    // tps. For fps 0, 1, 2 with flat tps the middle goes; for fps 0, 1, 3 it stays, although the
    // points lie on one line.
    if (k != 0 && k < K - 1) {
      keep = 0;
      for (const std::int64_t col : {xo, yo}) {
        const std::int64_t at = col + q * n + k;
        const float x0 = a.ff(at - 1), x1 = a.ff(at), x2 = a.ff(at + 1);
        const Diff d1 = exact_diff(x1, x2), d0 = exact_diff(x0, x1);
        // The negated equality makes a NaN difference keep the point.
        if (!(d1.s == d0.s) || !(d1.e == d0.e)) keep = 1;
      }
    }
    a.set_i32(flags + q * n + k, keep);
  }
}

void task_kept_counts(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<CompactSlots>(p);
  const std::int64_t n = s.rows, flags = s.keep, ko = s.counts, T = s.kept_offsets, u = s.blocks, B = s.block_rows;
  for (std::int64_t c = lo; c < hi; ++c) {
    const std::int64_t q = c / u, b = c - q * u;
    const std::int64_t K = point_count(a, ko + q, n);
    std::int32_t count = 0;
    // The upper bound is cut at K, so flags past the stored points are not read, and a block
    // wholly past K counts 0.
    for (std::int64_t k = b * B; k < std::min(b * B + B, K); ++k) count += a.i32(flags + q * n + k) != 0 ? 1 : 0;
    a.set_i32(T + c, count);
  }
}

void task_kept_scan(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<KeptScanSlots>(p);
  const std::int64_t T = s.kept_offsets, u = s.blocks, total = s.totals;
  for (std::int64_t q = lo; q < hi; ++q) {
    std::int32_t sum = 0;
    for (std::int64_t j = 0; j < u; ++j) {
      const std::int32_t c = a.i32(T + q * u + j);
      // Each count is replaced by the number of points kept before its block: 3, 0, 2 become 0, 3,
      // 3 with a total of 5.
      a.set_i32(T + q * u + j, sum);
      sum += c;
    }
    a.set_i32(total + q, sum);
  }
}

// Each block writes from its own offset, so blocks fill disjoint stretches and the kept points
// retain their order. The count at ko must still be the unthinned one, because the flags are
// indexed by the original points.
void task_compact(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<CompactSlots>(p);
  const std::int64_t n = s.rows, flags = s.keep, ko = s.counts, T = s.kept_offsets, u = s.blocks, B = s.block_rows;
  const std::int64_t src[3] = {s.fps, s.tps, s.thresholds};
  const std::int64_t D = s.compact, M = s.plane_len;
  for (std::int64_t c = lo; c < hi; ++c) {
    const std::int64_t q = c / u, b = c - q * u;
    const std::int64_t K = point_count(a, ko + q, n);
    if (b * B >= K) continue;
    std::int64_t pos = a.i32(T + c);
    for (std::int64_t k = b * B; k < std::min(b * B + B, K); ++k) {
      if (a.i32(flags + q * n + k) == 0) continue;
      // The three output planes lie M words apart, and words past a problem's kept total are left
      // as they were.
      for (int j = 0; j < 3; ++j) a.w[D + j * M + q * n + pos] = a.w[src[j] + q * n + k];
      ++pos;
    }
  }
}

}  // namespace deruzo::x_metrics::curves
