/*
 * Lists the arena regions one record touches, appending start and length pairs to the caller's
 * vector. The skill routine reads the kind word first, then rereads the same words through that
 * kind's own struct, while the curve and area routines have one layout each. Per-item kinds cut
 * their length to the smaller of h and the record's n; kinds with a single result use n as it
 * stands. Lengths count 32-bit words, so a binary64 value takes two.
 */
#include "x_metrics/extent_skill.hpp"

#include <algorithm>

#include "core/parallel.hpp"
#include "core/record_slots.hpp"
#include "x_metrics/curve_out.hpp"
#include "x_metrics/skill.hpp"

namespace deruzo::x_metrics::extent {
namespace {

using core::host_sat_mul;

// Drops empty and negative lengths, so callers may pass an unchecked n. The start is not tested:
// an optional slot that may be negative has to be checked before the call.
void add(std::vector<Region>& out, std::int64_t at, std::int64_t len) {
  if (len > 0) out.push_back({at, len});
}

// n counts in mode m: cumulative int32 words (n + 1) in count mode, n float32 otherwise.
void counts(std::vector<Region>& out, std::int64_t at, std::int64_t m, std::int64_t n) {
  // The test on n comes first because n + 1 would otherwise list one word for an empty count
  // column. With n = 4 the region is 5 words in mode 0 and 4 in other modes.
  if (n >= 1) add(out, at, m == 0 ? n + 1 : n);
}

}  // namespace

void skill_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {
  if (h < 1) return;
  switch (core::slots_of<common::KindSlots>(p).kind) {
    case 0: {
      const auto rec = core::slots_of<skill::SkillMeanSlots>(p);
      add(out, rec.sum, 1);
      // The divisor is read from the arena only when division is on and its slot is nonnegative.
      if (rec.divide != 0 && rec.divisor >= 0) add(out, rec.divisor, 1);
      add(out, rec.out, 2);
      return;
    }
    case 1: {
      const auto rec = core::slots_of<skill::RatioSlots>(p);
      const std::int64_t n = std::min<std::int64_t>(h, rec.n);
      for (const std::int64_t at : {rec.num, rec.den, rec.out}) add(out, at, n);
      return;
    }
    case 2: {
      const auto rec = core::slots_of<skill::LogLossSkillSlots>(p);
      add(out, rec.loss, 1);
      // The result is one word pair whatever n is, so the counts follow the record's n and are not
      // cut to h.
      counts(out, rec.counts, rec.mode, rec.n);
      add(out, rec.out, 2);
      return;
    }
    case 3: {
      const auto rec = core::slots_of<skill::BrierSkillSlots>(p);
      add(out, rec.loss, 1);
      if (rec.divisor >= 0) add(out, rec.divisor, 1);
      counts(out, rec.counts, rec.mode, rec.n);
      add(out, rec.out, 2);
      return;
    }
    case 4: {
      const auto rec = core::slots_of<skill::DiscountSlots>(p);
      const std::int64_t n = std::min<std::int64_t>(h, rec.n);
      // Without this return the two words at base, whose length does not depend on n, would be
      // listed for an empty record.
      if (n < 1) return;
      add(out, rec.base, 2);
      add(out, rec.out, n);
      return;
    }
    case 5: {
      const auto rec = core::slots_of<skill::RowSumSlots>(p);
      const std::int64_t n = std::min<std::int64_t>(h, rec.n);
      if (n < 1) return;
      // A width below one leaves just the flag word. With n = 3 and width = 4 the table is 12
      // words.
      if (rec.width >= 1) add(out, rec.probs, host_sat_mul(n, rec.width));
      add(out, rec.flag, 1);
      return;
    }
    case 6: {
      const auto rec = core::slots_of<skill::CurveAreaSlots>(p);
      const std::int64_t n = std::min<std::int64_t>(h, rec.n);
      if (n < 1) return;
      add(out, rec.folds, host_sat_mul(n, 10));
      add(out, rec.out, 2 * n);
      add(out, rec.status, n);
      // A negative counts slot leaves out both the counts and their output; the two go together.
      if (rec.counts >= 0) {
        counts(out, rec.counts, rec.mode, n);
        add(out, rec.counts_out, 2 * n);
      }
      return;
    }
    case 7: {
      const auto rec = core::slots_of<skill::SampleMeanSlots>(p);
      const std::int64_t n = rec.n;
      if (n >= 1) {
        add(out, rec.values, 2 * n);
        if (rec.weighted != 0) add(out, rec.weights, 2 * n);
      }
      // Listed even when n is below one, unlike the inputs above.
      add(out, rec.out, 2);
      return;
    }
    case 8: {
      const auto rec = core::slots_of<skill::TwoCodeSlots>(p);
      const std::int64_t n = std::min<std::int64_t>(h, rec.n);
      add(out, rec.codes, n);
      add(out, rec.out, n);
      return;
    }
    case 9: {
      const auto rec = core::slots_of<skill::PairTermsSlots>(p);
      const std::int64_t n = std::min<std::int64_t>(h, rec.n);
      // Needed because the starts region below is at least two words long, even with no pairs.
      if (n < 1) return;
      add(out, rec.aucs, 4 * n);
      add(out, rec.mean_out, 2 * n);
      add(out, rec.share_out, 2 * n);
      // pair classes are below k; (0, 0) reads two words
      add(out, rec.starts, std::max<std::int64_t>(rec.k, 1) + 1);
      return;
    }
    default: return;
  }
}

// Here h only decides whether there is work; lengths come from the record's rows. With 4 rows the
// outputs take 6 * 5 = 30 words.
void curve_out_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {
  const auto rec = core::slots_of<curve_out::CurveOutSlots>(p);
  const std::int64_t n = rec.rows;
  if (h < 1 || n < 1) return;
  for (const std::int64_t at : {rec.fps, rec.tps, rec.thresholds}) add(out, at, n);
  add(out, rec.counts, 1);
  add(out, rec.out, host_sat_mul(6, n + 1));
  add(out, rec.header, 6);
}

void auc_xy_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {
  const auto rec = core::slots_of<curve_out::AucXySlots>(p);
  const std::int64_t n = rec.rows;
  if (h < 1 || n < 1) return;
  add(out, rec.x, 2 * n);
  add(out, rec.y, 2 * n);
  add(out, rec.out, 3);
}

}  // namespace deruzo::x_metrics::extent
