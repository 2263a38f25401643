/*
 * Produces starting coordinates in one of three ways; the scaling path calls fsum twice, first for
 * the mean and then for the variance, and refuses before it would divide by a spread that is not
 * positive.
 */
#include "x_ann/tsne_init.hpp"

#include <cmath>
#include <string>

#include "common/refusal.hpp"
#include "core/splitmix64.hpp"
#include "glm/impl/lm_finish.hpp"

namespace deruzo::x_ann {

double fsum(std::span<const double> values) { return glm::impl::_exact_sum(values); }

std::vector<float> tsne_init_y0(std::int64_t mode, std::span<const float> values, std::int64_t n,
                                std::uint64_t seed) {
  if (mode == 0) return std::vector<float>(values.begin(), values.end());
  if (mode == 1) {
    std::vector<float> y(static_cast<std::size_t>(n > 0 ? 2 * n : 0));
    std::uint64_t state = seed;
    for (float& v : y) {
      // The top 53 bits fit a double exactly: a draw of 0 ends as -0.00005 and a draw of 2^52 as
      // 0.
      const double u = static_cast<double>(core::splitmix64_next(state) >> 11);
      v = static_cast<float>(std::fma(u, 0x1p-53, -0.5) * 0.0001);
    }
    return y;
  }
  if (mode != 2) throw Refusal("deruzo TSNE: unknown init mode " + std::to_string(mode));
  const std::string flat = "deruzo TSNE: init='pca' gave a constant first component; pass init='random'";
  if (n <= 0) throw Refusal(flat);
  std::vector<double> c(static_cast<std::size_t>(n));
  for (std::int64_t r = 0; r < n; ++r) {
    c[static_cast<std::size_t>(r)] = values[static_cast<std::size_t>(2 * r)];
    // A non-finite first column has no variance to scale by.
    if (!std::isfinite(c[static_cast<std::size_t>(r)])) throw Refusal(flat);
  }
  const double mean = fsum(c) / static_cast<double>(n);
  // From here c holds squared deviations, so the second fsum yields the variance.
  for (double& v : c) v = (v - mean) * (v - mean);
  const double var = fsum(c) / static_cast<double>(n);
  if (!(var > 0.0)) throw Refusal(flat);
  const float s = static_cast<float>(std::sqrt(var));
  std::vector<float> y(values.begin(), values.begin() + 2 * n);
  // The mean is not subtracted: a first column of 1 and 3 has mean 2 and deviation 1, and becomes
  // 0.0001 and 0.0003.
  for (float& v : y) v = (v / s) * 0.0001f;
  return y;
}

}  // namespace deruzo::x_ann
