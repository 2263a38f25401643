#include "x_metrics/extent_curves.hpp"

#include <algorithm>

namespace deruzo::x_metrics::extent {
namespace {

void add(std::vector<Region>& out, std::int64_t at, std::int64_t len) {
  if (len > 0) out.push_back({at, len});
}

}  // namespace

void curve_points_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {
  const std::int64_t n = p[4];
  add(out, p[9], h);  // K is written even for empty problems
  if (n < 1) return;
  const std::int64_t span = (n - 1) * p[1];
  const std::int64_t lo = p[0] + std::min<std::int64_t>(0, span), hi = p[0] + (h - 1) + std::max<std::int64_t>(0, span);
  add(out, lo, hi - lo + 1);
  add(out, p[2], h * n);
  if (p[3] >= 0) add(out, p[3], n);
  for (const int k : {5, 6, 7, 8}) add(out, p[k], h * n);
  if (p[11] != 1) return;
  add(out, p[10], h * n);
  if (p[12] >= 1) {
    add(out, p[12], 3 * h * n);
    add(out, p[13], h);
  }
}

void area_fold_rows(const std::int32_t* p, std::int64_t h, std::vector<Region>& out) {
  const std::int64_t n = p[0];
  add(out, p[3], h);
  add(out, p[4], 10 * h);
  if (n < 1) return;
  add(out, p[1], h * n);
  add(out, p[2], h * n);
}

}  // namespace deruzo::x_metrics::extent
