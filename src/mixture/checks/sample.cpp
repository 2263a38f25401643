/*
 * Draws mixture samples in two passes: a serial one picks a component per draw and only counts the
 * picks, then a parallel one builds each row from its own normals. The labels are refilled from
 * the counts in component order, so a row's label need not be the pick made at the same index.
 * Every random word depends only on index, block number, stream and seed, so tasks share no
 * generator state.
 */
#include "mixture/checks/sample.hpp"

#include <algorithm>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/philox.hpp"
#include "mixture/host/gmm_rows.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::mixture::checks {
namespace {

namespace nm = deruzo::checks::numerics;

// The stream is the fourth counter word; the two values must differ, or a component choice and the
// normals of the same index would come from the same block.
constexpr std::uint32_t kChoiceStream = 0x434f4d50u;
constexpr std::uint32_t kNormalStream = 0x53414d50u;

core::PhiloxWords block(std::int64_t index, std::uint32_t word2, std::uint32_t stream, std::uint64_t seed) {
  const auto i = static_cast<std::uint64_t>(index);
  return core::philox4x32_10({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i >> 32), word2, stream},
                             static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32));
}

// Keeps the top 24 bits, which a float holds exactly, so the result lies in [0, 1 - 2^-24].
float uniform(std::uint32_t w) { return static_cast<float>(w >> 8) * 0x1p-24f; }

}  // namespace

std::vector<float> gmm_sample_host(std::span<const float> weights, std::span<const float> means,
                                   std::span<const float> precisions_chol, std::int64_t k, std::int64_t d,
                                   std::int64_t n_samples, std::uint64_t seed, std::span<std::int32_t> labels) {
  if (k < 1) throw Refusal("GaussianMixture.sample: the model has no components");
  if (n_samples < 1) {
    throw Refusal("GaussianMixture.sample: Invalid value for 'n_samples': " + std::to_string(n_samples) +
                  " . The sampling requires at least one sample.");
  }
  if (static_cast<std::int64_t>(weights.size()) < k || static_cast<std::int64_t>(means.size()) < k * d ||
      static_cast<std::int64_t>(precisions_chol.size()) < k * d * d ||
      static_cast<std::int64_t>(labels.size()) < n_samples) {
    DERUZO_ABORT("gmm_sample_host: list shorter than its shape");
  }
  std::vector<float> cum(static_cast<std::size_t>(k));
  float c = 0.0f;
  for (std::int64_t j = 0; j < k; ++j) cum[j] = c = flush(c + flush(weights[j]));
  std::vector<std::int64_t> counts(static_cast<std::size_t>(k), 0);
  for (std::int64_t i = 0; i < n_samples; ++i) {
    const float u = uniform(block(i, 0u, kChoiceStream, seed)[0]);
    // Takes the first component whose running sum exceeds u; the bound k - 1 catches a u beyond
    // the last sum. With sums {0.25, 0.75, 1.0}, u = 0.75 gives j = 2.
    std::int64_t j = 0;
    while (j < k - 1 && !(u < cum[j])) ++j;
    ++counts[j];
  }
  std::int64_t m = 0;
  for (std::int64_t j = 0; j < k; ++j)
    for (std::int64_t c2 = 0; c2 < counts[j]; ++c2) labels[m++] = static_cast<std::int32_t>(j);
  std::vector<float> samples(static_cast<std::size_t>(n_samples * d), 0.0f);
  // Labels are already filled here; leaving now also avoids dividing by d * d below.
  if (d < 1) return samples;
  host::gmm_for_items(n_samples, std::max<std::int64_t>(1, 4096 / (d * d)), [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> y(static_cast<std::size_t>(d));
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::int64_t l = labels[r];
      const float* p = precisions_chol.data() + l * d * d;
      core::PhiloxWords w{};
      for (std::int64_t j = 0; j < d; ++j) {
        // Features 2q and 2q + 1 share block q, hence the same rho and theta; only the parity flag
        // tells them apart.
        if (j % 2 == 0) w = block(r, static_cast<std::uint32_t>(j / 2), kNormalStream, seed);
        float u1 = uniform(w[0]);
        // A zero has no finite logarithm, so the smallest non-zero uniform replaces it.
        if (u1 == 0.0f) u1 = 0x1p-24f;
        const float rho = flush(nm::portable_sqrtf(flush(nm::portable_logf(u1) * -2.0f)));
        const float theta = uniform(w[1]) * 6.2831855f;
        float acc = flush(flush(nm::_cephes_sincosf_core(theta, rho, j % 2 == 0)) + 0.0f);
        // Solves Pᵀy = z upwards in j, since y[j] needs every earlier y[i].
        for (std::int64_t i = 0; i < j; ++i) acc = flush(std::fma(-flush(y[i]), flush(p[i * d + j]), acc));
        y[j] = flush(flush(acc) / flush(p[j * d + j]));
      }
      float* out = samples.data() + r * d;
      for (std::int64_t j = 0; j < d; ++j) out[j] = flush(flush(means[l * d + j]) + flush(y[j]));
    }
  });
  return samples;
}

}  // namespace deruzo::mixture::checks
