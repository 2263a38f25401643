/*
 * Works out scaling and transform steps one item at a time: a unit function decodes its int32
 * record into slots, reads float cells at those arena offsets and writes its result back into the
 * arena. The quantile map interpolates an element in both directions through its column's
 * quantiles and can pass the averaged level through norm_ppf. The inverse forms a level first and
 * interpolates with the two sides of the table swapped. The robust scaler's divisor also comes
 * from norm_ppf.
 */
#include "x_prep/transform.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "x_prep/common.hpp"

namespace deruzo::x_prep::transform {

namespace {

using checks::numerics::portable_logf;
using checks::numerics::portable_sqrtf;

constexpr float kBoundEps = 1e-7f;
constexpr float kClip = 5.1993375f;

// Subtracting from 0 turns either zero into +0, where a unary minus would make -0 of +0.
inline float neg(float v) { return 0.0f - v; }

// Horner steps with every product and sum flushed, no fused operations.
template <int N>
inline float horner(const float (&c)[N], float x) {
  float acc = c[0];
  for (int k = 1; k < N; ++k) acc = flush(flush(acc * x) + c[k]);
  return acc;
}

constexpr float kA[6] = {-39.6968307f, 220.946106f, -275.928497f, 138.357758f, -30.6647987f, 2.50662827f};
constexpr float kB[6] = {-54.4760971f, 161.585831f, -155.698975f, 66.8013153f, -13.2806816f, 1.0f};
constexpr float kC[6] = {-0.0077848942f, -0.322396457f, -2.40075827f, -2.54973245f, 4.37466431f, 2.93816400f};
constexpr float kD[5] = {0.00778469583f, 0.322467119f, 2.44513416f, 3.7544086f, 1.0f};
constexpr float kT[7] = {7.85386146e-5f, -0.000801019371f, 0.00518832775f, -0.0268538129f,
                         0.112835854f,   -0.37612626f,     1.12837911f};

struct Table {
  const float* xp;
  const float* fp;
  int64_t n;
  bool rev;
  // Reversing the order along with the sign keeps the knots non-decreasing for the search: {1, 2,
  // 5} reads as {-5, -2, -1}.
  float x(int64_t k) const { return rev ? neg(flush(xp[n - 1 - k])) : flush(xp[k]); }
  float f(int64_t k) const { return rev ? neg(flush(fp[n - 1 - k])) : flush(fp[k]); }
};

// Linear interpolation of x over the n-entry table (xp non-decreasing), table values read
// flushed. rev: the table xp'[k] = -xp[n-1-k], fp'[k] = -fp[n-1-k] (so within a run of equal
// xp the forward pass lands on the run's last entry, the reversed pass on its first). Below
// the first knot fp[0], at or past the last fp[n-1].
inline float interp_table(const Table& t, float x) {
  if (x < t.x(0)) return t.f(0);
  if (x >= t.x(t.n - 1)) return t.f(t.n - 1);
  // A one-knot table has already returned above. The loop keeps x(lo) <= x < x(hi), so the final
  // segment never joins two equal knots.
  int64_t lo = 0, hi = t.n - 1;
  while (hi - lo > 1) {
    const int64_t mid = (lo + hi) / 2;
    if (x >= t.x(mid))
      lo = mid;
    else
      hi = mid;
  }
  const float x0 = t.x(lo), f0 = t.f(lo);
  const float slope = flush(flush(t.f(lo + 1) - f0) / flush(t.x(lo + 1) - x0));
  return flush(f0 + flush(flush(x - x0) * slope));
}

// Half the difference of the two passes is the middle of a run of equal quantiles: {1, 2, 2, 3}
// with levels {0, 1/3, 2/3, 1} at x = 2 gives f = 2/3, g = -1/3 and a = 0.5.
inline float qt_apply_value(float x, const float* q, const float* refs, int64_t m, bool normal) {
  const float qlo = flush(q[0]), qhi = flush(q[m - 1]);
  if (normal ? flush(x - kBoundEps) < qlo : x == qlo) return normal ? -kClip : 0.0f;
  if (normal ? flush(x + kBoundEps) > qhi : x == qhi) return normal ? kClip : 1.0f;
  const float f = interp_table({q, refs, m, false}, x);
  const float g = interp_table({q, refs, m, true}, neg(x));
  const float a = flush(0.5f * flush(flush(f) - flush(g)));
  if (!normal) return a;
  // Large values absorb kBoundEps: with a lowest quantile of 100, 100 - 1e-7 rounds back to 100
  // and misses the bound test. A level of 0 is then clipped here, since norm_ppf would return NaN.
  if (a <= 0.0f) return -kClip;
  if (a >= 1.0f) return kClip;
  const float z = norm_ppf(a);
  return z < -kClip ? -kClip : (z > kClip ? kClip : z);
}

inline void qt_apply_item(int64_t i, float* a, const QtSlots& rec, int64_t d, int64_t m, bool normal) {
  const float v = a[int64_t{rec.x} + i];
  const int64_t out = int64_t{rec.out} + i;
  if (v != v) {
    a[out] = v;
    return;
  }
  const auto [r, c] = split(i, d);
  (void)r;
  a[out] = flush(qt_apply_value(flush(v), a + int64_t{rec.quantiles} + c * m, a + rec.levels, m, normal));
}

}  // namespace

float norm_ppf(float p) {
  constexpr float kLow = 0.02425f, kHigh = 0.97575f;
  // The upper tail is computed as the lower tail of 1 - p and negated, so p = 0.99 takes s = 0.01.
  if (p < kLow || p > kHigh) {
    const float s = p < kLow ? flush(p) : flush(1.0f - flush(p));
    const float t = flush(portable_logf(s));
    const float u = flush(t * -2.0f);
    const float q = flush(portable_sqrtf(u));
    const float x = flush(horner(kC, q) / horner(kD, q));
    return p < kLow ? x : flush(neg(x));
  }
  const float q = flush(flush(p) - 0.5f);
  const float r = flush(q * q);
  return flush(flush(q * horner(kA, r)) / horner(kB, r));
}

void qt_apply_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QtSlots>(p);
  qt_apply_item(i, a, rec, rec.cols, rec.n_quantiles, rec.normal == 1);
}

void qt_apply_range(int64_t begin, int64_t end, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QtSlots>(p);
  const int64_t d = rec.cols, m = rec.n_quantiles;
  const bool normal = rec.normal == 1;
  for (int64_t i = begin; i < end; ++i) qt_apply_item(i, a, rec, d, m, normal);
}

void qt_inverse_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<QtSlots>(p);
  const float v = a[int64_t{rec.x} + i];
  const int64_t out = int64_t{rec.out} + i;
  if (v != v) {
    a[out] = v;
    return;
  }
  const int64_t d = rec.cols, m = rec.n_quantiles;
  const auto [r, c] = split(i, d);
  (void)r;
  const float x = flush(v);
  const bool normal = rec.normal == 1;
  const float* q = a + int64_t{rec.quantiles} + c * m;
  float u = x;
  if (normal) {
    // The level is the normal distribution function at x, as erfc(-x / sqrt 2) / 2. For |z| < 1,
    // z·P approximates erf(z); x = 0 gives erfc = 1 and u = 0.5.
    const float z = flush(neg(x) * 0.70710677f);
    float erfc;
    if (std::fabs(z) < 1.0f) {
      const float s = z * z;
      float P = kT[0];
      for (int k = 1; k < 7; ++k) P = std::fma(P, s, kT[k]);
      erfc = flush(1.0f - flush(z * P));
    } else {
      erfc = flush(checks::numerics::_cephes_erfcf_ge1(z));
    }
    u = flush(erfc * 0.5f);
  }
  float res;
  if (normal ? flush(u - kBoundEps) < 0.0f : u == 0.0f)
    res = flush(q[0]);
  else if (normal ? flush(u + kBoundEps) > 1.0f : u == 1.0f)
    res = flush(q[m - 1]);
  else
    res = interp_table({a + rec.levels, q, m, false}, u);
  a[out] = flush(res);
}

void std_params_unit(int64_t c, float* a, const int32_t* p) {
  const auto rec = core::slots_of<StdParamsSlots>(p);
  const int64_t d = rec.cols;
  a[int64_t{rec.means} + c] = flush(a[int64_t{rec.stats} + d + c]);
  float s = flush(portable_sqrtf(flush(a[int64_t{rec.stats} + 2 * d + c])));
  // A constant column gets scale 1 instead of 0; a NaN fails the test and is kept.
  if (s < 1.1920929e-6f) s = 1.0f;
  a[int64_t{rec.scales} + c] = s;
}

void normalize_unit(int64_t r, float* a, const int32_t* p) {
  const auto rec = core::slots_of<NormalizeSlots>(p);
  const int64_t d = rec.cols;
  const float* row = a + int64_t{rec.x} + r * d;
  const int32_t code = rec.norm;
  float acc = 0.0f;
  // The row {3, -4} gives 7 for l1, 5 for l2 and 4 for max. A NaN turns the l1 and l2 sums into
  // NaN, but max skips it because ax > acc is false.
  for (int64_t j = 0; j < d; ++j) {
    const float x = flush(row[j]);
    const float ax = std::fabs(x);
    if (code == 0)
      acc = flush(acc + ax);
    else if (code == 1)
      acc = flush(acc + flush(x * x));
    else if (ax > acc)
      acc = ax;
  }
  const float norm = code == 1 ? flush(portable_sqrtf(acc)) : acc;
  const float div = norm == 0.0f ? 1.0f : norm;
  float* out = a + int64_t{rec.out} + r * d;
  // The norm is complete before the first write, which lets out share the cells of x.
  for (int64_t j = 0; j < d; ++j) out[j] = flush(flush(row[j]) / div);
}

void poly_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<PolySlots>(p);
  const int64_t m = rec.terms;
  const auto [r, t] = split(i, m);
  // Term t also reads the next offset, so the table needs terms + 1 entries. Equal offsets give an
  // empty term with product 1.0.
  const int64_t start = fcode(a[int64_t{rec.offsets} + t]), end = fcode(a[int64_t{rec.offsets} + t + 1]);
  const float* row = a + int64_t{rec.x} + r * rec.stride;
  float prod = 1.0f;
  for (int64_t k = start; k < end; ++k) prod = flush(flush(prod) * flush(row[fcode(a[int64_t{rec.features} + k])]));
  a[int64_t{rec.out} + i] = flush(prod);
}

void robust_uv_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<RobustUvSlots>(p);
  // Levels 0.25 and 0.75 give a divisor of about 1.349. The scale is overwritten, so running an
  // item twice divides twice.
  const float hi = norm_ppf(flush(a[int64_t{rec.levels} + 2]));
  const float lo = norm_ppf(flush(a[rec.levels]));
  const float adj = flush(flush(hi) - flush(lo));
  a[int64_t{rec.scales} + i] = flush(flush(a[int64_t{rec.scales} + i]) / adj);
}

}  // namespace deruzo::x_prep::transform
