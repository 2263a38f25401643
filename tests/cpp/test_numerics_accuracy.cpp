// The error bounds stated in checks/numerics.hpp, checked on sampled inputs: half of each
// sample set is spread evenly over the float keys of the range (every binade gets its share,
// and the whole range when there are as many samples as keys), half is uniform in value
// (dense where the polynomial cores work hardest), and the range ends and branch points
// come on top. A mistyped coefficient keeps the special values right and moves these errors.
// DERUZO_ACCURACY_SAMPLES raises the sample count (for measuring a bound anew); it never
// lowers it below the default.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings/deruzo_base/normal_dist_helpers.hpp"
#include "checks/numerics.hpp"
#include "core/parallel.hpp"
#include "core/splitmix64.hpp"
#include "gaussian_process/host/gpc_steps.hpp"
#include "kde/impl/neighbors/kernel_density.hpp"
#include "x_cluster/bgmm_device.hpp"
#include "x_decomp/chi2.hpp"
#include "x_decomp/host_ew.hpp"
#include "x_prep/mutual_info.hpp"
#include "x_prep/stats.hpp"
#include "x_prep/transform.hpp"

namespace {

namespace nm = deruzo::checks::numerics;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using ld = long double;

// The hardware comparisons assume round-to-nearest without flush-to-zero or
// denormals-are-zero, whatever an earlier test left in the control word.
struct DefaultMxcsr {
  unsigned saved = _mm_getcsr();
  DefaultMxcsr() { _mm_setcsr(0x1F80); }
  ~DefaultMxcsr() { _mm_setcsr(saved); }
};

constexpr u64 kDefaultSamples = 10'000'000;

u64 sample_count() {
  const char* s = std::getenv("DERUZO_ACCURACY_SAMPLES");
  const u64 asked = s != nullptr ? static_cast<u64>(std::strtod(s, nullptr)) : 0;
  return std::max(kDefaultSamples, asked);
}

u64 splitmix64(u64 z) { return deruzo::core::splitmix64_next(z); }

// Floats in the order of their values as unsigned keys (-0 just below +0).
template <class T>
using Key = std::conditional_t<sizeof(T) == 4, u32, u64>;
template <class T>
constexpr Key<T> kSign = Key<T>{1} << (8 * sizeof(T) - 1);
template <class T>
Key<T> key_of(T v) {
  const Key<T> b = std::bit_cast<Key<T>>(v);
  return (b & kSign<T>) != 0 ? static_cast<Key<T>>(~b) : static_cast<Key<T>>(b | kSign<T>);
}
template <class T>
T of_key(Key<T> k) {
  return std::bit_cast<T>((k & kSign<T>) != 0 ? static_cast<Key<T>>(k & ~kSign<T>) : static_cast<Key<T>>(~k));
}

// Sample i of n over [lo, hi] (both finite).
template <class T>
T sample(u64 i, u64 n, T lo, T hi) {
  if ((i & 1) == 0) {
    const u64 klo = key_of(lo), span = static_cast<u64>(key_of(hi)) - klo + 1;
    const u64 m = (n + 1) / 2, j = i / 2;
    const unsigned __int128 off = (static_cast<unsigned __int128>(2 * j + 1) * span) / (2 * static_cast<unsigned __int128>(m));
    return of_key<T>(static_cast<Key<T>>(klo + static_cast<u64>(off)));
  }
  const double u = static_cast<double>(splitmix64(i) >> 11) * 0x1p-53;
  const T v = static_cast<T>(static_cast<double>(lo) + (static_cast<double>(hi) - static_cast<double>(lo)) * u);
  return std::clamp(v, lo, hi);
}

// |got - ref| in units of the spacing of T at ref (the smallest normal's spacing below it).
template <class T>
double ulp_error(T got, ld ref) {
  constexpr int kMant = std::numeric_limits<T>::digits - 1;
  constexpr int kMinExp = std::numeric_limits<T>::min_exponent - 2;
  int e = 0;
  std::frexp(ref, &e);
  const int E = ref == 0 ? kMinExp : std::max(e - 1, kMinExp);
  return static_cast<double>(std::fabs(static_cast<ld>(got) - ref) / std::ldexp(ld{1}, E - kMant));
}

struct Worst {
  double err = -1.0;
  double at = 0.0;
  void take(double e, double x) {
    if (e > err || std::isnan(e)) {
      err = std::isnan(e) ? std::numeric_limits<double>::infinity() : e;
      at = x;
    }
  }
};

// body(i, w) for every sample i < n on all cores, each task under the default control word
// with its own W; returns the tasks' W.
template <class W, class Body>
std::vector<W> per_task(u64 n, Body body) {
  constexpr std::int64_t kTasks = 256;
  std::vector<W> per(kTasks);
  deruzo::core::host_parallelize(
      [&](std::int64_t t) {
        const DefaultMxcsr mxcsr;
        W w;
        for (u64 i = static_cast<u64>(t); i < n; i += kTasks) body(i, w);
        per[static_cast<std::size_t>(t)] = w;
      },
      kTasks);
  return per;
}

// The largest of err(x) (negative: not counted) over n samples of [lo, hi] and `extra`.
template <class T, class Err>
Worst worst_over(T lo, T hi, u64 n, std::initializer_list<T> extra, Err err) {
  Worst all;
  for (const Worst& w : per_task<Worst>(n, [&](u64 i, Worst& w) {
         const T x = sample<T>(i, n, lo, hi);
         w.take(err(x), static_cast<double>(x));
       })) {
    all.take(w.err, w.at);
  }
  const DefaultMxcsr mxcsr;
  for (T x : extra) {
    if (x >= lo && x <= hi) all.take(err(x), static_cast<double>(x));
  }
  return all;
}

bool normal(float v) { return std::fabs(v) >= std::numeric_limits<float>::min(); }

const float kMaxF = std::numeric_limits<float>::max();
const float kMinF = std::numeric_limits<float>::min();
const ld kSqrtHalf = std::sqrt(ld{0.5});

// 0.5 (1 + erf(x / sqrt 2)) without the cancellation of 1 + erf.
ld phi_ref(ld x) { return 0.5L * std::erfc(-x * kSqrtHalf); }

// ---- float32: error in ulps against long double ------------------------------------------

struct F32Case {
  const char* name;
  float lo, hi;
  double bound;  // as the header states it, in `unit`
  double (*err)(float);
  std::initializer_list<float> extra;
  const char* unit = "ulp";
};

double e_sqrtf(float x) { return ulp_error(nm::portable_sqrtf(x), std::sqrt(static_cast<ld>(x))); }
double e_expf(float x) {
  const float got = nm::portable_expf(x);
  return got == 0.0f ? -1.0 : ulp_error(got, std::exp(static_cast<ld>(x)));  // flushed by definition
}
double e_exp_core(float x) {
  const float got = nm::exp_core(x);
  return got < kMinF ? -1.0 : ulp_error(got, std::exp(static_cast<ld>(x)));
}
double e_logf(float x) { return ulp_error(nm::portable_logf(x), std::log(static_cast<ld>(x))); }
double e_log1pf(float x) {
  return normal(x) ? ulp_error(nm::portable_log1pf(x), std::log1p(static_cast<ld>(x))) : -1.0;
}
double e_softplus(float x) {
  const ld X = x;
  const ld ref = X > 0 ? X + std::log1p(std::exp(-X)) : std::log1p(std::exp(X));
  return ref < kMinF ? -1.0 : ulp_error(nm::softplus(x), ref);
}
double e_tanhf(float x) {
  return normal(x) ? ulp_error(nm::portable_tanhf(x), std::tanh(static_cast<ld>(x))) : -1.0;
}
double e_gelu_erf(float x) {
  if (!normal(x)) return -1.0;
  const ld ref = static_cast<ld>(x) * phi_ref(x);
  return std::fabs(ref) < kMinF ? -1.0 : ulp_error(nm::portable_gelu_erf(x), ref);
}
double e_gelu_tanh(float x) {
  if (!normal(x)) return -1.0;
  const ld X = x;
  const ld ref = 0.5L * X * (1.0L + std::tanh(std::sqrt(2.0L / 3.14159265358979323846264338327950288L) *
                                              (X + 0.044715L * X * X * X)));
  return std::fabs(ref) < kMinF ? -1.0 : ulp_error(nm::portable_gelu_tanh(x), ref);
}
double e_ndtr(float x) {
  const ld ref = phi_ref(x);
  return ref < kMinF ? -1.0 : ulp_error(nm::identical_ndtr(x), ref);
}
// Absolute errors, in units of 2^-24, where the result is a difference from 1 or 2.
double e_ndtr_abs(float x) {
  return static_cast<double>(std::fabs(static_cast<ld>(nm::identical_ndtr(x)) - phi_ref(x)) * 0x1p24L);
}
double e_gelu_erf_abs(float x) {
  const ld ref = static_cast<ld>(x) * phi_ref(x);
  return static_cast<double>(std::fabs(static_cast<ld>(nm::portable_gelu_erf(x)) - ref) * 0x1p24L);
}
double e_gelu_tanh_abs(float x) {
  const ld X = x;
  const ld ref = 0.5L * X * (1.0L + std::tanh(std::sqrt(2.0L / 3.14159265358979323846264338327950288L) *
                                              (X + 0.044715L * X * X * X)));
  return static_cast<double>(std::fabs(static_cast<ld>(nm::portable_gelu_tanh(x)) - ref) * 0x1p24L);
}
double e_sincos_abs(float x) {
  const ld c = std::cos(static_cast<ld>(x)), s = std::sin(static_cast<ld>(x));
  const ld ec = std::fabs(nm::_cephes_sincosf_core(x, 1.0f, true) - c);
  const ld es = std::fabs(nm::_cephes_sincosf_core(x, 1.0f, false) - s);
  return static_cast<double>(std::max(ec, es) * 0x1p24L);
}
double e_erfc(float x) {
  const ld ref = std::erfc(static_cast<ld>(x));
  return ref < kMinF ? -1.0 : ulp_error(nm::_cephes_erfcf_ge1(x), ref);
}
// The quantile of p by Newton's method on Phi in long double, started at our result.
double e_ndtri(float p) {
  const float got = nm::identical_ndtri(p);
  ld x = got;
  for (int it = 0; it < 4; ++it) {
    const ld dens = std::exp(-0.5L * x * x) * 0.39894228040143267793994605993438187L;
    x -= (phi_ref(x) - static_cast<ld>(p)) / dens;
  }
  return ulp_error(got, x);
}

class F32Accuracy : public ::testing::TestWithParam<F32Case> {};

TEST_P(F32Accuracy, WithinStatedBound) {
  const F32Case& c = GetParam();
  const Worst w = worst_over<float>(c.lo, c.hi, sample_count(), c.extra, c.err);
  std::printf("%s on [%.9g, %.9g]: largest error %.4f %s at x = %.9g\n", c.name, c.lo, c.hi, w.err, c.unit,
              w.at);
  EXPECT_GE(w.err, 0.0) << "no sample counted";
  EXPECT_LE(w.err, c.bound) << c.name << " at x = " << w.at;
}

INSTANTIATE_TEST_SUITE_P(
    Numerics, F32Accuracy,
    ::testing::Values(
        F32Case{"portable_sqrtf", kMinF, kMaxF, 0.5, e_sqrtf, {1.0f, 2.0f, 0x1p-96f, 0x1.fffffep-97f}},
        F32Case{"portable_expf", -87.33655f, 88.72283f, 1.02, e_expf, {0.0f, -0.0f, 0.34657359f, -0.34657359f}},
        F32Case{"exp_core", -87.33655f, 88.72283f, 1.02, e_exp_core, {0.0f, 0.34657359f, -0.34657359f}},
        F32Case{"portable_logf", kMinF, kMaxF, 0.83, e_logf, {0.70710677f, 0.70710671f, 1.0f, 1.4142135f}},
        F32Case{"portable_log1pf", -0x1.fffffep-1f, kMaxF, 2.40, e_log1pf,
                {-0.29289323f, -0.29289326f, 0.41421357f, 0.41421360f, kMinF, -kMinF}},
        F32Case{"softplus", -87.33655f, kMaxF, 2.7, e_softplus, {0.0f, 20.0f, 20.000002f, -0.5f}},
        F32Case{"portable_tanhf", -kMaxF, kMaxF, 1.34, e_tanhf, {0.625f, 0.62499994f, -0.625f, 44.36142f}},
        F32Case{"portable_gelu_erf", kMinF, kMaxF, 2.01, e_gelu_erf, {1.4142135f, 2.828427f}},
        F32Case{"portable_gelu_erf", -1.0f, -kMinF, 3.92, e_gelu_erf, {-0.5f}},
        F32Case{"portable_gelu_erf", -kMaxF, -1.0f, 2.71, e_gelu_erf_abs, {-1.4142135f}, "x 2^-24 absolute"},
        F32Case{"portable_gelu_tanh", kMinF, kMaxF, 1.79, e_gelu_tanh, {1.0f}},
        F32Case{"portable_gelu_tanh", -1.0f, -kMinF, 3.99, e_gelu_tanh, {-0.5f}},
        F32Case{"portable_gelu_tanh", -kMaxF, -1.0f, 1.29, e_gelu_tanh_abs, {-1.0f}, "x 2^-24 absolute"},
        F32Case{"identical_ndtr", 0.0f, kMaxF, 1.76, e_ndtr, {1.4142135f, 0.0f}},
        F32Case{"identical_ndtr", -1.0f, 0.0f, 4.51, e_ndtr, {-0.5f}},
        F32Case{"identical_ndtr", -4.5f, -1.0f, 131067.0, e_ndtr, {-1.4142135f}},
        F32Case{"identical_ndtr", -kMaxF, kMaxF, 1.71, e_ndtr_abs, {-1.4142135f, -5.42f}, "x 2^-24 absolute"},
        F32Case{"_cephes_erfcf_ge1", -kMaxF, -1.0000001f, 0.94, e_erfc, {-2.0f, -1.0000001f}},
        F32Case{"_cephes_erfcf_ge1", 1.0000001f, 2.0f, 6.03, e_erfc, {1.9999999f}},
        F32Case{"_cephes_erfcf_ge1", 2.0f, 4.0f, 11.41, e_erfc, {2.0f}},
        F32Case{"_cephes_erfcf_ge1", 4.0f, kMaxF, 64.8, e_erfc, {}},
        F32Case{"_cephes_sincosf_core", 0.0f, 6.2831855f, 1.56, e_sincos_abs, {0.78539819f, 3.1415927f},
                "x 2^-24 absolute"},
        F32Case{"identical_ndtri", kMinF, 0x1.fffffep-1f, 6.53, e_ndtri, {0.5f, 0.075f, 0.925f}}),
    [](const ::testing::TestParamInfo<F32Case>& info) {
      std::string n = std::string(info.param.name) + "_" + std::to_string(info.index);
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

// identical_ndtr gives 0 exactly for x <= -5.41998339 (0xC0AD7081) and a positive value
// above it: checked on every float32 of [-6, -5].
TEST(F32Accuracy, NdtrUnderflowPoint) {
  const DefaultMxcsr mxcsr;
  const float zero_from = std::bit_cast<float>(0xC0AD7081u);
  for (u32 k = key_of(-6.0f); k <= key_of(-5.0f); ++k) {
    const float x = of_key<float>(k);
    const float got = nm::identical_ndtr(x);
    if (x <= zero_from) {
      ASSERT_EQ(std::bit_cast<u32>(got), 0u) << x;
    } else {
      ASSERT_GT(got, 0.0f) << x;
    }
  }
}

// ---- float64: error in ulps against long double ------------------------------------------

const double kMaxD = std::numeric_limits<double>::max();
const double kTrueMinD = std::numeric_limits<double>::denorm_min();
const double kExpHi = 709.782712893384;
const double kExpLo = -708.3964185322641;

struct F64Case {
  const char* name;
  double lo, hi;
  double bound;  // as the header states it, in `unit`
  double (*err)(double);
  std::initializer_list<double> extra;
  const char* unit = "ulp";
};

double e_exp64(double x) { return ulp_error(nm::portable_exp64(x), std::exp(static_cast<ld>(x))); }
double e_one_plus_exp64(double u) {
  return ulp_error(nm::portable_one_plus_exp64(u), 1.0L + std::exp(static_cast<ld>(u)));
}
double e_log64(double x) { return ulp_error(nm::portable_log64(x), std::log(static_cast<ld>(x))); }
double e_log2_64(double x) { return ulp_error(nm::portable_log2_64(x), std::log2(static_cast<ld>(x))); }

class F64Accuracy : public ::testing::TestWithParam<F64Case> {};

TEST_P(F64Accuracy, WithinStatedBound) {
  const F64Case& c = GetParam();
  const Worst w = worst_over<double>(c.lo, c.hi, sample_count(), c.extra, c.err);
  std::printf("%s on [%.17g, %.17g]: largest error %.4f %s at x = %.17g\n", c.name, c.lo, c.hi, w.err, c.unit,
              w.at);
  EXPECT_GE(w.err, 0.0) << "no sample counted";
  EXPECT_LE(w.err, c.bound) << c.name << " at x = " << w.at;
}

INSTANTIATE_TEST_SUITE_P(
    Numerics, F64Accuracy,
    ::testing::Values(
        F64Case{"portable_exp64", kExpLo, kExpHi, 1.76, e_exp64, {0.0, 0.34657359027997264, -0.34657359027997264}},
        F64Case{"portable_one_plus_exp64", -750.0, 0.0, 1.07, e_one_plus_exp64, {0.0, kExpLo}},
        F64Case{"portable_log64", kTrueMinD, kMaxD, 0.88, e_log64, {0.25, 4.0, 0.7071067811865476, 1.0}},
        F64Case{"portable_log2_64", kTrueMinD, kMaxD, 1.30, e_log2_64, {0.25, 4.0, 0.7071067811865476, 1.0}}),
    [](const ::testing::TestParamInfo<F64Case>& info) {
      return std::string(info.param.name) + "_" + std::to_string(info.index);
    });

// x^y for positive x over every binade and y spread so that y ln x covers the range of the
// exponential: the error grows with |y ln x|, the logarithm's error scaled by y.
TEST(F64Accuracy, PowWithinStatedBound) {
  const u64 n = sample_count();
  struct PowWorst {
    Worst small, scaled;
  };
  const std::vector<PowWorst> per = per_task<PowWorst>(n, [n](u64 i, PowWorst& w) {
    const double x = sample<double>(i, n, kTrueMinD, kMaxD);
    if (x == 1.0) return;
    const ld lx = std::log(static_cast<ld>(x));
    const ld want_t = -745.0L + 1454.7L * static_cast<ld>(splitmix64(~i) >> 11) * 0x1p-53L;
    const double y = static_cast<double>(want_t / lx);
    const ld ty = static_cast<ld>(y) * lx;
    if (!(ty > -745.0L && ty < 709.78L)) return;
    const double e = ulp_error(nm::portable_pow64(x, y), std::pow(static_cast<ld>(x), static_cast<ld>(y)));
    if (std::fabs(ty) <= 1.0L) w.small.take(e, x);
    if (std::fabs(ty) > 1.0L) w.scaled.take((e - 2.0) / static_cast<double>(std::fabs(ty)), x);
  });
  PowWorst all;
  for (const PowWorst& w : per) {
    all.small.take(w.small.err, w.small.at);
    all.scaled.take(w.scaled.err, w.scaled.at);
  }
  std::printf("portable_pow64: largest error %.4f ulp where |y ln x| <= 1 (x = %.17g); elsewhere largest "
              "(error - 2 ulp) / |y ln x| %.4f ulp (x = %.17g)\n",
              all.small.err, all.small.at, all.scaled.err, all.scaled.at);
  EXPECT_GE(all.small.err, 0.0) << "no sample counted";
  EXPECT_LE(all.small.err, 1.99);
  EXPECT_LE(all.scaled.err, 2.01);
}

// ---- the special functions of other packages ---------------------------------------------
// Their headers state these bounds the same way; the references are long double: lgammal,
// erfcl and erfl, digamma by upward recurrence and its asymptotic series, the incomplete
// gamma and beta functions by their series and continued fractions run to convergence.

ld digamma_ref(ld x) {
  ld acc = 0.0L;
  for (; x < 30.0L; x += 1.0L) acc -= 1.0L / x;
  const ld r = 1.0L / x, r2 = r * r;
  // The Bernoulli terms through x^-14.
  ld tail = 1.0L / 12;
  for (const ld c : {691.0L / 32760, 1.0L / 132, 1.0L / 240, 1.0L / 252, 1.0L / 120}) tail = c - r2 * tail;
  tail = r2 * (1.0L / 12 - r2 * tail);
  return acc + std::log(x) - 0.5L * r - tail;
}

// The x with Phi(x) = p by Newton's method in long double, started at a result near it.
ld normal_quantile_ref(ld p, ld x) {
  for (int it = 0; it < 6; ++it) {
    const ld dens = std::exp(-0.5L * x * x) * 0.39894228040143267793994605993438187L;
    x -= (phi_ref(x) - p) / dens;
  }
  return x;
}

// |got - ref| in units of 2^-24 (float32) or 2^-53 (float64), for results near a zero.
template <class T>
double abs_error(T got, ld ref) {
  constexpr int kMant = std::numeric_limits<T>::digits;
  return static_cast<double>(std::fabs(static_cast<ld>(got) - ref) * std::ldexp(ld{1}, kMant));
}

double e_norm_ppf(float p) {
  const float got = deruzo::x_prep::transform::norm_ppf(p);
  return ulp_error(got, normal_quantile_ref(p, got));
}
double e_lgammaf(float x) {
  const ld ref = std::lgamma(static_cast<ld>(x));
  return std::isinf(ref) ? -1.0 : ulp_error(deruzo::x_prep::stats::lgammaf(x), ref);
}
double e_lgammaf_abs(float x) { return abs_error(deruzo::x_prep::stats::lgammaf(x), std::lgamma(static_cast<ld>(x))); }
double e_digammaf(float x) { return ulp_error(deruzo::x_prep::mutual_info::digammaf(x), digamma_ref(x)); }
double e_digammaf_abs(float x) { return abs_error(deruzo::x_prep::mutual_info::digammaf(x), digamma_ref(x)); }
double e_digamma(float x) { return ulp_error(deruzo::x_decomp::cells::digamma(x), digamma_ref(x)); }
double e_digamma_abs(float x) { return abs_error(deruzo::x_decomp::cells::digamma(x), digamma_ref(x)); }
double e_log_gamma(float x) {
  const ld ref = std::lgamma(static_cast<ld>(x));
  return std::isinf(ref) ? -1.0 : ulp_error(deruzo::x_decomp::cells::log_gamma(x), ref);
}
double e_log_gamma_abs(float x) {
  return abs_error(deruzo::x_decomp::cells::log_gamma(x), std::lgamma(static_cast<ld>(x)));
}

INSTANTIATE_TEST_SUITE_P(
    Special, F32Accuracy,
    ::testing::Values(
        F32Case{"norm_ppf", kMinF, std::nextafter(0.02425f, 0.0f), 7.4, e_norm_ppf, {}},
        F32Case{"norm_ppf", 0.02425f, 0.97575f, 3480, e_norm_ppf, {0.5f}},
        F32Case{"norm_ppf", std::nextafter(0.97575f, 1.0f), 0x1.fffffep-1f, 7.2, e_norm_ppf, {}},
        F32Case{"lgammaf", kMinF, 0.5f, 76, e_lgammaf, {}},
        F32Case{"lgammaf", 0.5f, 3.0f, 83, e_lgammaf_abs, {1.0f, 2.0f}, "x 2^-24 absolute"},
        F32Case{"lgammaf", 3.0f, 8.0f, 73, e_lgammaf, {}},
        F32Case{"lgammaf", 8.0f, 1e36f, 3.65, e_lgammaf, {}},
        F32Case{"digammaf", kMinF, 1.0f, 13.0, e_digammaf, {}},
        F32Case{"digammaf", 1.0f, 2.0f, 9.9, e_digammaf_abs, {1.4616321f}, "x 2^-24 absolute"},
        F32Case{"digammaf", 2.0f, 6.0f, 13.6, e_digammaf, {}},
        F32Case{"digammaf", 6.0f, kMaxF, 2.46, e_digammaf, {}},
        F32Case{"digamma", kMinF, 1.0f, 12.4, e_digamma, {}},
        F32Case{"digamma", 1.0f, 2.0f, 9.5, e_digamma_abs, {1.4616321f}, "x 2^-24 absolute"},
        F32Case{"digamma", 2.0f, 6.0f, 11.2, e_digamma, {}},
        F32Case{"digamma", 6.0f, kMaxF, 2.46, e_digamma, {}},
        F32Case{"log_gamma", kMinF, 0.5f, 33.9, e_log_gamma, {}},
        F32Case{"log_gamma", 0.5f, 3.0f, 39, e_log_gamma_abs, {1.0f, 2.0f}, "x 2^-24 absolute"},
        F32Case{"log_gamma", 3.0f, 6.0f, 32.7, e_log_gamma, {}},
        F32Case{"log_gamma", 6.0f, 1e36f, 3.65, e_log_gamma, {}}),
    [](const ::testing::TestParamInfo<F32Case>& info) {
      return std::string(info.param.name) + "_" + std::to_string(info.index);
    });

namespace nd = deruzo::bindings::normal_dist_helpers;

double e_log_gamma64(double x) {
  return ulp_error(deruzo::x_decomp::chi2::log_gamma64(x), std::lgamma(static_cast<ld>(x)));
}
double e_log_gamma64_abs(double x) {
  return abs_error(deruzo::x_decomp::chi2::log_gamma64(x), std::lgamma(static_cast<ld>(x)));
}
double e_erfc64(double x) {
  const ld ref = std::erfc(static_cast<ld>(x));
  return ref < std::numeric_limits<double>::min() ? -1.0 : ulp_error(nd::erfc64(x), ref);
}
double e_normal_inv_cdf64(double p) {
  const double got = nd::normal_inv_cdf64(p);
  return ulp_error(got, normal_quantile_ref(p, got));
}
double e_gpc_erf(double x) {
  return ulp_error(deruzo::gaussian_process::host::gpc_erf(x), std::erf(static_cast<ld>(x)));
}

INSTANTIATE_TEST_SUITE_P(
    Special, F64Accuracy,
    ::testing::Values(
        F64Case{"log_gamma64", kTrueMinD, 0.5, 132, e_log_gamma64, {}},
        F64Case{"log_gamma64", 0.5, 3.0, 132, e_log_gamma64_abs, {1.0, 2.0}, "x 2^-53 absolute"},
        F64Case{"log_gamma64", 3.0, 15.0, 129, e_log_gamma64, {}},
        F64Case{"log_gamma64", 15.0, 1e305, 3.4, e_log_gamma64, {}},
        F64Case{"erfc64", -kMaxD, kMaxD, 2.9, e_erfc64, {0.84375, 1.25, 2.857142857142857, 6.0, -6.0}},
        F64Case{"normal_inv_cdf64", kTrueMinD, 0x1.fffffffffffffp-1, 8.5, e_normal_inv_cdf64, {0.5, 0.075, 0.925}},
        // gpc_erf is odd to the bit: the positive half stands for both.
        F64Case{"gpc_erf", std::numeric_limits<double>::min(), 1.0, 7.4, e_gpc_erf, {}},
        F64Case{"gpc_erf", 1.0, 3.0, 1212, e_gpc_erf, {2.9999999999999996}},
        F64Case{"gpc_erf", 3.0, kMaxD, 0.52, e_gpc_erf, {3.0, 5.9999999999999991, 6.0}}),
    [](const ::testing::TestParamInfo<F64Case>& info) {
      return std::string(info.param.name) + "_" + std::to_string(info.index);
    });

// lgamma(n / 2) as a sum of logarithms: the error grows with the number of terms, about
// n / 4 of them.
TEST(SpecialAccuracy, LgammaHalf) {
  const DefaultMxcsr mxcsr;
  struct Span {
    std::int64_t lo, hi;
    double bound;
  };
  for (const Span& s : {Span{1, 64, 2.6}, Span{65, 1024, 5.7}, Span{1025, 16384, 10.4}}) {
    Worst w;
    for (std::int64_t n = s.lo; n <= s.hi; ++n) {
      const ld ref = std::lgamma(static_cast<ld>(n) / 2);
      const float got = deruzo::kde::impl::neighbors::_lgamma_half_identical(n);
      const double e = ref != 0.0L ? ulp_error(got, ref) : got == 0.0f ? 0.0 : std::numeric_limits<double>::infinity();
      w.take(e, static_cast<double>(n));
    }
    std::printf("_lgamma_half_identical on n in [%lld, %lld]: largest error %.4f ulp at n = %.0f\n",
                static_cast<long long>(s.lo), static_cast<long long>(s.hi), w.err, w.at);
    EXPECT_LE(w.err, s.bound) << "n = " << w.at;
  }
}

// The regularised incomplete beta function I_z(a, b) in long double: the prefactor from
// lgammal, the continued fraction by the modified Lentz method to convergence, on the side
// of the mean where it converges fast.
ld betacf_ref(ld a, ld b, ld x) {
  constexpr ld kTinyL = 1e-4000L;
  const ld qab = a + b, qap = a + 1, qam = a - 1;
  ld c = 1, d = 1 - qab * x / qap;
  d = 1 / (std::fabs(d) < kTinyL ? kTinyL : d);
  ld h = d;
  for (int m = 1; m < 1000000; ++m) {
    const ld m2 = 2.0L * m;
    const ld even = m * (b - m) * x / ((qam + m2) * (a + m2));
    const ld odd = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    for (const ld aa : {even, odd}) {
      d = 1 + aa * d;
      d = std::fabs(d) < kTinyL ? kTinyL : d;
      c = 1 + aa / c;
      c = std::fabs(c) < kTinyL ? kTinyL : c;
      d = 1 / d;
      h *= d * c;
      if (aa == 0) return h;
    }
    if (std::fabs(d * c - 1) < 1e-19L) break;
  }
  return h;
}
ld beta_sf_ref(ld a, ld b, ld z) {
  const ld y = 1 - z;
  const ld bt = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(z) + b * std::log(y));
  return z < (a + 1) / (a + b + 2) ? bt * betacf_ref(a, b, z) / a : 1 - bt * betacf_ref(b, a, y) / b;
}

// The largest errors of per-sample (bin, error) pairs over n samples; bin -1 is not counted.
template <int Bins, class Body>
std::array<Worst, Bins> binned(u64 n, Body body) {
  std::array<Worst, Bins> all;
  for (const auto& w : per_task<std::array<Worst, Bins>>(n, [&](u64 i, std::array<Worst, Bins>& w) {
         const auto [bin, e, at] = body(i);
         if (bin >= 0) w[static_cast<std::size_t>(bin)].take(e, at);
       })) {
    for (int b = 0; b < Bins; ++b) all[b].take(w[b].err, w[b].at);
  }
  return all;
}
struct Binned {
  int bin;
  double err, at;
};
// Bin 0, 1 or 2 for v up to 10, up to 100, beyond.
int decade_bin(double v) { return v <= 10.0 ? 0 : v <= 100.0 ? 1 : 2; }

// Prints each bin's largest error and checks it against the bin's stated bound.
void expect_bins(const char* name, const std::array<Worst, 3>& w, const std::array<double, 3>& bound,
                 const char* unit) {
  for (int b = 0; b < 3; ++b) {
    std::printf("%s, bin %d: largest error %.4f %s at %.17g\n", name, b, w[b].err, unit, w[b].at);
    EXPECT_GE(w[b].err, 0.0) << name << ": no sample counted in bin " << b;
    EXPECT_LE(w[b].err, bound[b]) << name << ", bin " << b << " at " << w[b].at;
  }
}

u64 draw(u64 i, int salt) { return splitmix64(i * 8 + static_cast<u64>(salt)); }
double unit_draw(u64 i, int salt) { return static_cast<double>(draw(i, salt) >> 11) * 0x1p-53; }
// Log-uniform in [lo, hi].
double log_uniform(u64 i, int salt, double lo, double hi) {
  return lo * std::exp(std::log(hi / lo) * unit_draw(i, salt));
}

// P(X > F) for the degrees of freedom of the one-way and regression tests (d1 up to 1000,
// d2 up to 10^6), F spread so that z = d2 / (d2 + d1 F) covers (0, 1).
TEST(SpecialAccuracy, FSf) {
  const u64 n = sample_count() / 10;
  const std::vector<Worst> per = per_task<Worst>(n, [](u64 i, Worst& w) {
    const float d1 = std::round(static_cast<float>(log_uniform(i, 0, 1.0, 1000.0)));
    const float d2 = std::round(static_cast<float>(log_uniform(i, 1, 1.0, 1e6)));
    const double z = unit_draw(i, 2) * 0.999998 + 1e-6;
    const float F = static_cast<float>((d2 / z - d2) / d1);
    if (!(F > 0.0f) || !std::isfinite(F)) return;
    const ld Z = static_cast<ld>(d2) / (static_cast<ld>(d2) + static_cast<ld>(d1) * F);
    const ld ref = beta_sf_ref(0.5L * d2, 0.5L * d1, Z);
    if (ref < kMinF) return;
    w.take(ulp_error(deruzo::x_prep::stats::f_sf(d1, d2, F), ref), static_cast<double>(F));
  });
  Worst all;
  for (const Worst& w : per) all.take(w.err, w.at);
  std::printf("f_sf: largest error %.4f ulp at F = %.9g\n", all.err, all.at);
  EXPECT_GE(all.err, 0.0) << "no sample counted";
  EXPECT_LE(all.err, 4.6);
}

// The float32 continued fraction against the long double one, where the incomplete beta
// function evaluates it (x below (a + 1) / (a + b + 2)), by the larger of a and b: the
// rounds, and with them the error, grow with it.
TEST(SpecialAccuracy, Betacf) {
  const auto w = binned<3>(sample_count() / 10, [](u64 i) {
    const float a = static_cast<float>(log_uniform(i, 0, 0.5, 1e4));
    const float b = static_cast<float>(log_uniform(i, 1, 0.5, 1e4));
    const float x = static_cast<float>(unit_draw(i, 2) * (a + 1.0) / (a + b + 2.0));
    if (!(x >= kMinF)) return Binned{-1, 0.0, 0.0};
    const double e = ulp_error(deruzo::x_prep::stats::_betacf(a, b, x), betacf_ref(a, b, x));
    return Binned{decade_bin(std::max(a, b)), e, static_cast<double>(x)};
  });
  expect_bins("_betacf", w, {23.3, 141.0, 9300.0}, "ulp");
}

// P(a, h) (upper: Q(a, h) = 1 - P) in long double: the series below h = a + 1, the
// continued fraction above, whichever side each form holds without cancellation.
ld gamma_ref(ld a, ld h, bool upper) {
  const ld lp = a * std::log(h) - h - std::lgamma(a);
  if (h < a + 1) {
    ld term = 1 / a, sum = term;
    for (int i = 1; i < 10000000 && term > sum * 1e-21L; ++i) {
      term *= h / (a + i);
      sum += term;
    }
    const ld p = sum * std::exp(lp);
    return upper ? 1 - p : p;
  }
  constexpr ld kTinyL = 1e-4000L;
  ld b = h + 1 - a, c = 1 / kTinyL, d = 1 / b, f = d;
  for (int i = 1; i < 10000000; ++i) {
    const ld an = -i * (i - a);
    b += 2;
    d = an * d + b;
    d = std::fabs(d) < kTinyL ? kTinyL : d;
    c = b + an / c;
    c = std::fabs(c) < kTinyL ? kTinyL : c;
    d = 1 / d;
    f *= d * c;
    if (std::fabs(d * c - 1) < 1e-20L) break;
  }
  const ld q = std::exp(lp) * f;
  return upper ? q : 1 - q;
}

// chi2_cdf's relative error, in units of 2^-24, by k (up to 10, 100, 1000), x spread about
// k: the float32 prefactor's error grows with the log-gamma of k / 2.
TEST(SpecialAccuracy, Chi2Cdf) {
  const auto w = binned<3>(sample_count() / 100, [](u64 i) {
    const double k = log_uniform(i, 0, 0.1, 1000.0);
    const double x = (k + 2.0) * log_uniform(i, 1, 1e-3, 30.0);
    const ld ref = gamma_ref(0.5L * k, 0.5L * x, false);
    if (ref < 1e-300L) return Binned{-1, 0.0, 0.0};
    const ld e = std::fabs(deruzo::x_decomp::chi2::chi2_cdf(k, x) - ref) / ref * 0x1p24L;
    return Binned{decade_bin(k), static_cast<double>(e), x};
  });
  expect_bins("chi2_cdf", w, {96.0, 742.0, 8870.0}, "x 2^-24 relative");
}

// The chi-squared test's p-value Q(a, x) for a = (k - 1) / 2 up to 500 (whole k), x spread
// about a. Below x = a + 1 it is 1 minus the series, so its error is absolute (bin 0, in
// units of 2^-24); above, the continued fraction's error is relative (bin 1 for a up to 10,
// bin 2 beyond, in ulps of results above 2^-100).
TEST(SpecialAccuracy, GammaQ) {
  const auto w = binned<3>(sample_count() / 10, [](u64 i) {
    const float a = static_cast<float>(std::round(log_uniform(i, 0, 2.0, 1001.0)) - 1.0) * 0.5f;
    const float x = static_cast<float>((a + 1.0) * log_uniform(i, 1, 1e-3, 30.0));
    const ld ref = gamma_ref(a, x, true);
    const float got = deruzo::x_prep::stats::gamma_q(a, x);
    if (x < a + 1.0f) return Binned{0, abs_error(got, ref), static_cast<double>(x)};
    if (ref < 0x1p-100L) return Binned{-1, 0.0, 0.0};  // near the underflow the flush decides
    return Binned{a <= 10.0f ? 1 : 2, ulp_error(got, ref), static_cast<double>(x)};
  });
  expect_bins("gamma_q", w, {4200.0, 117.0, 9400.0}, "(bin 0: x 2^-24 absolute; else ulp)");
}

// The quantile of the upper-tail probability p in [0.001, 0.999] for whole k up to 10,
// 100, 1000: the float32 result against the long double root of P(k/2, x/2) = 1 - p.
TEST(SpecialAccuracy, Chi2Quantile) {
  const auto w = binned<3>(sample_count() / 2000, [](u64 i) {
    const double k = std::round(log_uniform(i, 0, 1.0, 1000.0));
    const double p = unit_draw(i, 1) * 0.998 + 0.001;
    const float got = deruzo::x_decomp::chi2::chi2_quantile(k, p);
    ld x = got;
    for (int it = 0; it < 8; ++it) {
      const ld a = 0.5L * k, h = 0.5L * x;
      const ld dens = 0.5L * std::exp((a - 1) * std::log(h) - h - std::lgamma(a));
      x -= (gamma_ref(a, h, false) - (1 - static_cast<ld>(p))) / dens;
    }
    return Binned{decade_bin(k), ulp_error(got, x), p};
  });
  expect_bins("chi2_quantile", w, {311.0, 3971.0, 22800.0}, "ulp");
}

// The float-float logarithm, digamma and log-gamma: relative error in units of 2^-48 against long
// double, absolute near the zeros of the functions. Inputs have a random low part.
TEST(SpecialAccuracy, FloatFloatGamma) {
  namespace bg = deruzo::x_cluster::bgmm_device;
  const u64 n = sample_count() / 10;
  struct FFWorst {
    Worst psi, psi_abs, lg, lg_abs, log, log_abs;
  };
  const std::vector<FFWorst> per = per_task<FFWorst>(n, [n](u64 i, FFWorst& w) {
    const float hi = sample<float>(i, n, 1e-30f, 1e30f);
    const float lo = std::ldexp(static_cast<float>(unit_draw(i, 3) - 0.5), std::ilogb(hi) - 24);
    const bg::FF x = {hi, std::fabs(lo) < kMinF ? 0.0f : lo};
    const ld X = static_cast<ld>(x.hi) + x.lo;
    auto ff = [](bg::FF v) { return static_cast<ld>(v.hi) + v.lo; };
    const ld psi = digamma_ref(X), lg = std::lgamma(X);
    const ld ep = std::fabs(ff(bg::digamma_ff(x)) - psi), el = std::fabs(ff(bg::lgamma_ff(x)) - lg);
    const bool near_root = X > 1.0L && X < 2.0L, near_zeros = X > 0.5L && X < 3.0L;
    (near_root ? w.psi_abs : w.psi).take(static_cast<double>(ep / (near_root ? 1.0L : std::fabs(psi)) * 0x1p48L), hi);
    (near_zeros ? w.lg_abs : w.lg).take(static_cast<double>(el / (near_zeros ? 1.0L : std::fabs(lg)) * 0x1p48L), hi);
    const ld lx = std::log(X), ex = std::fabs(ff(bg::ff_log(x)) - lx);
    const bool near_one = X > 0.5L && X < 2.0L;
    (near_one ? w.log_abs : w.log).take(static_cast<double>(ex / (near_one ? 1.0L : std::fabs(lx)) * 0x1p48L), hi);
  });
  FFWorst all;
  for (const FFWorst& w : per) {
    all.psi.take(w.psi.err, w.psi.at);
    all.psi_abs.take(w.psi_abs.err, w.psi_abs.at);
    all.lg.take(w.lg.err, w.lg.at);
    all.lg_abs.take(w.lg_abs.err, w.lg_abs.at);
    all.log.take(w.log.err, w.log.at);
    all.log_abs.take(w.log_abs.err, w.log_abs.at);
  }
  std::printf("digamma_ff: %.4f x 2^-48 relative (x = %.9g), on (1, 2) %.4f x 2^-48 absolute (x = %.9g)\n",
              all.psi.err, all.psi.at, all.psi_abs.err, all.psi_abs.at);
  std::printf("lgamma_ff: %.4f x 2^-48 relative (x = %.9g), on (0.5, 3) %.4f x 2^-48 absolute (x = %.9g)\n",
              all.lg.err, all.lg.at, all.lg_abs.err, all.lg_abs.at);
  std::printf("ff_log: %.4f x 2^-48 relative (x = %.9g), on (0.5, 2) %.4f x 2^-48 absolute (x = %.9g)\n",
              all.log.err, all.log.at, all.log_abs.err, all.log_abs.at);
  EXPECT_LE(all.log.err, 2.3);
  EXPECT_LE(all.log_abs.err, 1.15);
  EXPECT_LE(all.psi.err, 6130.0);
  EXPECT_LE(all.psi_abs.err, 2600.0);
  EXPECT_LE(all.lg.err, 8520.0);
  EXPECT_LE(all.lg_abs.err, 5910.0);
}

}  // namespace
