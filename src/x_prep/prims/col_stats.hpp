#pragma once
// Per-column statistics and scaling units of the interpreter: NaN-aware column summaries,
// interpolated quantiles of sorted columns, scale and centre parameters, sums of squares
// and the affine scaling of single elements. Every value loaded and every result is flushed
// on the bits; every sum runs in strict row order, one value at a time, without fused
// multiply-adds, so an item's bits never depend on how the items are spread over workers.
// Each unit writes only the cells of its own item.
#include <cmath>

#include "checks/numerics.hpp"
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

// Op 1, item = column i of the p1 × (stride p2) matrix at p0: count of non-NaN values, mean,
// population variance, minimum, maximum, largest magnitude at p3 + i + k·p2, k = 0..5. A
// column without values gives count 0 and +0 for the rest; of equal extremes the earlier stays.
inline void col_stats_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t base = int64_t{p[0]} + i, rows = p[1], s = p[2], out = int64_t{p[3]} + i;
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

// Op 2, item = column · p4 + level index: the level at p3 + (i mod p4) of the column's first
// n sorted values (column c at p0 + c·p1; n from the optional count cells at p6, else p1),
// interpolated from the nearer end, at p5 + i. n <= 0 gives +0.
inline void quantile_unit(int64_t i, float* a, const int32_t* p) {
  const auto [col, k] = split(i, p[4]);
  const int64_t n = p[6] >= 0 ? fcode(a[int64_t{p[6]} + col]) : int64_t{p[1]};
  const int64_t out = int64_t{p[5]} + i;
  if (n <= 0) {
    a[out] = 0.0f;
    return;
  }
  const float q = flush(a[int64_t{p[3]} + k]);
  const float pos = flush(static_cast<float>(n - 1) * q);
  int64_t lo = code_of(pos);
  if (lo < 0) lo = 0;
  if (lo > n - 1) lo = n - 1;
  const int64_t hi = lo + 1 < n - 1 ? lo + 1 : n - 1;
  const float frac = flush(pos - static_cast<float>(lo));
  const int64_t col_base = int64_t{p[0]} + col * p[1];
  const float va = flush(a[col_base + lo]), vb = flush(a[col_base + hi]);
  const float d = flush(vb - va);
  float r;
  if (frac >= 0.5f)
    r = flush(vb - flush(d * flush(1.0f - frac)));
  else
    r = flush(va + flush(d * frac));
  a[out] = flush(r);
}

// Op 3, item = element i of a row-major matrix of p2 columns at p0: minus the optional
// centre (p3), over the optional scale (p4) of its column, at p5 + i. A NaN passes with
// its bits.
inline void affine_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t col = split(i, p[2]).second;
  const int64_t out = int64_t{p[5]} + i;
  const float x = a[int64_t{p[0]} + i];
  if (std::isnan(x)) {
    copy_bits(a, out, int64_t{p[0]} + i);
    return;
  }
  float v = flush(x);
  if (p[3] >= 0) v = flush(v - flush(a[int64_t{p[3]} + col]));
  if (p[4] >= 0) v = flush(v / flush(a[int64_t{p[4]} + col]));
  a[out] = flush(v);
}

inline float nonzero_scale(float x) { return x < kTinyScale ? 1.0f : x; }

// Op 4, item = column i. Given mode (p5 != 0): the scale at p0 + i, made 1 below the tiny
// limit, at p4 + i. Derived mode: in the record at p0 + i·p1, the centre (offset p8) to the
// optional p3 + i and the spread (offset p7 minus offset p6), made 1 below the limit, to
// the optional p4 + i.
inline void scale_params_unit(int64_t i, float* a, const int32_t* p) {
  if (p[5] != 0) {
    a[int64_t{p[4]} + i] = nonzero_scale(flush(a[int64_t{p[0]} + i]));
    return;
  }
  const int64_t b = int64_t{p[0]} + i * p[1];
  if (p[3] >= 0) a[int64_t{p[3]} + i] = flush(a[b + p[8]]);
  if (p[4] >= 0) a[int64_t{p[4]} + i] = nonzero_scale(flush(flush(a[b + p[7]]) - flush(a[b + p[6]])));
}

// Op 62, item = column i of the statistics block at p0 (stride p1): its variance, or its
// range when p3 != 0 and the range is smaller, at p2 + i.
inline void var_ptp_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t b = int64_t{p[0]} + i, s = p[1];
  float v = flush(a[b + 2 * s]);
  if (p[3] != 0) {
    const float range = flush(flush(a[b + 4 * s]) - flush(a[b + 3 * s]));
    if (range < v) v = range;
  }
  a[int64_t{p[2]} + i] = flush(v);
}

// Op 71, item = column i of the p1 × (stride p2) matrix at p0: the sum of squares in row
// order, NaN included, at p3 + i.
inline void sqsum_cols_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t base = int64_t{p[0]} + i, rows = p[1], s = p[2];
  float acc = 0.0f;
  for (int64_t r = 0; r < rows; ++r) {
    const float x = flush(a[base + r * s]);
    acc = flush(acc + flush(x * x));
  }
  a[int64_t{p[3]} + i] = flush(acc);
}

// Op 101, item = column i of the p1 × (stride p2) matrix at p0, with optional row weights
// at p3: total weight (or count), mean and variance at p4 + i + k·p2. NaN values and zero
// weights skip their rows; a constant column gets its first value and variance 0 without
// any division; no usable row gives total 0 and NaN mean and variance.
inline void scaler_stats_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t base = int64_t{p[0]} + i, rows = p[1], s = p[2], out = int64_t{p[4]} + i;
  const bool weighted = p[3] >= 0;
  const int64_t wb = p[3];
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

// Op 102, item = variance i at p0: its portable square root at p1 + i; a zero gives 1, a
// NaN passes with its bits, a negative gives the default NaN.
inline void std_scale_unit(int64_t i, float* a, const int32_t* p) {
  const int64_t in = int64_t{p[0]} + i, out = int64_t{p[1]} + i;
  const float v = a[in];
  if (std::isnan(v)) {
    copy_bits(a, out, in);
    return;
  }
  const float f = flush(v);
  a[out] = f == 0.0f ? 1.0f : flush(checks::numerics::portable_sqrtf(f));
}

}  // namespace deruzo::x_prep::prims::col_stats
