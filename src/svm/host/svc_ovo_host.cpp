#include "svm/host/svc_ovo_host.hpp"

#include <bit>
#include <vector>

#include "checks/soft_f64.hpp"

namespace deruzo::svm::host {

std::int64_t ovo_layout_host(const impl::OvoPairs& pairs, std::int64_t k, std::int64_t n, std::int64_t cap,
                             std::int32_t* support, std::int32_t* n_support, float* dual_coef) {
  const std::size_t rows = static_cast<std::size_t>(n > 1 ? n : 1);
  std::vector<std::int64_t> owner(rows, -1), position(rows, -1);
  for (std::size_t p = 0; p < pairs.m.size(); ++p) {
    for (std::int64_t t = 0; t < pairs.m[p]; ++t) {
      const std::int64_t r = pairs.supports[p][t];
      if (r < 0 || r >= n) return -1;
      owner[r] = pairs.duals[p][t] < 0.0f ? pairs.i[p] : pairs.j[p];
    }
  }
  // Count first, so that an output too small leaves every buffer untouched.
  std::int64_t total = 0;
  for (std::int64_t r = 0; r < n; ++r) total += owner[r] >= 0 && owner[r] < k ? 1 : 0;
  if (total > cap) return -2;
  std::int64_t L = 0;
  for (std::int64_t c = 0; c < k; ++c) {
    std::int64_t placed = 0;
    for (std::int64_t r = 0; r < n; ++r) {
      if (owner[r] != c) continue;
      position[r] = L;
      support[L++] = static_cast<std::int32_t>(r);
      ++placed;
    }
    n_support[c] = static_cast<std::int32_t>(placed);
  }
  for (std::int64_t q = 0; q < (k - 1) * L; ++q) dual_coef[q] = 0.0f;
  for (std::size_t p = 0; p < pairs.m.size(); ++p) {
    for (std::int64_t t = 0; t < pairs.m[p]; ++t) {
      const float x = pairs.duals[p][t];
      const std::int64_t r = pairs.supports[p][t];
      const std::int64_t row = (x < 0.0f || pairs.i[p] == pairs.j[p]) ? pairs.j[p] - 1 : pairs.i[p];
      dual_coef[row * L + position[r]] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u);
    }
  }
  return L;
}

void dual_gemv_host(const float* coef, const float* K, std::int64_t m, std::int64_t n, bool negate, float* out) {
  namespace sf = checks::soft_f64;
  for (std::int64_t j = 0; j < n; ++j) {
    std::uint64_t s = 0;
    for (std::int64_t t = 0; t < m; ++t) {
      s = sf::sf64_add(s, sf::sf64_mul(sf::sf64_from_f32(coef[t]), sf::sf64_from_f32(K[t * n + j])));
    }
    const float v = sf::sf64_to_f32(s);
    out[j] = negate ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u) : v;
  }
}

}  // namespace deruzo::svm::host
