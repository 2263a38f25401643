/*
 * Finishes regression scores and cluster indices from sums that are already in the arena, working
 * on binary64 bit patterns held in u64. The two task functions at the end read the kind word and
 * either run a kernel per item over [lo, hi) or, for kernels that reduce everything to one value,
 * run it once in the chunk that starts at item 0. The cluster kernels build on each other's
 * layouts: the index kernels take spreads and a k by k distance table in the form the spread and
 * distance kernels write.
 */
#include "x_metrics/finish.hpp"

#include <algorithm>

#include "x_metrics/labels.hpp"

namespace deruzo::x_metrics::finish {

using namespace common;

namespace {

// Clears the sign bit, so one comparison covers both signs of a value.
constexpr u64 kAbs = 0x7FFFFFFFFFFFFFFFull;

// The root follows the division, so ops = 3 with sum 18 and divisor 2 gives 3. A divisor slot is
// one word shared by all outputs, as it is not indexed by i.
void mean_out(const Arena& a, const MeanSlots& rec, std::int64_t i) {
  u64 v = F(a, rec.sums + i);
  if ((rec.ops & 1) != 0) v = div(v, rec.divisor < 0 ? f64(rec.divisor_value) : F(a, rec.divisor));
  if ((rec.ops & 2) != 0) v = sf::sf64_sqrt(v);
  put_d(a, rec.out + 2 * i, v);
  if (rec.out_f32 >= 0) a.set_f(rec.out_f32 + i, R(v));
}

void value_or_nan(const Arena& a, const ValueOrNanSlots& rec, std::int64_t i) {
  // A stride of 0 makes all outputs share one mark.
  const u64 v = a.i32(rec.marks + std::int64_t{rec.mark_stride} * i) == -1 ? kNaN : F(a, rec.values + i);
  put_d(a, rec.out + 2 * i, v);
  if (rec.out_f32 >= 0) a.set_f(rec.out_f32 + i, R(v));
}

void one_minus_ratio(const Arena& a, const OneMinusRatioSlots& rec, std::int64_t i) {
  const u64 x = D(a, rec.num + 2 * i), y = D(a, rec.den + 2 * i);
  u64 s;
  if (!is_zero(y)) {
    s = sub(kOne, div(x, y));
  } else if (rec.zero_rule == 0) {
    // With this rule a nonzero numerator over zero gives minus infinity whatever its own sign.
    s = is_zero(x) ? kNaN : (kInf | (u64{1} << 63));
  } else {
    s = is_zero(x) ? kOne : 0;
  }
  put_d(a, rec.out + 2 * i, s);
}

void average(const Arena& a, const AverageSlots& rec) {
  const std::int64_t n = rec.n;
  bool weighted = rec.weighting == 2;
  if (rec.weighting == 3) {
    // Weighting 3 stops at the first nonzero weight. If all are zero it falls back to the plain
    // mean, which avoids dividing zero by zero.
    for (std::int64_t j = 0; j < n && !weighted; ++j) weighted = !is_zero(D(a, rec.weights + 2 * j));
  }
  if (!weighted) {
    u64 s = 0;
    for (std::int64_t j = 0; j < n; ++j) s = add(s, D(a, rec.scores + 2 * j));
    put_d(a, rec.out, div(s, f64(n)));
    return;
  }
  u64 num = 0, den = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    const u64 s = D(a, rec.scores + 2 * j), w = D(a, rec.weights + 2 * j);
    // An infinite score times a zero weight is NaN by IEEE rules anyway; returning here fixes the
    // written pattern to kNaN and skips the remaining items.
    if (rec.nan_guard != 0 && (is_nan(s) || (is_zero(w) && (s & kAbs) == kInf))) {
      put_d(a, rec.out, kNaN);
      return;
    }
    num = add(num, mul(s, w));
    den = add(den, w);
  }
  put_d(a, rec.out, div(num, den));
}

// The two flags are shared by all items and are only set here, so chunks can run in any order. A
// value of -1 sets both, 0 sets the second, and NaN sets neither because both comparisons fail.
void sign_scan(const Arena& a, const SignScanSlots& rec, std::int64_t i) {
  const float x = a.f(rec.x + i);
  if (x < 0.0f) store_flag(a, rec.flags);
  if (x <= 0.0f) store_flag(a, rec.flags + 1);
}

// Kind 0, item i: element i of the k x d sums over its cluster's size.
void centroid(const Arena& a, const CentroidSlots& rec, std::int64_t i) {
  // Sums are stored row by row: with d = 3, item 7 is column 1 of cluster 2, and its divisor is
  // the size of cluster 2.
  const std::int64_t r = labels::floor_div(i, rec.d).q;
  const u64 v = div(F(a, rec.sums + i), N(a, rec.sizes + r));
  put_d(a, rec.out + 2 * i, v);
  // Only the float32 copy goes through flush. Its slot is not optional here, unlike in mean_out.
  a.set_f(rec.out_f32 + i, flush(R(v)));
}

void spread(const Arena& a, const SpreadSlots& rec, std::int64_t i) {
  const std::int64_t d = rec.d;
  u64 acc = 0;
  for (std::int64_t j = 0; j < d; ++j) {
    // The column mean is worked out again for every row, so rows need no shared scratch space. A
    // column sum of 6 over 3 samples gives 2, and a row value of 5 then adds 9.
    const u64 g = div(F(a, rec.sums + j), f64(rec.samples));
    const u64 t = sub(D(a, rec.rows + 2 * (i * d + j)), g);
    acc = add(acc, mul(t, t));
  }
  put_d(a, rec.out + 2 * i, acc);
}

void calinski(const Arena& a, const CalinskiSlots& rec) {
  const std::int64_t n = rec.n, k = rec.k;
  u64 B = 0, W = 0;
  for (std::int64_t j = 0; j < k; ++j) {
    B = add(B, mul(N(a, rec.sizes + j), D(a, rec.spreads + 2 * j)));
    W = add(W, F(a, rec.within + j));
  }
  // Tested before the division, since zero within-cluster dispersion would be the divisor.
  if (k < 1 || is_zero(W)) {
    put_d(a, rec.out, kOne);
    return;
  }
  // With B = 12, W = 4, n = 10 and k = 3 this is 12 * 7 / (4 * 2) = 10.5.
  put_d(a, rec.out, div(mul(B, f64(n - k)), mul(W, f64(k - 1))));
}

void distance(const Arena& a, const DistanceSlots& rec, std::int64_t i) {
  const std::int64_t k = rec.k, d = rec.d;
  // With k = 3, item 5 pairs centroids 1 and 2. The full table is filled, including the diagonal,
  // which davies relies on being zero.
  const std::int64_t ca = labels::floor_div(i, k).q, cb = i - k * ca;
  u64 acc = 0;
  for (std::int64_t j = 0; j < d; ++j) {
    const u64 t = sub(D(a, rec.centroids + 2 * (ca * d + j)), D(a, rec.centroids + 2 * (cb * d + j)));
    acc = add(acc, mul(t, t));
  }
  put_d(a, rec.out + 2 * i, sf::sf64_sqrt(acc));
}

// Masked patterns of binary64 order as integers the way their magnitudes do. A NaN lies above
// infinity in that order, so it never counts as negligible.
bool negligible(u64 x) { return (x & kAbs) < 0x3E45798EE2308C3Bull; }

// Sign-and-magnitude order of bit patterns: negative NaN lowest, positive NaN highest.
bool greater(u64 x, u64 y) {
  // Negative patterns are inverted and others get the top bit, so unsigned order matches numeric
  // order. It places -0 below +0, which davies has to undo.
  auto key = [](u64 v) { return (v >> 63) != 0 ? ~v : (v | (u64{1} << 63)); };
  return key(x) > key(y);
}

void davies(const Arena& a, const DaviesSlots& rec) {
  const std::int64_t k = rec.k;
  if (k < 1) {
    put_d(a, rec.out, 0);
    return;
  }
  auto S = [&](std::int64_t c) { return div(F(a, rec.scatter + c), N(a, rec.sizes + c)); };
  auto M = [&](std::int64_t r, std::int64_t c) { return D(a, rec.distances + 2 * (r * k + c)); };
  bool all_s = true, all_m = true;
  for (std::int64_t c = 0; c < k && all_s; ++c) all_s = negligible(S(c));
  for (std::int64_t e = 0; e < k * k && all_m; ++e) all_m = negligible(D(a, rec.distances + 2 * e));
  // Either condition alone settles the index at 0 before any ratio is formed.
  if (all_s || all_m) {
    put_d(a, rec.out, 0);
    return;
  }
  u64 total = 0;
  for (std::int64_t r = 0; r < k; ++r) {
    u64 m = kInf | (u64{1} << 63);
    const u64 si = S(r);
    for (std::int64_t c = 0; c < k; ++c) {
      u64 e = M(r, c);
      // An infinite divisor turns the ratio of finite scatters into 0, so a cluster paired with
      // itself, or with one at the same centroid, does not win the row's maximum.
      if (is_zero(e)) e = kInf;
      const u64 q = div(add(si, S(c)), e);
      // Zeros of either sign count as equal, so the first one met is kept. A positive NaN ranks
      // above everything and carries into the total.
      if (greater(q, m) && !(is_zero(q) && is_zero(m))) m = q;
    }
    total = add(total, m);
  }
  put_d(a, rec.out, div(total, f64(k)));
}

}  // namespace

void task_regression(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const std::int32_t kind = core::slots_of<KindSlots>(p).kind;
  if (kind == 3) {
    // Other chunks return without writing, so the single result is stored once.
    if (lo == 0 && hi > 0) average(a, core::slots_of<AverageSlots>(p));
    return;
  }
  switch (kind) {
    case 0: each_item(a, p, lo, hi, kItemsN, mean_out); return;
    case 1: each_item(a, p, lo, hi, kItemsN, value_or_nan); return;
    case 2: each_item(a, p, lo, hi, kItemsN, one_minus_ratio); return;
    case 4: each_item(a, p, lo, hi, kItemsN, sign_scan); return;
    default: return;
  }
}

void task_cluster(const Arena& a, const std::int32_t* p, std::int64_t lo, std::int64_t hi) {
  const std::int32_t kind = core::slots_of<KindSlots>(p).kind;
  if (kind == 2 || kind == 4) {
    if (lo == 0 && hi > 0) {
      if (kind == 2) calinski(a, core::slots_of<CalinskiSlots>(p));
      else davies(a, core::slots_of<DaviesSlots>(p));
    }
    return;
  }
  // One factor is widened first so that k * d is not computed in 32 bits.
  if (kind == 0) each_item(a, p, lo, hi, [](const CentroidSlots& r) { return std::int64_t{r.k} * r.d; }, centroid);
  if (kind == 1) each_item(a, p, lo, hi, kItemsN, spread);
  if (kind == 3) each_item(a, p, lo, hi, [](const DistanceSlots& r) { return std::int64_t{r.k} * r.k; }, distance);
}

}  // namespace deruzo::x_metrics::finish
