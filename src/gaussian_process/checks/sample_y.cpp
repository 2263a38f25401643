#include "gaussian_process/checks/sample_y.hpp"

#include "core/flush.hpp"

namespace deruzo::gaussian_process::checks {

std::vector<float> gp_sample_y_covariance(std::span<const float> kss, std::span<const float> vtv, std::int64_t n) {
  std::vector<float> c(static_cast<std::size_t>(n > 0 ? n * n : 0));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j <= i; ++j) {
      const float v = flush(flush(kss[i * n + j]) - flush(vtv[i * n + j]));
      c[i * n + j] = v;
      c[j * n + i] = v;
    }
  return c;
}

}  // namespace deruzo::gaussian_process::checks
