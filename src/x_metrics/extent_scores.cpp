/*
 * Appends the arena ranges of fold, label, classification, confusion, regression, cluster,
 * apportion and contingency records to out. The functions read the words through a slot struct,
 * pick the arrays and lengths that the kind, mode or stage selects, and let add drop lengths below
 * 1. Where an array is indexed by a quotient or remainder of the item number, a Hull holds the
 * lowest and highest index and hull turns it into one range. Arena words are 32 bits wide, so a
 * 64-bit value counts as two words in these lengths.
 */
#include "x_metrics/extent_scores.hpp"

#include <algorithm>
#include <cstdint>

#include "core/parallel.hpp"
#include "core/record_slots.hpp"
#include "x_metrics/apportion.hpp"
#include "x_metrics/cls_epi.hpp"
#include "x_metrics/confusion.hpp"
#include "x_metrics/contingency.hpp"
#include "x_metrics/finish.hpp"
#include "x_metrics/folds.hpp"
#include "x_metrics/labels.hpp"

namespace deruzo::x_metrics::extent {
namespace {

using core::host_sat_mul;
using labels::floor_div;

void add(Out& out, std::int64_t at, std::int64_t len) {
  if (len > 0) out.push_back({at, len});
}

// Both ends are included, so a single index has lo == hi and the length is hi - lo + 1.
struct Hull {
  std::int64_t lo, hi;
};

// Quotients floor(i / d) for i in [0, h), h >= 1 (monotone in i).
Hull quot_hull(std::int64_t h, std::int64_t d) {
  // Being monotone, the quotient has its extremes at the two ends, and min and max put them in
  // order for a negative d. h = 7 gives 0..2 for d = 3 and -2..0 for d = -3.
  const std::int64_t a = floor_div(0, d).q, b = floor_div(h - 1, d).q;
  return {std::min(a, b), std::max(a, b)};
}

// Remainders i mod d (the divisor's sign) for i in [0, h), h >= 1.
Hull rem_hull(std::int64_t h, std::int64_t d) {
  // A zero divisor leaves i itself as the remainder, hence the full range.
  if (d == 0) return {0, h - 1};
  if (d > 0) return {0, std::min(d, h) - 1};
  // For negative d the item i = 1 already gives the lowest remainder, d + 1: with d = -4 it is 1 -
  // 4 = -3. Only h = 1 stays at 0.
  return {h == 1 ? 0 : d + 1, 0};
}

// x.lo may be negative, which puts the range below base and leaves it to the bounds check.
void hull(Out& out, std::int64_t base, Hull x) { add(out, base + x.lo, x.hi - x.lo + 1); }

// Count arrays of k entries: k + 1 cumulative words in count mode, k weights otherwise.
void counts(Out& out, std::int64_t at, std::int64_t k, std::int64_t mode) {
  // Without the k >= 1 test, an empty array in count mode would still claim one word.
  if (k >= 1) add(out, at, mode == 0 ? k + 1 : k);
}

}  // namespace

void folds_rows(const std::int32_t* p, std::int64_t, Out& out) {
  const auto rec = core::slots_of<folds::FoldsSlots>(p);
  const std::int64_t n = rec.rows, k = rec.k;
  if (n >= 1) {
    add(out, rec.fold_ids, n);
    if (rec.order >= 0) add(out, rec.order, n);
  }
  if (k >= 1) {
    add(out, rec.sizes, k);
    // Two words for each row of every fold: n = 10 and k = 5 give 100 words.
    if (n >= 1) add(out, rec.index_rows, host_sat_mul(2 * n, k));
  }
}

void widen_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<folds::WidenSlots>(p);
  add(out, rec.in, h);
  add(out, rec.out, 2 * h);
}

void stratified_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<folds::StratifiedSlots>(p);
  add(out, rec.codes, h);
  add(out, rec.order, h);
  if (rec.ranks >= 0) add(out, rec.ranks, h);
  add(out, rec.out, h);
}

void indicator_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<labels::IndicatorSlots>(p);
  add(out, rec.out, h);
  // Item i uses code floor(i / k) in row-major order and code i mod rows otherwise. h = 6 touches
  // codes 0..1 both for k = 3 and for rows = 2.
  hull(out, rec.codes, rec.row_major != 0 ? quot_hull(h, rec.k) : rem_hull(h, rec.rows));
}

void repeat_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<labels::RepeatSlots>(p);
  add(out, rec.out, h);
  // Each input word serves times consecutive outputs, so h = 5 and times = 2 reach inputs 0..2.
  hull(out, rec.in, quot_hull(h, rec.times));
}

void interleave_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<labels::InterleaveSlots>(p);
  add(out, rec.in, h);
  add(out, rec.out, 2 * h);
}

void cls_epi_rows(const std::int32_t* p, std::int64_t, Out& out) {
  const auto rec = core::slots_of<cls_epi::ClsEpiSlots>(p);
  const std::int64_t k = rec.k, m = rec.mode, O = rec.out;
  counts(out, rec.true_pos, k, m);
  counts(out, rec.true_counts, k, m);
  // Metric 1 returns before pred_counts is listed, so that slot is not checked for it.
  if (rec.metric == 1) {
    add(out, O, 4);
    return;
  }
  counts(out, rec.pred_counts, k, m);
  if (rec.metric == 0) {
    add(out, O, rec.average == 1 ? 4 : 8 + 2 * std::max<std::int64_t>(k, 0));
    return;
  }
  // Average 1 yields one entry whatever k is, so the empty branch below is met only by the other
  // averages with k < 1.
  const std::int64_t cnt = rec.average == 1 ? 1 : std::max<std::int64_t>(k, 0);
  if (cnt < 1) {
    add(out, O, rec.average == 0 ? 1 : 8);
    return;
  }
  // Eight leading words plus six per entry: k = 3 gives 26 words and average 1 gives 14.
  add(out, O, 8 + 6 * cnt);
  if (rec.score == 2) add(out, rec.fbeta, 4);
}

void counts_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<labels::CountsSlots>(p);
  // The record count may exceed the slot's n, so the smaller of the two bounds the items.
  const std::int64_t n = std::min<std::int64_t>(h, rec.n);
  if (n < 1) return;
  add(out, rec.cum, n + 1);
  add(out, rec.out, n);
}

void domain_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<labels::DomainSlots>(p);
  const std::int64_t n = std::min<std::int64_t>(h, rec.n);
  if (n < 1) return;
  add(out, rec.x, n);
  add(out, rec.flag, 1);
}

void prob_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<labels::ProbRowsSlots>(p);
  const std::int64_t n = std::min<std::int64_t>(h, rec.rows), k = rec.k;
  if (n < 1) return;
  if (k >= 1) {
    add(out, rec.probs, n * k);
    if (rec.expand != 0) add(out, rec.expanded, 2 * n);
  }
  // The three flags are listed even when k < 1, as long as there is a row.
  add(out, rec.flags, 3);
}

void confusion_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  // The meaning of the other slots depends on the kind, so the kind is read first and the words
  // are then read again through the matching struct.
  switch (core::slots_of<common::KindSlots>(p).kind) {
    case 0: {
      const auto rec = core::slots_of<confusion::PerLabelSlots>(p);
      const std::int64_t L = std::min<std::int64_t>(h, rec.labels);
      if (L < 1) return;
      for (const std::int64_t at : {rec.true_pos, rec.true_counts, rec.pred_counts}) counts(out, at, L, rec.mode);
      if (rec.mode != 0) add(out, rec.total, 1);
      add(out, rec.out, 8 * L);
      return;
    }
    case 1: {
      const auto rec = core::slots_of<confusion::MatthewsSlots>(p);
      for (const std::int64_t at : {rec.correct, rec.true_counts, rec.pred_counts}) counts(out, at, rec.n, rec.mode);
      add(out, rec.out, 4);
      return;
    }
    case 2: {
      const auto rec = core::slots_of<confusion::AccuracySlots>(p);
      if (rec.mode == 0) {
        counts(out, rec.correct, rec.n, 0);
      } else {
        add(out, rec.total, 4);
      }
      add(out, rec.out, 11);
      return;
    }
    case 3: {
      const auto rec = core::slots_of<confusion::NormalisedSlots>(p);
      const std::int64_t k = rec.k;
      const std::int64_t kk = k * k;  // |k| < 2^31
      // Without normalisation out is not listed, and h plays no part.
      if (rec.normalise == 0) {
        counts(out, rec.cells, kk, rec.mode);
        add(out, rec.total, 2);
        return;
      }
      if (std::min<std::int64_t>(h, k) < 1) return;
      counts(out, rec.cells, kk, rec.mode);
      add(out, rec.out, 2 * kk);
      if (rec.normalise == 1) add(out, rec.total, 2);
      return;
    }
    case 4: {
      const auto rec = core::slots_of<confusion::KappaSlots>(p);
      const std::int64_t k = rec.k, stage = rec.stage, W = rec.work;
      const std::int64_t kk = k * k;
      if (stage == 0 || stage == 2) {
        if (std::min<std::int64_t>(h, k) < 1) return;
        counts(out, rec.cells, kk, rec.mode);
        // For k = 3, stage 0 covers 12 words of the work area and stage 2 covers 26.
        add(out, W, stage == 0 ? 4 * k : 8 * k + 2);
        return;
      }
      if (k >= 1) {
        add(out, W, 8 * k + 2);
      } else {
        // With no classes only the closing pair of the work area remains. A negative k moves it
        // below W.
        add(out, W + 8 * k, 2);
      }
      add(out, rec.out, stage == 1 ? 1 : 4);
      return;
    }
    case 5: {
      const auto rec = core::slots_of<confusion::LikelihoodSlots>(p);
      add(out, rec.cells, rec.mode == 0 ? 5 : 4);
      add(out, rec.out, 6);
      return;
    }
    case 6: {
      const auto rec = core::slots_of<confusion::ColumnTotalSlots>(p);
      add(out, rec.x, rec.n);
      add(out, rec.out, 2);
      return;
    }
    case 7: {
      const auto rec = core::slots_of<confusion::BlockSumsSlots>(p);
      // Each of the h blocks takes 256 items and the last may be short: h = 3 and n = 600 give
      // 600, not 768.
      const std::int64_t e = std::min<std::int64_t>(host_sat_mul(256, h), rec.n);
      add(out, rec.labels, e);
      add(out, rec.x, e);
      add(out, rec.out, 4 * h);
      return;
    }
    case 8: {
      const auto rec = core::slots_of<confusion::PairFoldSlots>(p);
      // Fewer than two records leave nothing to fold, so no range is listed.
      if (rec.stride >= 1 && rec.records >= 2) add(out, rec.blocks, 4 * std::int64_t{rec.records});
      return;
    }
    default: return;
  }
}

void regression_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto head = core::slots_of<finish::RegressionKindSlots>(p);
  const std::int64_t kind = head.kind;
  // Kind 3 uses its whole n whatever h is, so it is handled before n is cut to h.
  if (kind == 3) {
    const auto rec = core::slots_of<finish::AverageSlots>(p);
    const std::int64_t n = rec.n;
    add(out, rec.scores, 2 * n);
    if (rec.weighting == 2 || rec.weighting == 3) add(out, rec.weights, 2 * n);
    add(out, rec.out, 2);
    return;
  }
  const std::int64_t n = std::min<std::int64_t>(h, head.n);  // every kind's n
  if (n < 1) return;
  switch (kind) {
    case 0: {
      const auto rec = core::slots_of<finish::MeanSlots>(p);
      add(out, rec.sums, n);
      // The divisor needs both a present slot and bit 0 of ops; with the bit clear its offset is
      // not checked.
      if (rec.divisor >= 0 && (rec.ops & 1) != 0) add(out, rec.divisor, 1);
      add(out, rec.out, 2 * n);
      if (rec.out_f32 >= 0) add(out, rec.out_f32, n);
      return;
    }
    case 1: {
      const auto rec = core::slots_of<finish::ValueOrNanSlots>(p);
      add(out, rec.values, n);
      const std::int64_t span = (n - 1) * std::int64_t{rec.mark_stride};
      // The marks may run in either direction: n = 4 and mark_stride = -2 give span = -6, a range
      // that starts 6 words below marks and is 7 long.
      add(out, rec.marks + std::min<std::int64_t>(0, span), (span < 0 ? -span : span) + 1);
      add(out, rec.out, 2 * n);
      if (rec.out_f32 >= 0) add(out, rec.out_f32, n);
      return;
    }
    case 2: {
      const auto rec = core::slots_of<finish::OneMinusRatioSlots>(p);
      add(out, rec.num, 2 * n);
      add(out, rec.den, 2 * n);
      add(out, rec.out, 2 * n);
      return;
    }
    case 4: {
      const auto rec = core::slots_of<finish::SignScanSlots>(p);
      add(out, rec.x, n);
      add(out, rec.flags, 2);
      return;
    }
    default: return;
  }
}

void cluster_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  switch (core::slots_of<common::KindSlots>(p).kind) {
    case 0: {
      const auto rec = core::slots_of<finish::CentroidSlots>(p);
      const std::int64_t n = std::min(h, std::int64_t{rec.k} * rec.d);
      if (n < 1) return;
      add(out, rec.sums, n);
      add(out, rec.out_f32, n);
      add(out, rec.out, 2 * n);
      const Hull r = quot_hull(n, rec.d);
      // Sizes are held as boundaries, k + 1 words for k clusters as in kinds 2 and 4, so the hull
      // needs one word more: clusters 0..1 take 3 words.
      add(out, rec.sizes + r.lo, r.hi - r.lo + 2);
      return;
    }
    case 1: {
      const auto rec = core::slots_of<finish::SpreadSlots>(p);
      const std::int64_t n = std::min<std::int64_t>(h, rec.n), d = rec.d;
      if (n < 1) return;
      add(out, rec.out, 2 * n);
      if (d >= 1) {
        add(out, rec.rows, host_sat_mul(2 * n, d));
        add(out, rec.sums, d);
      }
      return;
    }
    case 2: {
      const auto rec = core::slots_of<finish::CalinskiSlots>(p);
      const std::int64_t k = rec.k;
      if (k >= 1) {
        add(out, rec.sizes, k + 1);
        add(out, rec.spreads, 2 * k);
        add(out, rec.within, k);
      }
      add(out, rec.out, 2);
      return;
    }
    case 3: {
      const auto rec = core::slots_of<finish::DistanceSlots>(p);
      const std::int64_t k = rec.k, d = rec.d;
      const std::int64_t n = std::min(h, k * k);
      if (n < 1) return;
      add(out, rec.out, 2 * n);
      if (d < 1) return;
      // Rows a = floor(i / k) and b = i - k * a, the remainder.
      const Hull q = quot_hull(n, k), r = rem_hull(n, k);
      // Both rows lie in the same centroid table, so one range spans the two hulls. n = 5 and k =
      // 4 give quotients 0..1 and remainders 0..3, so rows 0..3.
      const std::int64_t lo = std::min(q.lo, r.lo), hi = std::max(q.hi, r.hi);
      // Negative k puts rows below zero; a hull past int64 is refused as outside.
      const __int128 at = __int128{rec.centroids} + __int128{2} * lo * d, len = __int128{2} * (hi - lo + 1) * d;
      if (at < 0 || len > INT64_MAX) {
        // No region at -1 passes the bounds check, so a hull that cannot be expressed ends in the
        // ordinary refusal.
        out.push_back({-1, 1});
      } else {
        add(out, static_cast<std::int64_t>(at), static_cast<std::int64_t>(len));
      }
      return;
    }
    case 4: {
      const auto rec = core::slots_of<finish::DaviesSlots>(p);
      const std::int64_t k = rec.k;
      if (k >= 1) {
        add(out, rec.sizes, k + 1);
        add(out, rec.scatter, k);
        add(out, rec.distances, 2 * k * k);
      }
      add(out, rec.out, 2);
      return;
    }
    default: return;
  }
}

void apportion_rows(const std::int32_t* p, std::int64_t h, Out& out) {
  const auto rec = core::slots_of<apportion::ApportionSlots>(p);
  const std::int64_t n = rec.n;
  if (n < 1) return;
  add(out, rec.weights, n);
  if (rec.lower >= 0) add(out, rec.lower, n);
  // Only the first min(h, n) outputs are covered, while the weights and lower bounds are covered
  // in full.
  add(out, rec.out, std::min(h, n));
  if (rec.seed_offset >= 0) add(out, rec.seed_offset, 1);
  add(out, rec.flag, 1);
}

// The boundary words A .. A + (R - 1)·K + C, the int64 and float64 outputs, and the addend
// word pair the float64 cells read.
void contingency_rows(const std::int32_t* p, std::int64_t, Out& out) {  // 70
  const auto rec = core::slots_of<contingency::ContingencySlots>(p);
  const std::int64_t R = rec.rows, C = rec.cols, K = rec.stride;
  // The last row needs only its own C + 1 boundaries, not a full stride: R = 2, C = 3 and K = 4
  // give 8 words.
  if (R >= 1 && C >= 1) add(out, rec.bounds, (R - 1) * K + C + 1);
  add(out, rec.cells, 2 * R * C);
  if (rec.float_cells >= 0) {
    add(out, rec.float_cells, 2 * R * C);
    add(out, rec.addend, 2);
  }
  add(out, rec.row_sums, 2 * R);
  add(out, rec.col_sums, 2 * C);
  add(out, rec.pairs, 8);
  add(out, rec.entropies, 4);
  // mi and emi are optional, with a negative slot meaning absent; the pairs and entropies above
  // are listed in any case.
  if (rec.mi >= 0) add(out, rec.mi, 2);
  if (rec.emi >= 0) add(out, rec.emi, 2);
}

}  // namespace deruzo::x_metrics::extent
