/*
 * Computes per-column F statistics and p-values, and on request correlations, from sums formed per
 * block of rows and then folded together. Each record p holds offsets into the float arena a,
 * through which the passes hand on their results. The class test needs its within pass before its
 * finish; the regression test runs block sums, means, centred products and finish in that order.
 * The range functions do the same work as the part units with one vector lane per column. Target
 * partials belong to column 0, so a single item per block writes them.
 */
#include "x_prep/select_blocked.hpp"

#include <bit>

#include "checks/numerics.hpp"
#include "x_prep/blocked/col_stats.hpp"
#include "x_prep/col_lanes.hpp"
#include "x_prep/common.hpp"
#include "x_prep/stats.hpp"

namespace deruzo::x_prep::select_blocked {

namespace {

using blocked::col_stats::kBlockRows;

inline float dnan() { return std::bit_cast<float>(0x7FC00000u); }
inline void add(float& acc, float term) { acc = flush(flush(acc) + flush(term)); }

// Partial (b, j) of the nb blocks at base, block stride s, added in block order.
float fold(const float* a, int64_t base, int64_t nb, int64_t s, int64_t j) {
  // The chain starts at zero, so nb = 0 gives 0. With base 100, s = 3 and j = 1, three blocks are
  // read at 101, 104 and 107.
  float acc = 0.0f;
  for (int64_t b = 0; b < nb; ++b) add(acc, a[base + b * s + j]);
  return acc;
}

}  // namespace

void fcb_part_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<FcbPartSlots>(p);
  const int64_t d = rec.cols;
  // With d = 3, item 7 is block 2, column 1; the loop then visits that block's rows only.
  const auto [b, j] = split(i, d);
  const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
  float acc = 0.0f;
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t k = fcode(a[int64_t{rec.labels} + r]);
    // Skipped before the mean is read, since a negative code would index in front of the means
    // table.
    if (k < 0) continue;
    const float dv = flush(flush(a[int64_t{rec.x} + r * d + j]) - flush(a[int64_t{rec.means} + k * d + j]));
    add(acc, flush(dv * dv));
  }
  a[int64_t{rec.within} + i] = flush(acc);
}

void fcb_fin_unit(int64_t j, float* a, const int32_t* p) {
  const auto rec = core::slots_of<FcbFinSlots>(p);
  const int64_t N = rec.rows, d = rec.cols, nb = rec.blocks, K = rec.classes;
  // The grand mean comes from the class counts and means, without another pass over X. Counts 2
  // and 3 with means 1 and 2 give total 8, g = 8 / 5 = 1.6 and ssb = 2 · 0.36 + 3 · 0.16 = 1.2.
  float total = 0.0f;
  for (int64_t k = 0; k < K; ++k)
    add(total, flush(flush(a[int64_t{rec.counts} + k]) * flush(a[int64_t{rec.means} + k * d + j])));
  const float g = flush(flush(total) / flush(static_cast<float>(N)));
  float ssb = 0.0f;
  for (int64_t k = 0; k < K; ++k) {
    const float dv = flush(flush(a[int64_t{rec.means} + k * d + j]) - g);
    add(ssb, flush(flush(a[int64_t{rec.counts} + k]) * flush(dv * dv)));
  }
  // These defaults cover a within sum of zero: NaN when the class means do not differ or K < 2,
  // infinity with p = 0 when they do differ. A positive ssw replaces them below.
  float F = dnan(), pv = dnan();
  if (ssb > 0.0f && K >= 2) {
    F = INFINITY;
    pv = 0.0f;
  }
  if (nb >= 1) {
    const float ssw = fold(a, rec.within, nb, d, j);
    if (K >= 2 && ssw > 0.0f) {
      // With K = 2, N = 5, ssb = 1.2 and ssw = 0.6 the degrees of freedom are 1 and 3, so F = 1.2
      // / 0.2 = 6.
      const float dfb = static_cast<float>(K - 1), dfw = static_cast<float>(N - K);
      F = flush(flush(ssb / dfb) / flush(ssw / dfw));
      pv = stats::f_sf(dfb, dfw, F);
    }
  }
  a[int64_t{rec.f_out} + j] = flush(F);
  a[int64_t{rec.pvalue_out} + j] = flush(pv);
}

void frb_part1_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<FrbPart1Slots>(p);
  const int64_t d = rec.cols;
  const auto [b, j] = split(i, d);
  const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
  float sx = 0.0f;
  for (int64_t r = r0; r < r1; ++r) add(sx, a[int64_t{rec.x} + r * d + j]);
  a[int64_t{rec.col_sums} + i] = flush(sx);
  // The target has no column of its own, so column 0's item sums it and stores by block number b,
  // not by i.
  if (j == 0) {
    float sy = 0.0f;
    for (int64_t r = r0; r < r1; ++r) add(sy, a[int64_t{rec.target} + r]);
    a[int64_t{rec.target_sums} + b] = flush(sy);
  }
}

void frb_mean_unit(int64_t j, float* a, const int32_t* p) {
  const auto rec = core::slots_of<FrbMeanSlots>(p);
  const int64_t nb = rec.blocks;
  const float Nf = flush(static_cast<float>(rec.rows));
  // Reads the partials of all nb blocks, so the block sums must be complete. Column partials lie
  // rec.stride apart, target partials one apart.
  a[int64_t{rec.col_means} + j] = flush(flush(fold(a, rec.col_sums, nb, rec.stride, j)) / Nf);
  if (j == 0) a[rec.target_mean] = flush(flush(fold(a, rec.target_sums, nb, 1, 0)) / Nf);
}

void frb_part2_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<FrbPart2Slots>(p);
  const int64_t d = rec.cols;
  const auto [b, j] = split(i, d);
  const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
  // Without centring both means are 0 and neither mean slot is read, so this pass then does not
  // depend on the mean pass.
  const bool centre = rec.col_means >= 0;
  const float mx = centre ? flush(a[int64_t{rec.col_means} + j]) : 0.0f, my = centre ? flush(a[rec.target_mean]) : 0.0f;
  float sxy = 0.0f, sxx = 0.0f, syy = 0.0f;
  for (int64_t r = r0; r < r1; ++r) {
    const float dx = flush(flush(a[int64_t{rec.x} + r * d + j]) - mx),
                dy = flush(flush(a[int64_t{rec.target} + r]) - my);
    add(sxy, flush(dx * dy));
    add(sxx, flush(dx * dx));
    add(syy, flush(dy * dy));
  }
  a[int64_t{rec.cross} + i] = flush(sxy);
  a[int64_t{rec.col_squares} + i] = flush(sxx);
  // Every column of the block forms the same syy; only column 0 stores it.
  if (j == 0) a[int64_t{rec.target_squares} + b] = flush(syy);
}

namespace {

// Items [begin, end) in runs of up to col_lanes::kCols columns of one block: f(b, j, w).
template <class F>
void by_column_runs(int64_t begin, int64_t end, int64_t d, F f) {
  // A run ends at the block's last column, so all its lanes share one row range. If kCols is at
  // least 5, d = 5 and items [3, 12) give (b, j, w) = (0, 3, 2), (1, 0, 5) and (2, 0, 2).
  while (begin < end) {
    const auto [b, j] = split(begin, d);
    int64_t w = d - j < col_lanes::kCols ? d - j : col_lanes::kCols;
    if (end - begin < w) w = end - begin;
    f(b, j, w);
    begin += w;
  }
}

}  // namespace

void frb_part1_range(int64_t begin, int64_t end, float* a, const int32_t* p) {
  using namespace col_lanes;
  const auto rec = core::slots_of<FrbPart1Slots>(p);
  const int64_t d = rec.cols;
  by_column_runs(begin, end, d, [&](int64_t b, int64_t j, int64_t w) {
    const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
    const float* x = a + int64_t{rec.x} + j;
    const Mask mask(w);
    __m256 v[kVecs], sx[kVecs];
    zero(sx);
    for (int64_t r = r0; r < r1; ++r) {
      load(x + r * d, mask, v);
      // Lanes are never added to each other: each keeps its column's chain in row order, as
      // frb_part1_unit does, because regrouping the additions could change the rounding.
      for (int64_t q = 0; q < kVecs; ++q) sx[q] = add8(sx[q], v[q]);
    }
    // All kCols lanes go to a local array and just the first w are copied, so cells that belong to
    // other items stay untouched.
    float out[kCols];
    store(out, sx);
    for (int64_t c = 0; c < w; ++c) a[int64_t{rec.col_sums} + b * d + j + c] = out[c];
    // Only the run that starts at column 0 holds the item that owns the target sum; a range that
    // begins mid-block leaves it to the range holding that item.
    if (j == 0) {
      float sy = 0.0f;
      for (int64_t r = r0; r < r1; ++r) add(sy, a[int64_t{rec.target} + r]);
      a[int64_t{rec.target_sums} + b] = flush(sy);
    }
  });
}

void frb_part2_range(int64_t begin, int64_t end, float* a, const int32_t* p) {
  using namespace col_lanes;
  const auto rec = core::slots_of<FrbPart2Slots>(p);
  const int64_t d = rec.cols;
  const bool centre = rec.col_means >= 0;
  const float my = centre ? flush(a[rec.target_mean]) : 0.0f;
  by_column_runs(begin, end, d, [&](int64_t b, int64_t j, int64_t w) {
    const auto [r0, r1] = block_of(b, rec.rows, kBlockRows);
    const float* x = a + int64_t{rec.x} + j;
    const Mask mask(w);
    __m256 v[kVecs], mx[kVecs], vxy[kVecs], vxx[kVecs];
    // Zero means let the uncentred case share the loop below, as subtracting 0 leaves the values
    // unchanged.
    if (centre)
      load(a + int64_t{rec.col_means} + j, mask, mx);
    else
      zero(mx);
    zero(vxy);
    zero(vxx);
    float syy = 0.0f;
    for (int64_t r = r0; r < r1; ++r) {
      const float dy = flush(flush(a[int64_t{rec.target} + r]) - my);
      const __m256 vy = _mm256_set1_ps(dy);
      load(x + r * d, mask, v);
      for (int64_t q = 0; q < kVecs; ++q) {
        const __m256 dx = flush8(_mm256_sub_ps(v[q], mx[q]));
        vxy[q] = add8(vxy[q], flush8(_mm256_mul_ps(dx, vy)));
        vxx[q] = add8(vxx[q], flush8(_mm256_mul_ps(dx, dx)));
      }
      // dy is the same for every lane, so its squares are summed as a scalar, and only in the run
      // that will store them.
      if (j == 0) add(syy, flush(dy * dy));
    }
    float oxy[kCols], oxx[kCols];
    store(oxy, vxy);
    store(oxx, vxx);
    for (int64_t c = 0; c < w; ++c) {
      a[int64_t{rec.cross} + b * d + j + c] = oxy[c];
      a[int64_t{rec.col_squares} + b * d + j + c] = oxx[c];
    }
    if (j == 0) a[int64_t{rec.target_squares} + b] = flush(syy);
  });
}

void frb_fin_unit(int64_t j, float* a, const int32_t* p) {
  const auto rec = core::slots_of<FrbFinSlots>(p);
  const int64_t nb = rec.blocks, s = rec.stride, N = rec.rows;
  const float sxy = fold(a, rec.cross, nb, s, j), sxx = fold(a, rec.col_squares, nb, s, j),
              syy = fold(a, rec.target_squares, nb, 1, 0);
  const int64_t dof = rec.centred != 0 ? N - 2 : N - 1;
  const float M = flush(static_cast<float>(dof));
  const bool finite = rec.finite != 0;
  // These results stand when the column or the target has no variation, where r would be 0 / 0.
  float F = finite ? 0.0f : dnan(), pv = finite ? 1.0f : dnan(), r = finite ? 0.0f : dnan();
  if (sxx > 0.0f && syy > 0.0f) {
    using checks::numerics::portable_sqrtf;
    // The roots are taken before multiplying because sxx · syy can overflow: two sums of 1e20
    // would give 1e40, beyond float range, while their roots give 1e20.
    r = flush(flush(sxy) / flush(flush(portable_sqrtf(sxx)) * flush(portable_sqrtf(syy))));
    const float r2 = flush(r * r);
    // Rounding can bring r2 to 1 or above, where 1 - r2 would be zero or negative, so a perfect
    // fit gets its result directly.
    if (r2 >= 1.0f) {
      F = finite ? std::bit_cast<float>(0x7F7FFFFFu) : INFINITY;
      pv = 0.0f;
    } else {
      // For sxy = 3, sxx = 4 and syy = 9, r = 3 / (2 · 3) = 0.5 and r2 = 0.25; with M = 6, F = 6 ·
      // 0.25 / 0.75 = 2.
      F = flush(M * flush(r2 / flush(1.0f - r2)));
      pv = stats::f_sf(1.0f, M, F);
    }
  }
  a[int64_t{rec.f_out} + j] = flush(F);
  a[int64_t{rec.pvalue_out} + j] = flush(pv);
  if (rec.r_out >= 0) a[int64_t{rec.r_out} + j] = flush(r);
}

}  // namespace deruzo::x_prep::select_blocked
