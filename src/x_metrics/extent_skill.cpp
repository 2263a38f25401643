#include "x_metrics/extent_skill.hpp"

#include <algorithm>

#include "core/parallel.hpp"
#include "core/record_slots.hpp"
#include "x_metrics/curve_out.hpp"

namespace deruzo::x_metrics::extent {
namespace {

using core::host_sat_mul;

void add(std::vector<Region>& out, std::int64_t at, std::int64_t len) {
  if (len > 0) out.push_back({at, len});
}

// n counts in mode m: cumulative int32 words (n + 1) in count mode, n float32 otherwise.
void counts(std::vector<Region>& out, std::int64_t at, std::int64_t m, std::int64_t n) {
  if (n >= 1) add(out, at, m == 0 ? n + 1 : n);
}

}  // namespace

void skill_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {
  if (h < 1) return;
  switch (p[0]) {
    case 0:
      add(out, p[1], 1);
      if (p[4] != 0 && p[3] >= 0) add(out, p[3], 1);
      add(out, p[6], 2);
      return;
    case 1: {
      const std::int64_t n = std::min<std::int64_t>(h, p[3]);
      for (const int k : {1, 2, 4}) add(out, p[k], n);
      return;
    }
    case 2:
      add(out, p[1], 1);
      counts(out, p[2], p[3], p[4]);
      add(out, p[5], 2);
      return;
    case 3:
      add(out, p[1], 1);
      if (p[3] >= 0) add(out, p[3], 1);
      counts(out, p[4], p[5], p[6]);
      add(out, p[7], 2);
      return;
    case 4: {
      const std::int64_t n = std::min<std::int64_t>(h, p[1]);
      if (n < 1) return;
      add(out, p[2], 2);
      add(out, p[3], n);
      return;
    }
    case 5: {
      const std::int64_t n = std::min<std::int64_t>(h, p[2]);
      if (n < 1) return;
      if (p[3] >= 1) add(out, p[1], host_sat_mul(n, p[3]));
      add(out, p[4], 1);
      return;
    }
    case 6: {
      const std::int64_t n = std::min<std::int64_t>(h, p[2]);
      if (n < 1) return;
      add(out, p[1], host_sat_mul(n, 10));
      add(out, p[4], 2 * n);
      add(out, p[5], n);
      if (p[6] >= 0) {
        counts(out, p[6], p[7], n);
        add(out, p[8], 2 * n);
      }
      return;
    }
    case 7: {
      const std::int64_t n = p[3];
      if (n >= 1) {
        add(out, p[1], 2 * n);
        if (p[4] != 0) add(out, p[2], 2 * n);
      }
      add(out, p[5], 2);
      return;
    }
    case 8: {
      const std::int64_t n = std::min<std::int64_t>(h, p[2]);
      add(out, p[1], n);
      add(out, p[5], n);
      return;
    }
    case 9: {
      const std::int64_t n = std::min<std::int64_t>(h, p[6]);
      if (n < 1) return;
      add(out, p[1], 4 * n);
      add(out, p[7], 2 * n);
      add(out, p[8], 2 * n);
      add(out, p[2], std::max<std::int64_t>(p[3], 1) + 1);  // pair classes are below k; (0, 0) reads two words
      return;
    }
    default: return;
  }
}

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
