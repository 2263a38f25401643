#include "svm/host/svc_ovo_host.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "checks/soft_f64.hpp"

namespace deruzo::svm::host {

std::int64_t ovo_layout_host(const impl::OvoPairs& pairs, std::int64_t k, std::int64_t n, std::int64_t cap,
                             std::int32_t* support, std::int32_t* n_support, float* dual_coef) {
  // Only rows that some pair lists have an owner, so the work follows the pair entries,
  // not n: (row, write order, owner) for every entry, the last write of a row kept.
  struct Owned {
    std::int64_t row, order, owner;
  };
  std::vector<Owned> owned;
  for (std::size_t p = 0; p < pairs.m.size(); ++p) {
    for (std::int64_t t = 0; t < pairs.m[p]; ++t) {
      const std::int64_t r = pairs.supports[p][t];
      if (r < 0 || r >= n) return -1;
      owned.push_back({r, static_cast<std::int64_t>(owned.size()), pairs.duals[p][t] < 0.0f ? pairs.i[p] : pairs.j[p]});
    }
  }
  std::sort(owned.begin(), owned.end(),
            [](const Owned& a, const Owned& b) { return a.row != b.row ? a.row < b.row : a.order < b.order; });
  std::vector<Owned> last;
  for (std::size_t q = 0; q < owned.size(); ++q) {
    if (q + 1 < owned.size() && owned[q + 1].row == owned[q].row) continue;
    if (owned[q].owner >= 0 && owned[q].owner < k) last.push_back(owned[q]);
  }
  // Count first, so that an output too small leaves every buffer untouched.
  const std::int64_t L = static_cast<std::int64_t>(last.size());
  if (L > cap) return -2;
  // Grouped by class, rows ascending within a class.
  std::stable_sort(last.begin(), last.end(), [](const Owned& a, const Owned& b) { return a.owner < b.owner; });
  std::vector<std::pair<std::int64_t, std::int64_t>> position;  // (row, column), by row
  for (std::int64_t c = 0; c < k; ++c) n_support[c] = 0;
  for (std::int64_t q = 0; q < L; ++q) {
    support[q] = static_cast<std::int32_t>(last[q].row);
    ++n_support[last[q].owner];
    position.emplace_back(last[q].row, q);
  }
  std::sort(position.begin(), position.end());
  for (std::int64_t q = 0; q < (k - 1) * L; ++q) dual_coef[q] = 0.0f;
  for (std::size_t p = 0; p < pairs.m.size(); ++p) {
    for (std::int64_t t = 0; t < pairs.m[p]; ++t) {
      const float x = pairs.duals[p][t];
      const std::int64_t r = pairs.supports[p][t];
      const auto at = std::lower_bound(position.begin(), position.end(), std::make_pair(r, std::int64_t{0}));
      if (at == position.end() || at->first != r) continue;  // a row without a class has no column
      const std::int64_t row = (x < 0.0f || pairs.i[p] == pairs.j[p]) ? pairs.j[p] - 1 : pairs.i[p];
      dual_coef[row * L + at->second] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ 0x80000000u);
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
