/*
 * Rescales each column of a spectral embedding by one signed factor, found in a first pass over
 * the rows and applied in a second.
 */
#include "umap/host/spectral_post_pass_host.hpp"

#include <bit>
#include <limits>

#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::umap::host {

std::vector<float> host_spectral_post_pass(std::vector<float> embedding, std::int64_t n, std::int64_t c) {
  for (std::int64_t j = 0; j < c; ++j) {
    std::uint32_t largest = 0;
    std::int64_t at = 0;
    bool any_nonfinite = false;
    for (std::int64_t r = 0; r < n; ++r) {
      const std::uint32_t b = std::bit_cast<std::uint32_t>(embedding[r * c + j]);
      if (nonfinite(embedding[r * c + j])) any_nonfinite = true;
      // Without the sign bit, float bits order like magnitudes, and the strict comparison keeps
      // the first row on ties.
      if ((b & 0x7fffffffu) > largest) {
        largest = b & 0x7fffffffu;
        at = r;
      }
    }
    if (any_nonfinite) throw Refusal("UMAP spectral solver returned a non-finite value");
    if (largest == 0) throw Refusal("UMAP spectral solver returned a zero component");
    const float m = std::bit_cast<float>(largest);
    float s = (largest & 0x7f800000u) == 0 ? std::numeric_limits<float>::infinity() : 10.0f / m;
    s = flush(s);
    // With -0.5 as the largest entry, s is 20 and becomes -20, which turns that entry into 10.
    if ((std::bit_cast<std::uint32_t>(embedding[at * c + j]) >> 31) != 0) s = -s;
    for (std::int64_t r = 0; r < n; ++r) embedding[r * c + j] = flush(s * embedding[r * c + j]);
  }
  return embedding;
}

}  // namespace deruzo::umap::host
