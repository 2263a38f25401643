#include "x_metrics/extent.hpp"

#include <algorithm>
#include <string>

#include "core/refusal.hpp"
#include "x_metrics/colmax.hpp"
#include "x_metrics/extent_curves.hpp"
#include "x_metrics/extent_scores.hpp"
#include "x_metrics/extent_skill.hpp"
#include "x_metrics/op_table.hpp"
#include "x_metrics/split.hpp"

namespace deruzo::x_metrics::extent {

using x_metrics::OpRow;
using x_metrics::find_op;

namespace {

// Words are int32, so every product of two of them fits int64 with room for a sum.
void add(std::vector<Region>& out, std::int64_t at, std::int64_t len) {
  if (len > 0) out.push_back({at, len});
}

// base + i + j * stride for i < h, j < n: its lowest and highest words.
void strided(std::vector<Region>& out, std::int64_t base, std::int64_t h, std::int64_t n, std::int64_t stride) {
  if (h < 1 || n < 1) return;
  const std::int64_t span = (n - 1) * stride;
  const std::int64_t lo = base + std::min<std::int64_t>(0, span), hi = base + (h - 1) + std::max<std::int64_t>(0, span);
  out.push_back({lo, hi - lo + 1});
}

}  // namespace

void group_rows(const std::int32_t* p, std::int64_t, std::vector<Region>& out) {  // op 0
  const std::int64_t n = p[1], k = p[2];
  add(out, p[0], n);
  if (k >= 0) add(out, p[3], k + 1);
  if (k >= 1) add(out, p[4], n);
}

void group_sums_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 1
  const std::int64_t K = p[6];
  const std::int64_t groups = K >= 1 ? h / K : 1, items = K >= 1 ? groups * K : h;
  if (items < 1) return;
  add(out, p[0], groups + 1);
  add(out, p[5], items);
}

void pair_codes_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 2
  if (p[4] != 2) {
    add(out, p[0], h);
    add(out, p[1], h);
  }
  add(out, p[2], h);
}

void error_terms_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 3
  add(out, p[0], h);
  const std::int64_t width = p[3];
  add(out, p[1], p[6] == 1 ? (width == 0 ? 1 : std::min(width < 0 ? -width : width, h)) : h);
  add(out, p[2], h);
  if (p[4] == 4 || p[4] == 5) add(out, p[5], 1);
}

void argsort_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 4
  const std::int64_t n = p[1];
  if (n < 1) return;
  strided(out, p[0], h, n, p[2]);
  add(out, p[3], h * n);
}

void percentile_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 5
  const std::int64_t n = p[1];
  if (n < 1) return;  // such a problem writes nothing
  strided(out, p[0], h, n, p[2]);
  add(out, p[3], h * n);
  if (p[4] >= 0) add(out, p[4], n);
  add(out, p[5], 1);
  add(out, p[7], h);
  add(out, p[8], h * n);
}

void colmax_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 6
  const auto rec = core::slots_of<colmax::ColmaxSlots>(p);
  strided(out, rec.x, h, std::max<std::int64_t>(rec.rows, 1), rec.stride);
  add(out, rec.out, h);
}

void row_terms_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 8
  const std::int64_t n = p[1], kind = p[4], k = p[5];
  if (kind < 0 || kind > 9) return;
  add(out, p[3], h);
  if (kind <= 4) {
    add(out, p[2], h);
    if (kind == 3) {
      strided(out, p[0], 1, h, n);  // column 0 of every row
    } else if (n >= 1) {
      add(out, p[0], h * n);
    }
    return;
  }
  if (n < 1) return;
  add(out, p[0], h * n);
  add(out, p[2], h * n);
  if (kind == 5) add(out, p[6], k >= 1 ? std::min(k, n) : n);
  if (kind == 9) add(out, p[6], (k >= 1 && k < n) ? k : n);
}

void centroid_dist_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {  // op 9
  const std::int64_t n = p[1];
  if (n >= 1) {
    add(out, p[0], h * n);
    add(out, p[2], h);
  }
  add(out, p[4], h);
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
  if (row == nullptr || row->checks == nullptr || r[1] < 1) return;
  row->checks(r + 2, r[1], out);
}

void check_program(const std::int32_t* program, std::int64_t n_records, std::int64_t arena_len) {
  std::vector<Region> rs;
  for (std::int64_t i = 0; i < n_records; ++i) {
    const std::int32_t* r = program + i * 16;
    regions(r, rs);
    for (const Region& g : rs) {
      if (g.at < 0 || g.len > arena_len || g.at > arena_len - g.len) {
        throw Refusal("x_metrics: record " + std::to_string(i) + " (op " + std::to_string(r[0]) +
                      ") reaches outside the arena");
      }
    }
  }
}

}  // namespace deruzo::x_metrics::extent
