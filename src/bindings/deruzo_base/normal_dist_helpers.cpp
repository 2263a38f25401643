/*
 * Turns uniform random bits into normal draws confined to an interval, using a complementary error
 * function and a normal quantile evaluated as ratios of polynomials. truncnorm_draws drives the
 * other two: erfc64 converts each finite bound into a cumulative probability, a uniform number
 * picks a point between the two probabilities, and normal_inv_cdf64 maps that point back to a
 * value. The only state carried between elements is the generator word, which comes in by value
 * and goes back as the result, so a caller must pass it on to continue the stream.
 */
#include "bindings/deruzo_base/normal_dist_helpers.hpp"

#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::bindings::normal_dist_helpers {
namespace {

using checks::numerics::portable_exp64;
using checks::numerics::portable_log64;

// erf(1) cut to few significant bits; the pa/qa ratio supplies the remainder around |x| = 1.
constexpr double erx = 8.45062911510467529297e-01;
constexpr double pp0 = 1.28379167095512558561e-01, pp1 = -3.25042107247001499370e-01,
                 pp2 = -2.84817495755985104766e-02, pp3 = -5.77027029648944159157e-03,
                 pp4 = -2.37630166566501626084e-05;
constexpr double qq1 = 3.97917223959155352819e-01, qq2 = 6.50222499887672944485e-02,
                 qq3 = 5.08130628187576562776e-03, qq4 = 1.32494738004321644526e-04,
                 qq5 = -3.96022827877536812320e-06;
// Numerator and denominator (pa, qa) in s = |x| - 1, for 0.84375 <= |x| < 1.25.
constexpr double pa0 = -2.36211856075265944077e-03, pa1 = 4.14856118683748331666e-01,
                 pa2 = -3.72207876035701323847e-01, pa3 = 3.18346619901161753674e-01,
                 pa4 = -1.10894694282396677476e-01, pa5 = 3.54783043256182359371e-02,
                 pa6 = -2.16637559486879084300e-03;
constexpr double qa1 = 1.06420880400844228286e-01, qa2 = 5.40397917702171048937e-01,
                 qa3 = 7.18286544141962662868e-02, qa4 = 1.26171219808761642112e-01,
                 qa5 = 1.36370839120290507362e-02, qa6 = 1.19844998467991074170e-02;
// The ra/sa and rb/sb sets are polynomials in 1/x^2 for the tail, split near |x| = 2.857.
constexpr double ra0 = -9.86494403484714822705e-03, ra1 = -6.93858572707181764372e-01,
                 ra2 = -1.05586262253232909814e+01, ra3 = -6.23753324503260060396e+01,
                 ra4 = -1.62396669462573470355e+02, ra5 = -1.84605092906711035994e+02,
                 ra6 = -8.12874355063065934246e+01, ra7 = -9.81432934416914548592e+00;
constexpr double sa1 = 1.96512716674392571292e+01, sa2 = 1.37657754143519042600e+02,
                 sa3 = 4.34565877475229228821e+02, sa4 = 6.45387271733267880336e+02,
                 sa5 = 4.29008140027567833386e+02, sa6 = 1.08635005541779435134e+02,
                 sa7 = 6.57024977031928170135e+00, sa8 = -6.04244152148580987438e-02;
constexpr double rb0 = -9.86494292470009928597e-03, rb1 = -7.99283237680523006574e-01,
                 rb2 = -1.77579549177547519889e+01, rb3 = -1.60636384855821916062e+02,
                 rb4 = -6.37566443368389627722e+02, rb5 = -1.02509513161107724954e+03,
                 rb6 = -4.83519191608651397019e+02;
constexpr double sb1 = 3.03380607434824582924e+01, sb2 = 3.25792512996573918826e+02,
                 sb3 = 1.53672958608443695994e+03, sb4 = 3.19985821950859553908e+03,
                 sb5 = 2.55305040643316442583e+03, sb6 = 4.74528541206955367215e+02,
                 sb7 = -2.24409524465858183362e+01;

// Quantile coefficients: a/b serve the centre, c/d the tails up to r = 5, e/f the tails beyond it.
constexpr double a0 = 3.3871328727963666080e0, a1 = 1.3314166789178437745e+2, a2 = 1.9715909503065514427e+3,
                 a3 = 1.3731693765509461125e+4, a4 = 4.5921953931549871457e+4, a5 = 6.7265770927008700853e+4,
                 a6 = 3.3430575583588128105e+4, a7 = 2.5090809287301226727e+3;
constexpr double b1 = 4.2313330701600911252e+1, b2 = 6.8718700749205790830e+2, b3 = 5.3941960214247511077e+3,
                 b4 = 2.1213794301586595867e+4, b5 = 3.9307895800092710610e+4, b6 = 2.8729085735721942674e+4,
                 b7 = 5.2264952788528545610e+3;
constexpr double c0 = 1.42343711074968357734e0, c1 = 4.63033784615654529590e0, c2 = 5.76949722146069140550e0,
                 c3 = 3.64784832476320460504e0, c4 = 1.27045825245236838258e0, c5 = 2.41780725177450611770e-1,
                 c6 = 2.27238449892691845833e-2, c7 = 7.74545014278341407640e-4;
constexpr double d1 = 2.05319162663775882187e0, d2 = 1.67638483018380384940e0, d3 = 6.89767334985100004550e-1,
                 d4 = 1.48103976427480074590e-1, d5 = 1.51986665636164571966e-2, d6 = 5.47593808499534494600e-4,
                 d7 = 1.05075007164441684324e-9;
constexpr double e0 = 6.65790464350110377720e0, e1 = 5.46378491116411436990e0, e2 = 1.78482653991729133580e0,
                 e3 = 2.96560571828504891230e-1, e4 = 2.65321895265761230930e-2, e5 = 1.24266094738807843860e-3,
                 e6 = 2.71155556874348757815e-5, e7 = 2.01033439929228813265e-7;
constexpr double f1 = 5.99832206555887937690e-1, f2 = 1.36929880922735805310e-1, f3 = 1.48753612908506148525e-2,
                 f4 = 7.86869131145613259100e-4, f5 = 1.84631831751005468180e-5, f6 = 1.42151175831644588870e-7,
                 f7 = 2.04426310338993978564e-15;

constexpr double kSqrt2 = 1.4142135623730951;

}  // namespace

double erfc64(double x) {
  if (std::isnan(x)) return x;
  if (std::isinf(x)) return x > 0 ? 0.0 : 2.0;
  const double ax = std::fabs(x);
  if (ax < 0.84375) {
    // The correction would vanish in rounding this close to zero, so the polynomials are skipped.
    if (ax < 0x1p-56) return 1.0 - x;
    const double z = x * x;
    const double r = pp0 + z * (pp1 + z * (pp2 + z * (pp3 + z * pp4)));
    const double s = 1.0 + z * (qq1 + z * (qq2 + z * (qq3 + z * (qq4 + z * qq5))));
    const double y = r / s;
    const double xy = x * y;
    // The test is on the signed x, so negative values down to -0.84375 take this form too.
    if (x < 0.25) return 1.0 - (x + xy);
    // x - 0.5 is exact for x in [0.25, 0.84375), which saves the bits that 1 - (x + xy) would
    // lose. At x = 0.5 it leaves 0.5 - xy, about 0.4795.
    return 0.5 - ((x - 0.5) + xy);
  }
  if (ax < 1.25) {
    const double s = ax - 1.0;
    const double P = pa0 + s * (pa1 + s * (pa2 + s * (pa3 + s * (pa4 + s * (pa5 + s * pa6)))));
    const double Q = 1.0 + s * (qa1 + s * (qa2 + s * (qa3 + s * (qa4 + s * (qa5 + s * qa6)))));
    // The constant is 1 - erx. At x = 1, s is 0 and P / Q is pa0, giving 0.154937 + 0.002362 =
    // 0.157299.
    if (x >= 0) return 0.15493708848953247 - P / Q;
    return (P / Q + erx) + 1.0;
  }
  // From 28 on the true value lies below the smallest subnormal, so the result is exactly 0, or 2
  // on the negative side.
  if (ax >= 28.0) return x > 0 ? 0.0 : 2.0;
  // erfc(6) is about 2e-17, too small to move 2.0 in float64.
  if (x <= -6.0) return 2.0;
  const double s = 1.0 / (ax * ax);
  double R, S;
  if ((std::bit_cast<std::uint64_t>(ax) >> 32) < 0x4006DB6Du) {
    R = ra0 + s * (ra1 + s * (ra2 + s * (ra3 + s * (ra4 + s * (ra5 + s * (ra6 + s * ra7))))));
    S = 1.0 + s * (sa1 + s * (sa2 + s * (sa3 + s * (sa4 + s * (sa5 + s * (sa6 + s * (sa7 + s * sa8)))))));
  } else {
    R = rb0 + s * (rb1 + s * (rb2 + s * (rb3 + s * (rb4 + s * (rb5 + s * rb6)))));
    S = 1.0 + s * (sb1 + s * (sb2 + s * (sb3 + s * (sb4 + s * (sb5 + s * (sb6 + s * sb7))))));
  }
  // Clearing the low 32 bits leaves z with at most 21 significant bits, so z * z is exact. The
  // second exponential restores the difference through (z - ax) * (z + ax) = z^2 - x^2; squaring
  // ax directly would put its rounding error into the exponent, where large |x| magnifies it.
  const double z = std::bit_cast<double>(std::bit_cast<std::uint64_t>(ax) & 0xFFFFFFFF00000000ull);
  const double r = portable_exp64(-z * z - 0.5625) * portable_exp64((z - ax) * (z + ax) + R / S);
  return x > 0 ? r / ax : 2.0 - r / ax;
}

double normal_inv_cdf64(double p) {
  const double q = p - 0.5;
  if (std::fabs(q) <= 0.425) {
    // 0.180625 is 0.425^2, so r runs from 0 at the edge of the central range to 0.180625 at p =
    // 0.5, where q = 0 makes the result 0.
    const double r = 0.180625 - q * q;
    const double num = a0 + r * (a1 + r * (a2 + r * (a3 + r * (a4 + r * (a5 + r * (a6 + r * a7))))));
    const double den = 1.0 + r * (b1 + r * (b2 + r * (b3 + r * (b4 + r * (b5 + r * (b6 + r * b7))))));
    return (q * num) / den;
  }
  // Works on the smaller tail and restores the sign at the end. For p = 0.975 the tail is 0.025, r
  // is about 1.921, t about 0.321 and v about 1.96. A p of 0 or 1 would take the logarithm of
  // zero, so callers must exclude both.
  double r = std::sqrt(-portable_log64(q <= 0 ? p : 1.0 - p));
  double v;
  if (r <= 5.0) {
    const double t = r - 1.6;
    v = (c0 + t * (c1 + t * (c2 + t * (c3 + t * (c4 + t * (c5 + t * (c6 + t * c7))))))) /
        (1.0 + t * (d1 + t * (d2 + t * (d3 + t * (d4 + t * (d5 + t * (d6 + t * d7)))))));
  } else {
    const double t = r - 5.0;
    v = (e0 + t * (e1 + t * (e2 + t * (e3 + t * (e4 + t * (e5 + t * (e6 + t * e7))))))) /
        (1.0 + t * (f1 + t * (f2 + t * (f3 + t * (f4 + t * (f5 + t * (f6 + t * f7)))))));
  }
  return q < 0 ? -v : v;
}

std::uint64_t truncnorm_draws(const double* mu, const double* sigma, std::int64_t n, double lo, double hi,
                              std::uint64_t state, double* out) {
  for (std::int64_t i = 0; i < n; ++i) {
    const double m = mu[i], sd = sigma[i];
    if (lo > m) {
      out[i] = lo;
      continue;
    }
    if (m > hi) {
      out[i] = hi;
      continue;
    }
    // Written as a negation so that a NaN sigma also lands here. Like the two branches above, it
    // consumes no generator step, so which draw a later element gets depends on how many earlier
    // ones were skipped.
    if (!(sd > 0)) {
      out[i] = m;
      continue;
    }
    const std::uint64_t z = core::splitmix64_next(state);
    // The top 53 bits plus a half keep u above zero: an all-zero field gives 2^-54.
    const double u = (static_cast<double>(z >> 11) + 0.5) * 0x1p-53;
    // Phi(t) = erfc(-t / sqrt 2) / 2. With m = 0, sd = 1, lo = 0 and hi infinite, a = 0.5 and b =
    // 1, so u = 0.5 gives p = 0.75 and a draw near 0.674.
    const double a = lo <= -INFINITY ? 0.0 : 0.5 * erfc64((0.0 - (lo - m) / sd) / kSqrt2);
    const double b = hi >= INFINITY ? 1.0 : 0.5 * erfc64((0.0 - (hi - m) / sd) / kSqrt2);
    const double p = a + u * (b - a);
    // Far from the mean p can round to 0 or 1, where the quantile is not defined; the nearer bound
    // is stored instead.
    if (p <= 0) {
      out[i] = lo;
    } else if (p >= 1) {
      out[i] = hi;
    } else {
      const double v = normal_inv_cdf64(p) * sd + m;
      // Rounding in the probabilities and the quantile can push v slightly past a bound, so it is
      // clipped to both.
      const double clipped = lo > v ? lo : v;
      out[i] = hi < clipped ? hi : clipped;
    }
  }
  return state;
}

}  // namespace deruzo::bindings::normal_dist_helpers
