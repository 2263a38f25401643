/*
 * Turns 16-word program records into the arena ranges they address and refuses a program with a
 * range outside the arena. check_program walks the records in order, and regions finds the op's
 * row in the op table and hands its checks function the words after op and count. The functions
 * ending in _rows have that signature: they read the words through a slot struct and append a
 * Region per array in use. They only append, so it is regions that empties the list between
 * records.
 */
#include "x_metrics/extent.hpp"

#include <algorithm>
#include <string>

#include "common/refusal.hpp"
#include "x_metrics/colmax.hpp"
#include "x_metrics/extent_curves.hpp"
#include "x_metrics/extent_scores.hpp"
#include "x_metrics/extent_skill.hpp"
#include "x_metrics/grouping.hpp"
#include "x_metrics/op_table.hpp"
#include "x_metrics/regression.hpp"
#include "x_metrics/rowterms.hpp"
#include "x_metrics/sort.hpp"
#include "x_metrics/split.hpp"

namespace deruzo::x_metrics::extent {

using x_metrics::OpRow;
using x_metrics::find_op;

namespace {

// Words are int32, so every product of two of them fits int64 with room for a sum.
void add(std::vector<Region>& out, std::int64_t at, std::int64_t len) {
  // Drops empty and negative lengths, so callers can pass a size without clamping it first.
  if (len > 0) out.push_back({at, len});
}

// base + i + j * stride for i < h, j < n: its lowest and highest words.
void strided(std::vector<Region>& out, std::int64_t base, std::int64_t h, std::int64_t n, std::int64_t stride) {
  if (h < 1 || n < 1) return;
  const std::int64_t span = (n - 1) * stride;
  // The stride may be negative, and words in the gaps are covered too. base = 100, h = 2, n = 3
  // and stride = -10 give span = -20, lo = 80, hi = 101 and a length of 22.
  const std::int64_t lo = base + std::min<std::int64_t>(0, span), hi = base + (h - 1) + std::max<std::int64_t>(0, span);
  out.push_back({lo, hi - lo + 1});
}

}  // namespace

void group_rows(const std::int32_t* p, std::int64_t, std::vector<Region>& out) {  // op 0
  const auto rec = core::slots_of<grouping::GroupSlots>(p);
  const std::int64_t n = rec.rows, k = rec.k;
  add(out, rec.codes, n);
  // k groups have k + 1 boundaries, so k = 0 still touches one word of starts, while perm needs at
  // least one group.
  if (k >= 0) add(out, rec.starts, k + 1);
  if (k >= 1) add(out, rec.perm, n);
}

void group_sums_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 1
  const auto rec = core::slots_of<grouping::GroupSumsSlots>(p);
  const std::int64_t K = rec.columns;
  // h counts output items, and an incomplete last group is dropped: h = 7 with K = 3 gives 2
  // groups, 6 items and 3 words of starts. K < 1 means one group and h items.
  const std::int64_t groups = K >= 1 ? h / K : 1, items = K >= 1 ? groups * K : h;
  if (items < 1) return;
  add(out, rec.starts, groups + 1);
  add(out, rec.out, items);
}

void pair_codes_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 2
  const auto rec = core::slots_of<grouping::PairCodesSlots>(p);
  // In mode 2 neither code array is listed, so their slots are not held to the arena.
  if (rec.mode != 2) {
    add(out, rec.codes_a, h);
    add(out, rec.codes_b, h);
  }
  add(out, rec.out, h);
}

void error_terms_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 3
  const auto rec = core::slots_of<grouping::ErrorTermsSlots>(p);
  add(out, rec.targets, h);
  const std::int64_t width = rec.width;
  // With broadcast the predictions span |width| words, one for width 0, and never more than h:
  // width = -4 and h = 3 give 3.
  add(out, rec.predictions, rec.broadcast == 1 ? (width == 0 ? 1 : std::min(width < 0 ? -width : width, h)) : h);
  add(out, rec.out, h);
  if (rec.kind == 4 || rec.kind == 5) add(out, rec.param, 1);
}

void argsort_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 4
  const auto rec = core::slots_of<sort::ArgsortSlots>(p);
  const std::int64_t n = rec.rows;
  if (n < 1) return;
  // The keys may be strided, but the output is dense, with n words for each of the h problems.
  strided(out, rec.keys, h, n, rec.stride);
  add(out, rec.out, h * n);
}

void percentile_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 5
  const auto rec = core::slots_of<regression::PercentileSlots>(p);
  const std::int64_t n = rec.rows;
  if (n < 1) return;  // such a problem writes nothing
  strided(out, rec.values, h, n, rec.stride);
  add(out, rec.ranks, h * n);
  // A negative slot means no weights; otherwise one array of n words serves all h problems.
  if (rec.weights >= 0) add(out, rec.weights, n);
  add(out, rec.q, 1);
  add(out, rec.out, h);
  add(out, rec.cum, h * n);
}

void colmax_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 6
  const auto rec = core::slots_of<colmax::ColmaxSlots>(p);
  // rows below 1 counts as one row, so h words of x are covered even then.
  strided(out, rec.x, h, std::max<std::int64_t>(rec.rows, 1), rec.stride);
  add(out, rec.out, h);
}

void row_terms_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 8
  const auto rec = core::slots_of<rowterms::RowTermsSlots>(p);
  const std::int64_t n = rec.cols, kind = rec.kind, k = rec.k;
  if (kind < 0 || kind > 9) return;
  add(out, rec.out, h);
  if (kind <= 4) {
    add(out, rec.labels, h);
    if (kind == 3) {
      // Steps over rows, so the rest of the last row is not demanded: h = 3 and n = 4 cover 9
      // words, not 12.
      strided(out, rec.scores, 1, h, n);  // column 0 of every row
    } else if (n >= 1) {
      add(out, rec.scores, h * n);
    }
    return;
  }
  if (n < 1) return;
  add(out, rec.scores, h * n);
  add(out, rec.labels, h * n);
  // Kinds 5 and 9 arrive at the same length, k when 1 <= k < n and n otherwise.
  if (kind == 5) add(out, rec.discounts, k >= 1 ? std::min(k, n) : n);
  if (kind == 9) add(out, rec.discounts, (k >= 1 && k < n) ? k : n);
}

void centroid_dist_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 9
  const auto rec = core::slots_of<rowterms::CentroidDistSlots>(p);
  const std::int64_t n = rec.cols;
  if (n >= 1) {
    add(out, rec.x, h * n);
    add(out, rec.codes, h);
  }
  add(out, rec.out, h);
}

void permutation_rows(const std::int32_t* p, std::int64_t, std::vector<Region>& out) {  // op 10
  const auto rec = core::slots_of<split::PermutationSlots>(p);
  add(out, rec.out, rec.n);
}

bool built(std::int64_t op) {
  const OpRow* row = find_op(op);
  return row != nullptr && row->checks != nullptr;
}

void regions(const std::int32_t* r, std::vector<Region>& out) {
  out.clear();
  const OpRow* row = find_op(r[0]);
  // Stopping at counts below 1 lets the checks functions rely on h >= 1. An op that is not built
  // also leaves out empty, which looks like a record without regions; built tells the two apart.
  if (row == nullptr || row->checks == nullptr || r[1] < 1) return;
  row->checks(r + 2, r[1], out);
}

void check_program(const std::int32_t* program, std::int64_t n_records, std::int64_t arena_len) {
  std::vector<Region> rs;
  for (std::int64_t i = 0; i < n_records; ++i) {
    const std::int32_t* r = program + i * 16;
    regions(r, rs);
    for (const Region& g : rs) {
      // Avoids at + len, which could overflow; once len <= arena_len holds, the subtraction cannot
      // go negative. In an arena of 100 words, at = 90 with len = 10 passes and at = 91 is
      // refused.
      if (g.at < 0 || g.len > arena_len || g.at > arena_len - g.len) {
        throw Refusal("x_metrics: record " + std::to_string(i) + " (op " + std::to_string(r[0]) +
                      ") reaches outside the arena");
      }
    }
  }
}

}  // namespace deruzo::x_metrics::extent
