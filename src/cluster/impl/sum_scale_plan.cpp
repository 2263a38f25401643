/*
 * Chooses the scales for fixed-point sums by first measuring how large those sums can get.
 * host_plan_sum_scale adds column magnitudes block by block in parallel, then folds the block
 * partials on the calling thread and turns the largest column total into a bound. host_fit_scales
 * runs that plan on the features, may lower the result by a float64 pass over the weighted
 * magnitudes, and plans the weights as a single column. Both scales stay in float64 and are only
 * checked for the narrower type at the end.
 */
#include "cluster/impl/sum_scale_plan.hpp"

#include <immintrin.h>

#include <cmath>
#include <string>
#include <vector>

#include "checks/fixed_point.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::cluster::impl {
namespace {

constexpr std::int64_t kPlanBlock = 2048;
constexpr int kPlanLanes = 256;

// Halving fold of 256 lanes in place; returns lane 0.
float fold256(float* v) {
  // The first round adds lanes 128..255 onto 0..127, and after eight rounds lane 0 holds the sum.
  // The other lanes are left with intermediate values, so the array must be refilled before reuse.
  for (int s = kPlanLanes / 2; s >= 1; s /= 2) {
    for (int i = 0; i < s; ++i) v[i] = v[i] + v[i + s];
  }
  return v[0];
}

}  // namespace

double host_plan_sum_scale(std::span<const float> x, std::int64_t n, std::int64_t d) {
  if (n < 1 || d < 1) return 1.0;
  if (static_cast<std::int64_t>(x.size()) < n * d) DERUZO_ABORT("host_plan_sum_scale: matrix shorter than n*d");
  // Rounded up: n = 5000 gives 3 blocks of 2048, 2048 and 904 rows. Block edges depend on n alone,
  // so the way blocks are shared among threads cannot change a partial.
  const std::int64_t nb = (n + kPlanBlock - 1) / kPlanBlock;
  const std::size_t du = static_cast<std::size_t>(d);
  // Block partials p[b][j]; a block holding a NaN or infinity in column j is +inf there.
  std::vector<float> partial(static_cast<std::size_t>(nb) * du, 0.0f);
  core::parallel_ranges(
      nb,
      [&](std::int64_t b0, std::int64_t b1) {
        std::vector<std::uint8_t> bad(du);
        for (std::int64_t b = b0; b < b1; ++b) {
          float* acc = partial.data() + static_cast<std::size_t>(b) * du;
          std::fill(bad.begin(), bad.end(), 0);
          const std::int64_t r1 = std::min(n, (b + 1) * kPlanBlock);
          // Eight columns to a vector; each column still adds its rows in order.
          const std::size_t wide = du / 8 * 8;
          for (std::size_t j0 = 0; j0 < wide; j0 += 8) {
            __m256 sum = _mm256_loadu_ps(acc + j0);
            __m256i odd = _mm256_setzero_si256();
            for (std::int64_t i = b * kPlanBlock; i < r1; ++i) {
              const __m256 v = _mm256_loadu_ps(x.data() + static_cast<std::size_t>(i) * du + j0);
              // Clearing the sign bit gives the magnitude, which is flushed before it is added.
              const __m256 m = flush8(_mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))));
              // The mask is sticky: one NaN or infinity in a lane marks that column for the whole
              // block.
              odd = _mm256_or_si256(odd, nonfinite8(m));
              sum = _mm256_add_ps(sum, m);
            }
            _mm256_storeu_ps(acc + j0, sum);
            const int flags = _mm256_movemask_ps(_mm256_castsi256_ps(odd));
            for (int l = 0; l < 8; ++l) bad[j0 + l] |= static_cast<std::uint8_t>((flags >> l) & 1);
          }
          for (std::int64_t i = b * kPlanBlock; i < r1; ++i) {
            const float* row = x.data() + static_cast<std::size_t>(i) * du;
            // Columns left over from the vector loop follow the same rule one at a time; d = 19
            // leaves columns 16 to 18.
            for (std::size_t j = wide; j < du; ++j) {
              const float m = flush(std::fabs(row[j]));
              bad[j] |= static_cast<std::uint8_t>(nonfinite(m));
              acc[j] = acc[j] + m;
            }
          }
          for (std::size_t j = 0; j < du; ++j) {
            if (bad[j]) acc[j] = INFINITY;
          }
        }
      },
      std::max<std::int64_t>(1, nb * d / 65536));

  float big = 0.0f;
  float lanes[kPlanLanes];
  float flags[kPlanLanes];
  for (std::size_t j = 0; j < du; ++j) {
    for (int l = 0; l < kPlanLanes; ++l) {
      lanes[l] = 0.0f;
      flags[l] = 0.0f;
    }
    for (std::int64_t b = 0; b < nb; ++b) {
      const float p = partial[static_cast<std::size_t>(b) * du + j];
      // Blocks go round the lanes, so block 300 lands in lane 44. Up to 256 blocks (524288 rows)
      // each lane holds at most one.
      float& lane = lanes[b % kPlanLanes];
      if (!nonfinite(p)) {
        lane = lane + p;
      } else {
        flags[b % kPlanLanes] = 1.0f;
      }
    }
    const float total = fold256(lanes);
    const float flag = fold256(flags);
    // Both tests are needed: finite partials can still overflow when folded, while non-finite ones
    // were kept out of the lanes and show only in the flags.
    if (nonfinite(total) || flag > 0.0f) {
      throw Refusal("kmeans: feature " + std::to_string(j) +
                    " has a non-finite value or a column magnitude past float32 range; refused by name");
    }
    big = std::max(big, total);
  }
  if (big == 0.0f) return 1.0;
  // Relative allowance for rounding, growing with the blocks per lane. With nb <= 256 it is 1 +
  // 8228 * 2^-24, about 1.00049.
  const double widen = std::fma(4.0 * static_cast<double>((nb + kPlanLanes - 1) / kPlanLanes) + 8224.0,
                                0x1p-24, 1.0);
  // Flushed entries were each below 2^-126 and left no trace in the total, so an absolute term
  // that grows with n covers them.
  const double bound = std::fma(static_cast<double>(big), widen, static_cast<double>(4 * n) * 0x1p-126);
  return checks::fixed_point::choose_scale(bound, n);
}

SumScales host_fit_scales(std::span<const float> x, std::int64_t n, std::int64_t d,
                          std::span<const float> weights) {
  double feature = host_plan_sum_scale(x, n, d);
  const bool weighted = !weights.empty();
  if (weighted) {
    const std::size_t du = static_cast<std::size_t>(d);
    std::vector<double> mag(du, 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
      const double w = std::fabs(static_cast<double>(weights[static_cast<std::size_t>(i)]));
      const float* row = x.data() + static_cast<std::size_t>(i) * du;
      // The product of two widened float32 magnitudes is exact in float64; only the additions
      // round.
      for (std::size_t j = 0; j < du; ++j) mag[j] = mag[j] + w * std::fabs(static_cast<double>(row[j]));
    }
    double top = 0.0;
    for (double a : mag) {
      // A NaN compares false and is passed over here; the plan of the weights below refuses
      // non-finite weights.
      if (a > top) top = a;
    }
    const double u = checks::fixed_point::choose_scale(top, n);
    if (u < feature) feature = u;
  }
  const double weight = weighted ? host_plan_sum_scale(weights, n, 1)
                                 : checks::fixed_point::choose_scale(static_cast<double>(n), n);
  // Called for the refusal alone; the narrowed values are dropped.
  scale_to_f32(feature, "feature");
  scale_to_f32(weight, "weight");
  return {feature, weight};
}

float scale_to_f32(double scale, const char* which) {
  // 2^127 is the largest power of two a float32 holds, so it still passes, while 2^128 would
  // become infinity.
  if (scale > 0x1p127) {
    throw Refusal(std::string("kmeans: ") + which + " scale " + fmt_f64(scale) +
                  " is past float32 range (every magnitude is below about 3e-30); refused by name");
  }
  return static_cast<float>(scale);
}

}  // namespace deruzo::cluster::impl
