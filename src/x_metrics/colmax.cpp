/*
 * Computes column maxima either in one pass per column or in two stages, where per-block maxima
 * are written as (value, valid) pairs and then folded per column. The fold reads every block
 * record of its column, so the block stage must be complete first. Blocks skip NaNs, which is why
 * the fold looks at row 0 again.
 */
#include "x_metrics/colmax.hpp"

#include <algorithm>
#include <cmath>

namespace deruzo::x_metrics::colmax {

void task_colmax(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto rec = core::slots_of<ColmaxSlots>(p);
  const std::int64_t x = rec.x, n = rec.rows, stride = rec.stride, out = rec.out;
  for (std::int64_t i = lo; i < hi; ++i) {
    float m = a.ff(x + i);
    for (std::int64_t r = 1; r < n; ++r) {
      const float v = a.ff(x + i + r * stride);
      if (v > m) m = v;
    }
    a.set_f(out + i, flush(m));
  }
}

void task_block_max(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<BlockMaxSlots>(p);
  const std::int64_t x = s.x, n = s.rows, stride = s.stride, S = s.block_max, nb = s.blocks, bs = s.block_rows;
  for (std::int64_t e = lo; e < hi; ++e) {
    // Item e = i * nb + b: with 3 blocks, item 7 is column 2, block 1. The last block stops at n.
    const std::int64_t i = e / nb, b = e - i * nb, end = std::min(bs * b + bs, n);
    bool valid = false;
    float m = 0.0f;
    for (std::int64_t r = bs * b; r < end; ++r) {
      const float v = a.ff(x + i + r * stride);
      if (std::isnan(v)) continue;
      if (!valid || v > m) m = v;
      valid = true;
    }
    a.set_f(S + 2 * e, valid ? m : 0.0f);
    a.set_i32(S + 2 * e + 1, valid ? 1 : 0);
  }
}

void task_fold_max(const common::Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const auto s = core::slots_of<FoldMaxSlots>(p);
  const std::int64_t x = s.x, S = s.block_max, nb = s.blocks, out = s.out;
  for (std::int64_t i = lo; i < hi; ++i) {
    const float x0 = a.ff(x + i);
    float m = x0;
    // A NaN in row 0 is the result, as in the direct form, where no comparison with it succeeds.
    if (!std::isnan(x0)) {
      bool any = false;
      for (std::int64_t b = 0; b < nb; ++b) {
        const std::int64_t e = i * nb + b;
        if (a.i32(S + 2 * e + 1) == 0) continue;
        const float v = a.f(S + 2 * e);
        if (!any || v > m) m = v;
        any = true;
      }
    }
    a.set_f(out + i, flush(m));
  }
}

}  // namespace deruzo::x_metrics::colmax
