/*
 * Draws indices from a splitmix64 stream, so the same seed or state and inputs repeat the same
 * result. The two draws without replacement mark their picks in a byte mask and emit them in
 * ascending order; the weighted draw with replacement writes them in draw order.
 */
#include "bindings/deruzo_base/hotpath_helpers/draws.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/refusal.hpp"
#include "core/splitmix64.hpp"

namespace deruzo::bindings::hotpath_helpers {

void draw_rows_without_replacement_i32(std::int64_t n, std::int64_t k, std::uint64_t seed, std::int32_t* out) {
  std::uint64_t s = seed;
  std::vector<std::int64_t> perm(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) perm[i] = i;
  // Partial Fisher-Yates shuffle: r lies in [j, n), so the first k slots end up distinct. Needs k
  // <= n, since at j = n the modulus would be 0.
  for (std::int64_t j = 0; j < k; ++j) {
    const std::uint64_t z = core::splitmix64_next(s);
    const std::int64_t r = j + static_cast<std::int64_t>(z % static_cast<std::uint64_t>(n - j));
    std::swap(perm[j], perm[r]);
  }
  std::vector<unsigned char> mask(static_cast<std::size_t>(n), 0);
  for (std::int64_t j = 0; j < k; ++j) mask[perm[j]] = 1;
  std::int64_t c = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (mask[i]) out[c++] = static_cast<std::int32_t>(i);
  }
}

void weighted_draw_rows_i32(const float* weights, std::int64_t n, std::int64_t k, std::uint64_t seed,
                            std::int32_t* out) {
  std::vector<double> cum(static_cast<std::size_t>(n));
  double acc = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    acc = acc + static_cast<double>(weights[i]);
    cum[i] = acc;
  }
  const double total = cum[n - 1];
  std::uint64_t s = seed;
  for (std::int64_t j = 0; j < k; ++j) {
    const double target = total * uniform53(core::splitmix64_next(s));
    // Finds the first row whose running sum exceeds target. Weights {1, 0, 3} give cum {1, 1, 4},
    // so target 1 picks row 2.
    std::int64_t lo = 0, hi = n;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (cum[mid] > target) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    // lo reaches n when no sum exceeds target, as when all weights are zero; the clamp keeps the
    // index valid.
    out[j] = static_cast<std::int32_t>(std::min(lo, n - 1));
  }
}

std::int64_t weighted_pick_i32(const float* weights, std::int64_t n_features, std::int64_t feature, std::int64_t k,
                               std::uint64_t* state, std::int32_t* out) {
  std::uint64_t s = *state;
  std::vector<unsigned char> taken(static_cast<std::size_t>(n_features), 0);
  // Reads column feature of a row-major matrix n_features wide.
  auto weight = [&](std::int64_t i) { return weights[i * n_features + feature]; };
  for (std::int64_t pick = 0; pick < k; ++pick) {
    double total = 0.0;
    std::int64_t last = -1;
    for (std::int64_t i = 0; i < n_features; ++i) {
      if (!taken[i] && weight(i) > 0.0f) {
        total += static_cast<double>(weight(i));
        last = i;
      }
    }
    // Thrown before *state and out are written, so both keep their contents.
    if (last < 0) throw Refusal("weighted_pick_i32: no feature left to draw");
    const double target = uniform53(core::splitmix64_next(s)) * total;
    // Stays the choice if no running sum exceeds target, as with an infinite weight.
    std::int64_t chosen = last;
    double acc = 0.0;
    for (std::int64_t i = 0; i < n_features; ++i) {
      if (!taken[i] && weight(i) > 0.0f) {
        acc += static_cast<double>(weight(i));
        if (acc > target) {
          chosen = i;
          break;
        }
      }
    }
    taken[chosen] = 1;
  }
  *state = s;
  std::int64_t c = 0;
  for (std::int64_t i = 0; i < n_features; ++i) {
    if (taken[i]) out[c++] = static_cast<std::int32_t>(i);
  }
  return c;
}

}  // namespace deruzo::bindings::hotpath_helpers
