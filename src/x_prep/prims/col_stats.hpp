#pragma once
// Per-column statistics and scaling units of the interpreter: NaN-aware column summaries,
// interpolated quantiles of sorted columns, scale and centre parameters, sums of squares
// and the affine scaling of single elements. Every value loaded and every result is flushed
// on the bits; every sum runs in strict row order, one value at a time, without fused
// multiply-adds, so an item's bits never depend on how the items are spread over workers.
// Each unit writes only the cells of its own item.
#include <cmath>

#include "checks/numerics.hpp"
#include "core/record_slots.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::prims::col_stats {

// Below this a scale counts as zero and becomes 1 (ten float32 machine epsilons).
inline constexpr float kTinyScale = 1.1920929e-6f;
inline float default_nan() { return std::bit_cast<float>(0x7FC00000u); }

// Running minimum, maximum and largest magnitude of non-NaN values, all +0 before the first.
// Strict comparisons: of equal values (-0 and +0 too) the earlier stays.
struct Extremes {
  float lo = 0.0f, hi = 0.0f, maxabs = 0.0f;
  bool seen = false;
  void add(float x) {
    if (!seen) {
      lo = x;
      hi = x;
      seen = true;
    } else {
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    const float ax = std::fabs(x);
    if (ax > maxabs) maxabs = ax;
  }
};

// The slots of an op 1 or op 71 record (and op 8's, in codes.hpp), p0 first: a column scan
// of a strided matrix with one output cell per column.
struct ColumnScanSlots {
  std::int32_t x;       // the matrix (column i at x + i)
  std::int32_t rows;    // its rows
  std::int32_t stride;  // its row stride (also the stride of op 1's output rows)
  std::int32_t out;     // the results (column i at out + i)
};

// Op 1, item = column i of the rows × (row stride) matrix at x (slots: ColumnScanSlots):
// count of non-NaN values, mean, population variance, minimum, maximum, largest magnitude at
// out + i + k·stride, k = 0..5. A column without values gives count 0 and +0 for the rest; of
// equal extremes the earlier stays.
inline void col_stats_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ColumnScanSlots>(p);
  const int64_t base = int64_t{rec.x} + i, rows = rec.rows, s = rec.stride, out = int64_t{rec.out} + i;
  int64_t count = 0;
  float sum = 0.0f;
  Extremes ext;
  for (int64_t r = 0; r < rows; ++r) {
    const float x = flush(a[base + r * s]);
    if (std::isnan(x)) continue;
    ext.add(x);
    ++count;
    sum = flush(sum + x);
  }
  const float c = static_cast<float>(count);
  float mean = 0.0f, var = 0.0f;
  if (count > 0) {
    mean = flush(sum / c);
    float ss = 0.0f;
    for (int64_t r = 0; r < rows; ++r) {
      const float x = flush(a[base + r * s]);
      if (std::isnan(x)) continue;
      const float d = flush(x - mean);
      ss = flush(ss + flush(d * d));
    }
    var = flush(ss / c);
  }
  const float stats[6] = {c, mean, var, ext.lo, ext.hi, ext.maxabs};
  for (int64_t k = 0; k < 6; ++k) a[out + k * s] = flush(stats[k]);
}

// The slots of an op 2 record, p0 first.
struct QuantileSlots {
  std::int32_t sorted;    // the sorted columns (column c at sorted + c·len)
  std::int32_t len;       // values per column (the count when counts < 0)
  std::int32_t unused;    // not read
  std::int32_t levels;    // the quantile levels
  std::int32_t n_levels;  // their number
  std::int32_t out;       // the results (item i at out + i)
  std::int32_t counts;    // optional (< 0: none) per-column count cells
};

// Op 2, item = column · n_levels + level index (slots: QuantileSlots): the level at levels +
// (i mod n_levels) of the column's first n sorted values (n from the optional count cells,
// else len), interpolated from the nearer end, at out + i. n <= 0 gives +0.
inline void quantile_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QuantileSlots>(p);
  const auto [col, k] = split(i, rec.n_levels);
  const int64_t n = rec.counts >= 0 ? fcode(a[int64_t{rec.counts} + col]) : int64_t{rec.len};
  const int64_t out = int64_t{rec.out} + i;
  if (n <= 0) {
    a[out] = 0.0f;
    return;
  }
  const float q = flush(a[int64_t{rec.levels} + k]);
  const float pos = flush(static_cast<float>(n - 1) * q);
  int64_t lo = code_of(pos);
  if (lo < 0) lo = 0;
  if (lo > n - 1) lo = n - 1;
  const int64_t hi = lo + 1 < n - 1 ? lo + 1 : n - 1;
  const float frac = flush(pos - static_cast<float>(lo));
  const int64_t col_base = int64_t{rec.sorted} + col * rec.len;
  const float va = flush(a[col_base + lo]), vb = flush(a[col_base + hi]);
  const float d = flush(vb - va);
  float r;
  if (frac >= 0.5f)
    r = flush(vb - flush(d * flush(1.0f - frac)));
  else
    r = flush(va + flush(d * frac));
  a[out] = flush(r);
}

// The slots of an op 3 record, p0 first.
struct AffineSlots {
  std::int32_t x;       // the row-major matrix
  std::int32_t unused;  // not read
  std::int32_t cols;    // its columns
  std::int32_t centre;  // optional (< 0: none) per-column centres
  std::int32_t scale;   // optional (< 0: none) per-column scales
  std::int32_t out;     // the results (element i at out + i)
};

// Op 3, item = element i of the matrix (slots: AffineSlots): minus the optional centre, over
// the optional scale of its column, at out + i. A NaN passes with its bits.
inline void affine_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<AffineSlots>(p);
  const int64_t col = split(i, rec.cols).second;
  const int64_t out = int64_t{rec.out} + i;
  const float x = a[int64_t{rec.x} + i];
  if (std::isnan(x)) {
    copy_bits(a, out, int64_t{rec.x} + i);
    return;
  }
  float v = flush(x);
  if (rec.centre >= 0) v = flush(v - flush(a[int64_t{rec.centre} + col]));
  if (rec.scale >= 0) v = flush(v / flush(a[int64_t{rec.scale} + col]));
  a[out] = flush(v);
}

inline float nonzero_scale(float x) { return x < kTinyScale ? 1.0f : x; }

// The slots of an op 4 record, p0 first.
struct ScaleParamsSlots {
  std::int32_t in;          // the given scales, or the statistics records (column i at in + i·record_len)
  std::int32_t record_len;  // the length of a statistics record
  std::int32_t unused;      // not read
  std::int32_t centre_out;  // optional (< 0: none) centres out
  std::int32_t scale_out;   // scales out (optional in derived mode)
  std::int32_t given;       // != 0: the scales are given
  std::int32_t lo_at;       // offset of the spread's low end in a record
  std::int32_t hi_at;       // offset of the spread's high end in a record
  std::int32_t centre_at;   // offset of the centre in a record
};

// Op 4, item = column i (slots: ScaleParamsSlots). Given mode: the scale at in + i, made 1
// below the tiny limit, at scale_out + i. Derived mode: in the record at in + i·record_len,
// the centre (offset centre_at) to the optional centre_out + i and the spread (offset hi_at
// minus offset lo_at), made 1 below the limit, to the optional scale_out + i.
inline void scale_params_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ScaleParamsSlots>(p);
  if (rec.given != 0) {
    a[int64_t{rec.scale_out} + i] = nonzero_scale(flush(a[int64_t{rec.in} + i]));
    return;
  }
  const int64_t b = int64_t{rec.in} + i * rec.record_len;
  if (rec.centre_out >= 0) a[int64_t{rec.centre_out} + i] = flush(a[b + rec.centre_at]);
  if (rec.scale_out >= 0)
    a[int64_t{rec.scale_out} + i] = nonzero_scale(flush(flush(a[b + rec.hi_at]) - flush(a[b + rec.lo_at])));
}

// The slots of an op 62 record, p0 first.
struct VarPtpSlots {
  std::int32_t stats;      // the statistics block (variance row 2, minimum row 3, maximum row 4)
  std::int32_t stride;     // its row stride
  std::int32_t out;        // the results (column i at out + i)
  std::int32_t use_range;  // != 0: the range when it is smaller
};

// Op 62, item = column i of the statistics block (slots: VarPtpSlots): its variance, or its
// range when use_range != 0 and the range is smaller, at out + i.
inline void var_ptp_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<VarPtpSlots>(p);
  const int64_t b = int64_t{rec.stats} + i, s = rec.stride;
  float v = flush(a[b + 2 * s]);
  if (rec.use_range != 0) {
    const float range = flush(flush(a[b + 4 * s]) - flush(a[b + 3 * s]));
    if (range < v) v = range;
  }
  a[int64_t{rec.out} + i] = flush(v);
}

// Op 71, item = column i of the rows × (row stride) matrix at x (slots: ColumnScanSlots): the
// sum of squares in row order, NaN included, at out + i.
inline void sqsum_cols_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ColumnScanSlots>(p);
  const int64_t base = int64_t{rec.x} + i, rows = rec.rows, s = rec.stride;
  float acc = 0.0f;
  for (int64_t r = 0; r < rows; ++r) {
    const float x = flush(a[base + r * s]);
    acc = flush(acc + flush(x * x));
  }
  a[int64_t{rec.out} + i] = flush(acc);
}

// The slots of an op 101 record, p0 first.
struct ScalerStatsSlots {
  std::int32_t x;        // the matrix (column i at x + i)
  std::int32_t rows;     // its rows
  std::int32_t stride;   // its row stride (also the stride of the output rows)
  std::int32_t weights;  // optional (< 0: none) row weights
  std::int32_t out;      // total, mean and variance of column i at out + i + k·stride
};

// Op 101, item = column i of the rows × (row stride) matrix at x, with optional row weights
// (slots: ScalerStatsSlots): total weight (or count), mean and variance at out + i + k·stride.
// NaN values and zero weights skip their rows; a constant column gets its first value and
// variance 0 without any division; no usable row gives total 0 and NaN mean and variance.
inline void scaler_stats_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<ScalerStatsSlots>(p);
  const int64_t base = int64_t{rec.x} + i, rows = rec.rows, s = rec.stride, out = int64_t{rec.out} + i;
  const bool weighted = rec.weights >= 0;
  const int64_t wb = rec.weights;
  // The row's value and weight, or false when the row is skipped.
  auto row = [&](int64_t r, float& x, float& w) {
    x = flush(a[base + r * s]);
    if (std::isnan(x)) return false;
    w = 1.0f;
    if (weighted) {
      w = flush(a[wb + r]);
      if (w == 0.0f) return false;
    }
    return true;
  };
  int64_t used = 0;
  bool constant = true;
  float first = 0.0f, sx = 0.0f, sw = 0.0f;
  for (int64_t r = 0; r < rows; ++r) {
    float x, w;
    if (!row(r, x, w)) continue;
    if (used == 0)
      first = x;
    else if (x != first)
      constant = false;
    ++used;
    if (weighted) {
      sx = flush(sx + flush(w * x));
      sw = flush(sw + w);
    } else {
      sx = flush(sx + x);
    }
  }
  const float total = weighted ? flush(sw) : static_cast<float>(used);
  float mean, var;
  if (used == 0) {
    mean = default_nan();
    var = default_nan();
  } else if (constant) {
    mean = first;
    var = 0.0f;
  } else {
    mean = flush(sx / total);
    float ss = 0.0f;
    for (int64_t r = 0; r < rows; ++r) {
      float x, w;
      if (!row(r, x, w)) continue;
      const float d = flush(x - mean);
      float t = flush(d * d);
      if (weighted) t = flush(t * w);
      ss = flush(ss + t);
    }
    var = flush(ss / total);
  }
  a[out] = total;
  a[out + s] = flush(mean);
  a[out + 2 * s] = flush(var);
}

// The slots of an op 102 record, p0 first.
struct StdScaleSlots {
  std::int32_t var;  // the variances
  std::int32_t out;  // the scales (item i at out + i)
};

// Op 102, item = variance i at var + i (slots: StdScaleSlots): its portable square root at
// out + i; a zero gives 1, a NaN passes with its bits, a negative gives the default NaN.
inline void std_scale_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<StdScaleSlots>(p);
  const int64_t in = int64_t{rec.var} + i, out = int64_t{rec.out} + i;
  const float v = a[in];
  if (std::isnan(v)) {
    copy_bits(a, out, in);
    return;
  }
  const float f = flush(v);
  a[out] = f == 0.0f ? 1.0f : flush(checks::numerics::portable_sqrtf(f));
}

}  // namespace deruzo::x_prep::prims::col_stats
