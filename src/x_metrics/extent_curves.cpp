/*
 * Appends the arena ranges of curve point and area fold records to out, with lengths taken from
 * the record's slots. In both, the per-problem counts are listed before the early return for n <
 * 1, because they are used even when a problem is empty.
 */
#include "x_metrics/extent_curves.hpp"

#include <algorithm>

#include "core/record_slots.hpp"
#include "x_metrics/curves.hpp"
#include "x_metrics/par.hpp"

namespace deruzo::x_metrics::extent {
namespace {

void add(std::vector<Region>& out, std::int64_t at, std::int64_t len) {
  if (len > 0) out.push_back({at, len});
}

}  // namespace

void curve_points_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {
  const auto rec = core::slots_of<curves::CurvePointsSlots>(p);
  const std::int64_t n = rec.rows;
  add(out, rec.counts, h);  // K is written even for empty problems
  if (n < 1) return;
  const std::int64_t span = (n - 1) * std::int64_t{rec.stride};
  // A negative stride reaches below scores, so both ends are formed: scores = 50, h = 2, n = 3 and
  // stride = -8 give lo = 34 and hi = 51.
  const std::int64_t lo = rec.scores + std::min<std::int64_t>(0, span),
                     hi = rec.scores + (h - 1) + std::max<std::int64_t>(0, span);
  add(out, lo, hi - lo + 1);
  add(out, rec.labels, h * n);
  if (rec.weights >= 0) add(out, rec.weights, n);
  for (const std::int64_t at : {rec.order, rec.fps, rec.tps, rec.thresholds}) add(out, at, h * n);
  if (rec.thin != 1) return;
  add(out, rec.keep, h * n);
  // Here 0 means absent, unlike weights, where 0 is a usable offset. Compaction is looked at only
  // when thin is 1.
  if (rec.compact >= 1) {
    add(out, rec.compact, 3 * h * n);
    add(out, rec.compact_counts, h);
  }
}

void area_fold_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {
  const auto rec = core::slots_of<par::CurveFoldSlots>(p);
  const std::int64_t n = rec.rows;
  add(out, rec.counts, h);
  add(out, rec.out, 10 * h);
  if (n < 1) return;
  add(out, rec.x, h * n);
  add(out, rec.y, h * n);
}

}  // namespace deruzo::x_metrics::extent
