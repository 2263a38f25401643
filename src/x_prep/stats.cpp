#include "x_prep/stats.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "core/isa.hpp"
#include "x_prep/col_lanes.hpp"
#include "x_prep/common.hpp"
#include "x_prep/stats_within.hpp"

namespace deruzo::x_prep::stats {

namespace {

using checks::numerics::portable_exp64;
using checks::numerics::portable_expf;
using checks::numerics::portable_log64;
using checks::numerics::portable_logf;
using checks::numerics::portable_sqrtf;

inline float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

const float kC1 = from_bits(0x3DAAAAABu);
const float kC2 = from_bits(0x3B360B61u);
const float kC3 = from_bits(0x3A500D01u);
const float kHalfLog2Pi = from_bits(0x3F6B3F8Eu);
const float kFpMin = from_bits(0x0DA24260u);
const float kFpMinInv = from_bits(0x7149F2CAu);
const float kEps = from_bits(0x34A10FB0u);
constexpr int kMaxRounds = 300;

inline float dnan() { return std::bit_cast<float>(0x7FC00000u); }
inline float lg(float x) { return flush(portable_logf(x)); }

// The Lentz guard: a magnitude below FPMIN becomes +FPMIN whatever its sign.
inline float guard(float v) { return std::fabs(v) < kFpMin ? kFpMin : v; }

}  // namespace

float gamma_q(float a, float x) {
  const float gln = flush(lgammaf(a));
  const float pf = flush(portable_expf(flush(flush(flush(a * lg(x)) - x) - gln)));
  if (x < flush(a + 1.0f)) {
    float ap = a, del = flush(1.0f / a), sum = del;
    for (int n = 0; n < kMaxRounds; ++n) {
      ap = flush(ap + 1.0f);
      del = flush(del * flush(x / ap));
      sum = flush(sum + del);
      if (std::fabs(del) < flush(std::fabs(sum) * kEps)) break;
    }
    return flush(1.0f - flush(sum * pf));
  }
  float b = flush(flush(x - a) + 1.0f), c = kFpMinInv, d = flush(1.0f / b), h = d;
  for (int j = 1; j <= kMaxRounds; ++j) {
    const float fj = static_cast<float>(j);
    const float an = flush(fj * flush(a - fj));
    b = flush(b + 2.0f);
    d = guard(flush(flush(an * d) + b));
    c = guard(flush(b + flush(an / c)));
    d = flush(1.0f / d);
    const float del = flush(d * c);
    h = flush(h * del);
    if (std::fabs(flush(del - 1.0f)) < kEps) break;
  }
  return flush(h * pf);
}

float lgammaf(float x) {
  x = flush(x);
  if (x < 0.0f) return dnan();
  float acc = 0.0f, z = x;
  while (z < 8.0f) {
    const float zf = flush(z);
    acc = flush(acc + lg(zf));
    z = flush(zf + 1.0f);
  }
  const float zf = flush(z);
  const float L = lg(zf);
  const float w = flush(1.0f / zf), w2 = flush(w * w);
  float s = flush(w2 * kC3);
  s = flush(kC2 - s);
  s = flush(w2 * s);
  s = flush(kC1 - s);
  float m = flush(L * flush(zf - 0.5f));
  m = flush(m - zf);
  m = flush(m + kHalfLog2Pi);
  const float r = flush(flush(w * s) + m);
  return flush(r - acc);
}

float _betacf(float a, float b, float x) {
  a = flush(a);
  b = flush(b);
  x = flush(x);
  const float qab = flush(a + b), qap = flush(a + 1.0f), qam = flush(a - 1.0f);
  float c = 1.0f;
  float d = flush(1.0f - flush(flush(x * qab) / qap));
  d = flush(1.0f / guard(d));
  float h = d;
  for (int m = 1; m <= kMaxRounds; ++m) {
    const float fm = static_cast<float>(m), m2 = flush(fm + fm);
    float aa = flush(flush(flush(fm * flush(b - fm)) * x) / flush(flush(m2 + qam) * flush(a + m2)));
    d = guard(flush(flush(d * aa) + 1.0f));
    c = guard(flush(1.0f + flush(aa / c)));
    d = flush(1.0f / d);
    h = flush(h * flush(d * c));
    aa = flush(-flush(flush(flush(a + fm) * flush(qab + fm)) * x) / flush(flush(a + m2) * flush(qap + m2)));
    d = guard(flush(flush(d * aa) + 1.0f));
    c = guard(flush(1.0f + flush(aa / c)));
    d = flush(1.0f / d);
    const float del = flush(d * c);
    h = flush(h * del);
    if (std::fabs(flush(del - 1.0f)) < kEps) break;
  }
  return h;
}

namespace {

// The p-value path in binary64. With d2 / 2 near 5·10^4 the three log-gamma terms are near
// 5·10^5, where float32 values lie 0.03 apart: their difference, and so the beta factor, would
// lose whole per cent. The steps are those of the float32 routines, one binary64 operation
// each; the arguments are normal float32 values widened, so no binary64 intermediate is
// subnormal (exp64 gives +0 below its range) and the caller's flush modes change no bit.
// lgamma64 keeps lgammaf's steps (shift to 8, three series terms), so it is not x_decomp's
// log_gamma64 (shift to 15, six terms): their bits differ and f_sf's depend on these.
// Accuracy: inside f_sf's (4.6 float32 ulps of its result); not stated on their own.
constexpr double kC1d = 1.0 / 12.0;
constexpr double kC2d = 1.0 / 360.0;
constexpr double kC3d = 1.0 / 1260.0;
constexpr double kHalfLog2PiD = 0.91893853320467274178;
constexpr double kFpMinD = 1.0e-30;
constexpr double kEpsD = 3.0e-7;

double lgamma64(double x) {
  if (x < 0.0) return std::bit_cast<double>(0x7FF8000000000000ull);
  double acc = 0.0, z = x;
  while (z < 8.0) {
    acc = acc + portable_log64(z);
    z = z + 1.0;
  }
  const double L = portable_log64(z);
  const double w = 1.0 / z, w2 = w * w;
  double s = w2 * kC3d;
  s = kC2d - s;
  s = w2 * s;
  s = kC1d - s;
  double m = L * (z - 0.5);
  m = m - z;
  m = m + kHalfLog2PiD;
  const double r = w * s + m;
  return r - acc;
}

inline double guard64(double v) { return std::fabs(v) < kFpMinD ? kFpMinD : v; }

double betacf64(double a, double b, double x) {
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 / guard64(1.0 - x * qab / qap);
  double h = d;
  for (int m = 1; m <= kMaxRounds; ++m) {
    const double fm = m, m2 = fm + fm;
    double aa = fm * (b - fm) * x / ((m2 + qam) * (a + m2));
    d = guard64(d * aa + 1.0);
    c = guard64(1.0 + aa / c);
    d = 1.0 / d;
    h = h * (d * c);
    aa = -((a + fm) * (qab + fm) * x) / ((a + m2) * (qap + m2));
    d = guard64(d * aa + 1.0);
    c = guard64(1.0 + aa / c);
    d = 1.0 / d;
    const double del = d * c;
    h = h * del;
    if (std::fabs(del - 1.0) < kEpsD) break;
  }
  return h;
}

}  // namespace

float f_sf(float d1, float d2, float F) {
  if (F <= 0.0f) return 1.0f;
  const double D1 = flush(d1), D2 = flush(d2), X = flush(F);
  const double z = D2 / (D2 + D1 * X);
  if (z <= 0.0) return 0.0f;
  if (z >= 1.0) return 1.0f;
  const double a = 0.5 * D2, b = 0.5 * D1, y = 1.0 - z;
  const double G = (lgamma64(b + a) - lgamma64(a)) - lgamma64(b);
  const double S = G + (a * portable_log64(z) + b * portable_log64(y));
  const double bt = portable_exp64(S);
  const double thr = (a + 1.0) / ((b + a) + 2.0);
  const double p = z < thr ? bt * betacf64(a, b, z) / a : 1.0 - bt * betacf64(b, a, y) / b;
  return flush(static_cast<float>(p));
}

namespace {

// Columns [b, e) are taken in groups of this many: one pass over the rows serves the group,
// each column keeping its own chain in row order.
constexpr int64_t kGroup = col_lanes::kCols;
// Op 63 takes up to a 256-byte run of a row per pass: the matrix is read once for 64 columns.
constexpr int64_t kClassifGroup = 64;

// The eight-lane form of the within-class pass (stats_within.hpp), V registers of lanes.
template <int64_t V>
void within8(const WithinPass& pass, int64_t w, float* ssw) {
  __m256i mask[V];
  core::each_lane_vec<V>([&](int64_t q) { mask[q] = core::first_lanes8(static_cast<int>(w - 8 * q)); });
  __m256 acc[V];
  core::each_lane_vec<V>([&](int64_t q) { acc[q] = _mm256_setzero_ps(); });
  const __m256i expo = _mm256_set1_epi32(0x7f800000);
  const __m256 tiny = _mm256_set1_ps(0x1p-126f);
  const float* const labels = pass.A + pass.labels;
  const float* const x = pass.x;
  const float* const means = pass.means;
  const int64_t n = pass.n, s = pass.s, k = pass.k, P = pass.P, ahead = col_lanes::prefetch_ahead(s, w);
  for (int64_t r = 0; r < n; ++r) {
    const int64_t g = fcode(labels[r]);
    if (g < 0 || g >= k) {
      core::each_lane_vec<V>([&](int64_t q) { acc[q] = _mm256_set1_ps(dnan()); });
      continue;
    }
    const float* row = x + r * s;
    const float* m = means + g * P;
    core::each_lane_vec<V>([&](int64_t q) {
      // Masked loads do not train the hardware prefetcher here: the rows ahead are asked for.
      if (q % 2 == 0) _mm_prefetch(reinterpret_cast<const char*>(row + ahead + 8 * q), _MM_HINT_T0);
      if (q == V - 1) _mm_prefetch(reinterpret_cast<const char*>(row + ahead + 8 * q + 7), _MM_HINT_T0);
      const __m256 v = _mm256_maskload_ps(row + 8 * q, mask[q]);
      // A value with a zero exponent is flushed; its sign cannot reach the square.
      const __m256i zero_exp = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_castps_si256(v), expo), _mm256_setzero_si256());
      const __m256 e = _mm256_sub_ps(_mm256_andnot_ps(_mm256_castsi256_ps(zero_exp), v), _mm256_loadu_ps(m + 8 * q));
      // A subnormal e squares to +0. The square is +0, at least 2^-126, or NaN, and so is
      // the sum: its flush never fires.
      const __m256 t = _mm256_mul_ps(e, e);
      acc[q] = _mm256_add_ps(acc[q], _mm256_and_ps(t, _mm256_cmp_ps(t, tiny, _CMP_NLT_UQ)));
    });
  }
  core::each_lane_vec<V>([&](int64_t q) { _mm256_maskstore_ps(ssw + 8 * q, mask[q], acc[q]); });
}

// Op 63's columns [b, b + w), 1 <= w <= kClassifGroup, in one pass over the rows, one lane
// per column: every lane runs its column's within-class chain in row order, so the bits do
// not depend on the width or the form.
void f_classif_group(int64_t b, int64_t w, float* A, const int32_t* p) {
  const auto rec = core::slots_of<FClassifSlots>(p);
  const int64_t n = rec.rows, s = rec.stride, k = rec.classes, counts = rec.counts, means = int64_t{rec.means} + b;
  float ssb[kClassifGroup], ssw[kClassifGroup];
  for (int64_t j = 0; j < w; ++j) {
    float gs = 0.0f;
    for (int64_t g = 0; g < k; ++g) gs = flush(gs + flush(flush(A[counts + g]) * flush(A[means + j + g * s])));
    const float gm = flush(gs / static_cast<float>(n));
    ssb[j] = 0.0f;
    for (int64_t g = 0; g < k; ++g) {
      const float dg = flush(flush(A[means + j + g * s]) - gm);
      ssb[j] = flush(ssb[j] + flush(flush(A[counts + g]) * flush(dg * dg)));
    }
  }
  // The class means, flushed once for the pass, one row of P lanes per class.
  const int64_t P = w <= 16 ? 16 : w <= 32 ? 32 : kClassifGroup, cells = k > 0 ? k * P : 0;
  float local[1024];
  std::vector<float> heap;
  float* mt = local;
  if (cells > 1024) {
    heap.resize(static_cast<std::size_t>(cells));
    mt = heap.data();
  }
  for (int64_t g = 0; g < k; ++g)
    for (int64_t j = 0; j < P; ++j) mt[g * P + j] = j < w ? flush(A[means + j + g * s]) : 0.0f;
  const WithinPass pass{A, A + int64_t{rec.x} + b, n, s, rec.labels, k, mt, P};
  if (core::wide_kernels())
    within_sums_wide(pass, w, ssw);
  else if (w <= 8)
    within8<1>(pass, w, ssw);
  else if (w <= 16)
    within8<2>(pass, w, ssw);
  else if (w <= 32)
    within8<4>(pass, w, ssw);
  else
    within8<8>(pass, w, ssw);
  for (int64_t j = 0; j < w; ++j) {
    float F, pv;
    if (k > 1 && ssw[j] > 0.0f) {
      const float dfb = static_cast<float>(k - 1), dfw = static_cast<float>(n - k);
      F = flush(flush(ssb[j] / dfb) / flush(ssw[j] / dfw));
      pv = f_sf(dfb, dfw, F);
    } else if (k > 1 && ssb[j] > 0.0f) {
      F = INFINITY;
      pv = 0.0f;
    } else {
      F = pv = dnan();
    }
    A[int64_t{rec.f_out} + b + j] = flush(F);
    A[int64_t{rec.pvalue_out} + b + j] = flush(pv);
  }
}

// Columns [b, b + w), w <= col_lanes::kCols, one lane each: every lane runs the column's
// chains of the unit in row order.
void f_regression_group(int64_t b, int64_t w, float* A, const int32_t* p) {
  using namespace col_lanes;
  const auto rec = core::slots_of<FRegressionSlots>(p);
  const int64_t n = rec.rows, s = rec.stride, y0 = rec.target;
  const bool centre = rec.centre != 0, finite = rec.finite != 0;
  const float* x = A + int64_t{rec.x} + b;
  const Mask mask(w);
  __m256 v[kVecs], mx[kVecs];
  zero(mx);
  float my = 0.0f;
  if (centre) {
    __m256 sx[kVecs];
    zero(sx);
    float sy = 0.0f;
    for (int64_t r = 0; r < n; ++r) {
      load(x + r * s, mask, v);
      for (int64_t q = 0; q < kVecs; ++q) sx[q] = add8(sx[q], v[q]);
      sy = flush(sy + flush(A[y0 + r]));
    }
    const __m256 nf = _mm256_set1_ps(static_cast<float>(n));
    for (int64_t q = 0; q < kVecs; ++q) mx[q] = flush8(_mm256_div_ps(sx[q], nf));
    my = flush(sy / static_cast<float>(n));
  }
  __m256 vxx[kVecs], vxy[kVecs];
  zero(vxx);
  zero(vxy);
  float syy = 0.0f;
  for (int64_t r = 0; r < n; ++r) {
    const float yc = flush(flush(A[y0 + r]) - my);
    const __m256 yv = _mm256_set1_ps(yc);
    load(x + r * s, mask, v);
    for (int64_t q = 0; q < kVecs; ++q) {
      const __m256 xc = flush8(_mm256_sub_ps(v[q], mx[q]));
      vxx[q] = add8(vxx[q], flush8(_mm256_mul_ps(xc, xc)));
      vxy[q] = add8(vxy[q], flush8(_mm256_mul_ps(xc, yv)));
    }
    syy = flush(syy + flush(yc * yc));
  }
  float sxx[kCols], sxy[kCols];
  store(sxx, vxx);
  store(sxy, vxy);
  for (int64_t j = 0; j < w; ++j) {
    float F = finite ? 0.0f : dnan(), pv = finite ? 1.0f : dnan(), R = finite ? 0.0f : dnan();
    if (syy > 0.0f && sxx[j] > 0.0f) {
      const float den = flush(flush(portable_sqrtf(sxx[j])) * flush(portable_sqrtf(syy)));
      R = flush(sxy[j] / den);
      const float r2 = flush(R * R);
      if (r2 >= 1.0f) {
        F = finite ? std::bit_cast<float>(0x7F7FFFFFu) : INFINITY;
        pv = 0.0f;
      } else {
        const float q = flush(r2 / flush(1.0f - r2));
        const float dof = static_cast<float>(centre ? n - 2 : n - 1);
        F = flush(dof * q);
        pv = f_sf(1.0f, dof, F);
      }
    }
    A[int64_t{rec.f_out} + b + j] = flush(F);
    A[int64_t{rec.pvalue_out} + b + j] = flush(pv);
    if (rec.r_out >= 0) A[int64_t{rec.r_out} + b + j] = flush(R);
  }
}

// From this many cells an item is a whole pass: workers that each stream a few columns of
// every row all fetch the same lines and together ran slower than one worker streaming whole
// rows.
constexpr int64_t kWideCells = int64_t{1} << 20;

template <void (*Group)(int64_t, int64_t, float*, const int32_t*), int64_t Width = kGroup>
void by_groups(int64_t b, int64_t e, float* A, const int32_t* p) {
  for (; b < e; b += Width) Group(b, e - b < Width ? e - b : Width, A, p);
}

}  // namespace

void f_classif_unit(int64_t i, float* A, const int32_t* p) { f_classif_group(i, 1, A, p); }
void f_classif_range(int64_t b, int64_t e, float* A, const int32_t* p) { by_groups<f_classif_group, kClassifGroup>(b, e, A, p); }
int64_t f_classif_width(int64_t cols, const int32_t* p) {
  return cols * int64_t{core::slots_of<FClassifSlots>(p).rows} >= kWideCells ? kClassifGroup : 1;
}
void f_regression_unit(int64_t i, float* A, const int32_t* p) { f_regression_group(i, 1, A, p); }
void f_regression_cols(int64_t b, int64_t w, float* A, const int32_t* p) { f_regression_group(b, w, A, p); }

void chi2_unit(int64_t i, float* A, const int32_t* p) {
  const auto rec = core::slots_of<Chi2Slots>(p);
  const int64_t obs = int64_t{rec.observed} + i, k = rec.classes, s = rec.stride, counts = rec.counts;
  const float a = flush(flush(static_cast<float>(k - 1)) * 0.5f);
  float T = 0.0f;
  for (int64_t g = 0; g < k; ++g) T = flush(T + flush(A[obs + g * s]));
  const float Nf = static_cast<float>(rec.rows);
  float chi = 0.0f;
  for (int64_t g = 0; g < k; ++g) {
    const float e = flush(flush(flush(A[counts + g]) / Nf) * T);
    if (e > 0.0f) {
      const float d = flush(flush(A[obs + g * s]) - e);
      chi = flush(chi + flush(flush(d * d) / e));
    }
  }
  const int64_t out_stat = int64_t{rec.stat_out} + i, out_p = int64_t{rec.pvalue_out} + i;
  if (!(T > 0.0f)) {
    A[out_stat] = dnan();
    A[out_p] = dnan();
    return;
  }
  A[out_stat] = chi;
  const float x = flush(chi * 0.5f);
  A[out_p] = x <= 0.0f ? 1.0f : gamma_q(a, x);
}

}  // namespace deruzo::x_prep::stats
