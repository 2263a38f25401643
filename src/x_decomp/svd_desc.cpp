#include "x_decomp/svd_desc.hpp"

#include <bit>
#include <vector>

#include "x_decomp/moves.hpp"

namespace deruzo::x_decomp::kit {

std::pair<Mat, Mat> svd_desc(std::span<const float> sv, std::span<const float> V, std::int64_t n) {
  // Descending by value, equal values by column: the ascending order of the negated values.
  std::vector<float> neg(static_cast<std::size_t>(n)), idx(static_cast<std::size_t>(n));
  for (std::int64_t j = 0; j < n; ++j) neg[j] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(sv[j]) ^ 0x80000000u);
  moves::order_f(neg.data(), n, idx.data());
  Mat s(1, n), vt(n, n);
  for (std::int64_t k = 0; k < n; ++k) {
    const auto j = static_cast<std::int64_t>(idx[k]);
    s.data[k] = sv[j];
    for (std::int64_t r = 0; r < n; ++r) vt.data[k * n + r] = V[r * n + j];
  }
  return {std::move(s), std::move(vt)};
}

}  // namespace deruzo::x_decomp::kit
