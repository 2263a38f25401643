/*
 * Fits and applies standard and min-max scaling to a row-major n x d matrix, eight columns per AVX
 * register, with the rows shared out among parallel tasks. A fit returns one vector of consecutive
 * sections of length d: means, variances, scales for the standard fit, and minima, maxima, ranges,
 * scales, offsets for the min-max fit. The transforms take the matching sections as spans. Rounded
 * sums go through block_partials and column_totals, whose block boundaries do not depend on the
 * task count. column_scan splits by task count, so it may carry only reductions that give the same
 * result under any split.
 */
#include "preprocessing/host/scaler_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/block_fold.hpp"
#include "core/parallel.hpp"

namespace deruzo::preprocessing::host {

namespace {

// Rows per block. It has to be a power of two, because block_partials halves it down to a single
// lane.
constexpr std::int64_t kLanes = core::kFoldLanes;
constexpr std::int64_t kGroup = 8;  // columns per vector

// Vector lanes as list elements (a plain __m256i loses its alignment as a template argument).
struct I8 {
  __m256i v;
};
struct F8 {
  __m256 v;
};
struct KeyRange {
  __m256i lo, hi;
};

// Eight columns of row i starting at column 8g (lanes past d read +0).
__m256 row8(const float* x, std::int64_t d, std::int64_t i, std::int64_t g) {
  const float* p = x + i * d + g * kGroup;
  // A full load in the last group would run into the next row, or past the matrix on the last row.
  // With d = 10, group 1 copies 2 values and leaves six lanes at +0.
  if (g * kGroup + kGroup <= d) return _mm256_loadu_ps(p);
  alignas(32) float v[kGroup] = {};
  for (std::int64_t j = 0; j < d - g * kGroup; ++j) v[j] = p[j];
  return _mm256_load_ps(v);
}

// The first tree level of every column: for each block of 256 rows and each group of
// eight columns, lanes term(i, g) reduced by the flushed halving tree. Blocks are
// independent, so they run as parallel tasks over contiguous rows; the result is
// partials[b * dp + c] (dp = d rounded up to a whole group).
template <class Term>
std::vector<float> block_partials(std::int64_t n, std::int64_t d, Term term) {
  // Rounds both ways up: n = 600 gives 3 blocks, the last with 88 live rows, and d = 10 gives 2
  // groups and dp = 16. column_totals has to derive the same blocks and dp to read the partials.
  const std::int64_t blocks = (n + kLanes - 1) / kLanes, groups = (d + kGroup - 1) / kGroup, dp = groups * kGroup;
  std::vector<float> partials(static_cast<std::size_t>(blocks * dp));
  core::parallel_ranges(blocks, [&](std::int64_t b0, std::int64_t b1) {
    // Scratch is local to the task, and each block writes its own stretch of partials, so tasks
    // need no locking.
    alignas(32) __m256 lanes[kLanes];
    for (std::int64_t b = b0; b < b1; ++b) {
      const std::int64_t live = std::min(kLanes, n - b * kLanes);
      for (std::int64_t g = 0; g < groups; ++g) {
        for (std::int64_t i = 0; i < live; ++i) lanes[i] = flush8(term(b * kLanes + i, g));
        // Padding with +0 sends a short last block through the same tree as a full one.
        for (std::int64_t i = live; i < kLanes; ++i) lanes[i] = _mm256_setzero_ps();
        // Folds the upper half onto the lower: first lane i takes lane i + 128, then i + 64, down
        // to i + 1, so the total ends in lane 0. This pairing fixes the rounding, and another
        // order could change the bits.
        for (std::int64_t s = kLanes / 2; s >= 1; s /= 2)
          for (std::int64_t i = 0; i < s; ++i) lanes[i] = flush8(_mm256_add_ps(lanes[i], lanes[i + s]));
        _mm256_storeu_ps(partials.data() + b * dp + g * kGroup, lanes[0]);
      }
    }
  });
  return partials;
}

// Column totals of the block partials, each column's blocks added in order from +0.
std::vector<float> column_totals(const std::vector<float>& partials, std::int64_t n, std::int64_t d) {
  const std::int64_t blocks = (n + kLanes - 1) / kLanes, dp = (d + kGroup - 1) / kGroup * kGroup;
  std::vector<float> totals(static_cast<std::size_t>(dp));
  for (std::int64_t g = 0; g < dp; g += kGroup) {
    __m256 t = _mm256_setzero_ps();
    // Runs serially in block order, so the rounding does not depend on which task finished first.
    for (std::int64_t b = 0; b < blocks; ++b) t = flush8(_mm256_add_ps(t, _mm256_loadu_ps(partials.data() + b * dp + g)));
    _mm256_storeu_ps(totals.data() + g, t);
  }
  return totals;
}

// Reduces per-task column accumulators (one per group of eight columns) over contiguous
// row ranges: acc = step(acc, i, g) for the task's rows, then merge(total, acc) in task
// order. Used for exact reductions (masks, minima, maxima) only.
template <class Acc, class Step, class Merge>
std::vector<Acc> column_scan(std::int64_t n, std::int64_t d, Acc init, Step step, Merge merge) {
  const std::int64_t groups = (d + kGroup - 1) / kGroup;
  const std::int64_t tasks = core::host_task_count(n);
  // Every task starts from init and the results are merged afterwards, so init must be neutral for
  // both step and merge.
  std::vector<Acc> per_task(static_cast<std::size_t>(tasks * groups), init);
  auto body = [&](std::int64_t t) {
    const auto [r0, r1] = core::task_range(t, n, tasks);
    Acc* acc = per_task.data() + t * groups;
    for (std::int64_t i = r0; i < r1; ++i)
      for (std::int64_t g = 0; g < groups; ++g) acc[g] = step(acc[g], i, g);
  };
  if (tasks == 1) body(0);
  else core::host_parallelize(body, tasks);
  // Task 0 seeds the total, which requires a task count of at least 1.
  std::vector<Acc> total(per_task.begin(), per_task.begin() + groups);
  for (std::int64_t t = 1; t < tasks; ++t)
    for (std::int64_t g = 0; g < groups; ++g) total[g] = merge(total[g], per_task[t * groups + g]);
  return total;
}

// Stores the first `width` lanes of v at out[c0 ...].
void store_columns(float* out, std::int64_t c0, std::int64_t d, __m256 v) {
  alignas(32) float t[kGroup];
  _mm256_store_ps(t, v);
  // Stops at column d: with d = 10 and c0 = 8 only two lanes are written. The rest would spill
  // into the next section of the fit's output.
  for (std::int64_t j = 0; j < kGroup && c0 + j < d; ++j) out[c0 + j] = t[j];
}

// Sortable image of a float's bits: IEEE total order as unsigned order.
__m256i total_order_key(__m256 v) {
  const __m256i b = _mm256_castps_si256(v);
  const __m256i neg = _mm256_srai_epi32(b, 31);
  // Non-negative values get only their sign bit flipped and negative ones all bits, which reverses
  // their order. 1.0 (0x3F800000) becomes 0xBF800000, -1.0 (0xBF800000) becomes 0x407FFFFF, and -0
  // sorts just below +0.
  return _mm256_xor_si256(b, _mm256_or_si256(neg, _mm256_set1_epi32(static_cast<int>(0x80000000u))));
}
__m256 from_total_order_key(__m256i k) {
  // A key with its top bit set came from a non-negative float, so only that bit is flipped back;
  // any other key has all bits inverted, as in 0x407FFFFF back to 0xBF800000.
  const __m256i top = _mm256_srai_epi32(k, 31);  // all ones where the top bit is set
  const __m256i mask = _mm256_or_si256(_mm256_andnot_si256(top, _mm256_set1_epi32(-1)),
                                       _mm256_and_si256(top, _mm256_set1_epi32(static_cast<int>(0x80000000u))));
  return _mm256_castsi256_ps(_mm256_xor_si256(k, mask));
}

// Row-parallel elementwise map over n x d values: vec(v, j) for eight consecutive columns
// of one row, one(v, j) for the columns of the row's tail.
template <class Vec, class One>
void map_rows(std::span<const float> x, std::int64_t n, std::int64_t d, std::span<float> out, Vec vec, One one) {
  core::parallel_ranges(n, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      const float* row = x.data() + i * d;
      float* dst = out.data() + i * d;
      std::int64_t j = 0;
      // Values are loaded before their own cells are stored, so out may be the very same storage
      // as x.
      for (; j + kGroup <= d; j += kGroup) _mm256_storeu_ps(dst + j, vec(_mm256_loadu_ps(row + j), j));
      for (; j < d; ++j) dst[j] = one(row[j], j);
    }
  });
}

// Always reads eight values from j on, so it belongs in the vec callbacks, which map_rows calls
// only while j + 8 <= d.
__m256 f8(const float* p, std::int64_t j) { return flush8(_mm256_loadu_ps(p + j)); }

}  // namespace

std::vector<float> host_standard_fit(std::span<const float> x, std::int64_t n, std::int64_t d, std::int64_t centre,
                                     std::int64_t scale, bool* sum_overflow) {
  if (sum_overflow) *sum_overflow = false;
  const float nf = flush(static_cast<float>(n));
  std::vector<float> out(static_cast<std::size_t>(3 * d), 0.0f);
  // Zero means and unit scales are the neutral defaults, returned as they are when both steps are
  // off.
  std::fill(out.begin() + 2 * d, out.end(), 1.0f);
  if (centre == 0 && scale == 0) return out;
  const float* xp = x.data();
  const std::int64_t groups = (d + kGroup - 1) / kGroup;
  std::vector<F8> first(static_cast<std::size_t>(groups));
  // Reads row 0 without a check, so n must be at least 1 once either step is on.
  for (std::int64_t g = 0; g < groups; ++g) first[g].v = flush8(row8(xp, d, 0, g));
  // Lanes where some row differs from the first (+0 equals -0): the non-constant columns.
  const std::vector<I8> varies = column_scan(
      n, d, I8{_mm256_setzero_si256()},
      [&](I8 acc, std::int64_t i, std::int64_t g) {
        // The unordered comparison counts NaN as different, so a column containing NaN is treated
        // as varying and its NaN reaches the mean.
        const __m256 differs = _mm256_cmp_ps(flush8(row8(xp, d, i, g)), first[g].v, _CMP_NEQ_UQ);
        return I8{_mm256_or_si256(acc.v, _mm256_castps_si256(differs))};
      },
      [](I8 a, I8 b) { return I8{_mm256_or_si256(a.v, b.v)}; });
  const __m256 nf8 = _mm256_set1_ps(nf);
  const std::vector<float> sums = column_totals(block_partials(n, d, [&](std::int64_t i, std::int64_t g) {
    return row8(xp, d, i, g);
  }), n, d);
  if (sum_overflow) {
    // Looks at every column's sum, constant columns included. A NaN or infinity in the input sets
    // the flag just as an overflowing sum does.
    for (std::int64_t j = 0; j < d; ++j) *sum_overflow = *sum_overflow || !std::isfinite(sums[j]);
  }
  std::vector<F8> mean(static_cast<std::size_t>(groups));
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m256 v = _mm256_castsi256_ps(varies[g].v);
    // A constant column takes its first value as the mean, since a rounded sum divided by n could
    // miss it by a last bit.
    mean[g].v = _mm256_blendv_ps(first[g].v, flush8(_mm256_div_ps(_mm256_loadu_ps(sums.data() + g * kGroup), nf8)), v);
    // The means are written even when only scaling was asked for, because the variance needs them.
    store_columns(out.data(), g * kGroup, d, mean[g].v);
  }
  if (scale == 0) return out;
  const std::vector<float> squares = column_totals(block_partials(n, d, [&](std::int64_t i, std::int64_t g) {
    const __m256 dev = flush8(_mm256_sub_ps(flush8(row8(xp, d, i, g)), mean[g].v));
    // The mask forces constant columns to an exact +0, even for an infinite constant, where the
    // deviation would be NaN.
    return _mm256_and_ps(_mm256_castsi256_ps(varies[g].v), flush8(_mm256_mul_ps(dev, dev)));
  }), n, d);
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m256 var = flush8(_mm256_div_ps(_mm256_loadu_ps(squares.data() + g * kGroup), nf8));
    // The divisor is n, not n - 1: a column 1, 5 has mean 3, squares 4 + 4, variance 4 and scale
    // 2. A variance of 0 gets scale 1 instead, so the transform never divides by that zero.
    const __m256 zero = _mm256_cmp_ps(var, _mm256_setzero_ps(), _CMP_EQ_OQ);
    const __m256 root = flush8(checks::numerics::portable_sqrtf8(var));
    store_columns(out.data() + d, g * kGroup, d, var);
    store_columns(out.data() + 2 * d, g * kGroup, d, _mm256_blendv_ps(root, _mm256_set1_ps(1.0f), zero));
  }
  return out;
}

void host_standard_transform(std::span<const float> x, std::span<const float> means, std::span<const float> scales,
                             std::int64_t n, std::int64_t d, std::int64_t inverse, std::int64_t centre,
                             std::int64_t scale, std::span<float> out) {
  const float* mp = means.data();
  const float* sp = scales.data();
  auto vec = [&](__m256 v, std::int64_t j) {
    if (inverse == 0) {
      // Only the value 1 turns a step on; with both off, v passes through unflushed. The inverse
      // runs the steps in opposite order: with mean 3 and scale 2, 5 becomes 1, and 1·2 + 3
      // returns 5.
      if (centre == 1) v = flush8(_mm256_sub_ps(flush8(v), f8(mp, j)));
      if (scale == 1) v = flush8(_mm256_div_ps(flush8(v), f8(sp, j)));
    } else {
      if (scale == 1) v = flush8(_mm256_mul_ps(flush8(v), f8(sp, j)));
      if (centre == 1) v = flush8(_mm256_add_ps(flush8(v), f8(mp, j)));
    }
    return v;
  };
  // Has to match vec step for step, because d decides which columns take the scalar path.
  auto one = [&](float v, std::int64_t j) {
    if (inverse == 0) {
      if (centre == 1) v = flush(flush(v) - flush(mp[j]));
      if (scale == 1) v = flush(flush(v) / flush(sp[j]));
    } else {
      if (scale == 1) v = flush(flush(v) * flush(sp[j]));
      if (centre == 1) v = flush(flush(v) + flush(mp[j]));
    }
    return v;
  };
  map_rows(x, n, d, out, vec, one);
}

std::vector<float> host_minmax_fit(std::span<const float> x, std::int64_t n, std::int64_t d, float low, float high) {
  const float span = flush(flush(high) - flush(low));
  std::vector<float> out(static_cast<std::size_t>(5 * d), 0.0f);
  const float* xp = x.data();
  const std::int64_t groups = (d + kGroup - 1) / kGroup;
  // Smallest and largest total-order keys per column; min and max are exact, so per-task
  // results merge in any order.
  const std::vector<KeyRange> keys = column_scan(
      n, d, KeyRange{_mm256_set1_epi32(-1), _mm256_setzero_si256()},
      [&](KeyRange acc, std::int64_t i, std::int64_t g) {
        // Keys come from the unflushed values, so the stored minimum and maximum carry the exact
        // bits of an input element.
        const __m256i k = total_order_key(row8(xp, d, i, g));
        // Integer comparison of keys gives one answer for any order of rows, which float min and
        // max do not for NaN or for zeros of different sign.
        return KeyRange{_mm256_min_epu32(acc.lo, k), _mm256_max_epu32(acc.hi, k)};
      },
      [](KeyRange a, KeyRange b) { return KeyRange{_mm256_min_epu32(a.lo, b.lo), _mm256_max_epu32(a.hi, b.hi)}; });
  const __m256 span8 = _mm256_set1_ps(span), low8 = _mm256_set1_ps(flush(low));
  const __m256 threshold = _mm256_set1_ps(std::bit_cast<float>(0x35A00000u)), one8 = _mm256_set1_ps(1.0f);
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m256 mn = from_total_order_key(keys[g].lo), mx = from_total_order_key(keys[g].hi);
    const __m256 range = flush8(_mm256_sub_ps(flush8(mx), flush8(mn)));
    // A range below the threshold is replaced by 1 as divisor, while the stored range keeps its
    // real value. A NaN range fails the comparison and is used as it is.
    const __m256 divisor = _mm256_blendv_ps(range, one8, _mm256_cmp_ps(range, threshold, _CMP_LT_OQ));
    const __m256 sc = flush8(_mm256_div_ps(span8, divisor));
    // For bounds 0 and 1 and a column from 2 to 6: range 4, scale 0.25, offset 0 - 2·0.25 = -0.5,
    // so 4 maps to -0.5 + 1 = 0.5. A constant column has divisor 1 and maps to low, up to
    // rounding.
    const __m256 off = flush8(_mm256_sub_ps(low8, flush8(_mm256_mul_ps(flush8(mn), sc))));
    const std::int64_t c0 = g * kGroup;
    store_columns(out.data(), c0, d, mn);
    store_columns(out.data() + d, c0, d, mx);
    store_columns(out.data() + 2 * d, c0, d, range);
    store_columns(out.data() + 3 * d, c0, d, sc);
    store_columns(out.data() + 4 * d, c0, d, off);
  }
  return out;
}

void host_minmax_transform(std::span<const float> x, std::span<const float> scales, std::span<const float> offsets,
                           std::int64_t n, std::int64_t d, std::int64_t inverse, std::int64_t clip, float low,
                           float high, std::span<float> out) {
  const float* sp = scales.data();
  const float* op = offsets.data();
  const __m256 low8 = _mm256_set1_ps(low), high8 = _mm256_set1_ps(high);
  auto vec = [&](__m256 v, std::int64_t j) {
    // The inverse returns here, so clip has no effect on it. With offset -0.5 and scale 0.25, 0.5
    // gives 1 / 0.25 = 4.
    if (inverse == 1) return flush8(_mm256_div_ps(flush8(_mm256_sub_ps(flush8(v), f8(op, j))), f8(sp, j)));
    v = flush8(_mm256_add_ps(f8(op, j), flush8(_mm256_mul_ps(flush8(v), f8(sp, j)))));
    if (clip == 1) {
      // The ordered comparisons are false for NaN, so clipping leaves NaN in place. The upper
      // bound is applied last and wins if low exceeds high.
      v = _mm256_blendv_ps(v, low8, _mm256_cmp_ps(low8, v, _CMP_GT_OQ));
      v = _mm256_blendv_ps(v, high8, _mm256_cmp_ps(high8, v, _CMP_LT_OQ));
    }
    return v;
  };
  auto one = [&](float v, std::int64_t j) {
    if (inverse == 1) return flush(flush(flush(v) - flush(op[j])) / flush(sp[j]));
    v = flush(flush(op[j]) + flush(flush(v) * flush(sp[j])));
    // Same tests in the same order as the vector path, with the bounds likewise unflushed, so a
    // column's result does not depend on its position in the row.
    if (clip == 1) {
      if (low > v) v = low;
      if (high < v) v = high;
    }
    return v;
  };
  map_rows(x, n, d, out, vec, one);
}

}  // namespace deruzo::preprocessing::host
