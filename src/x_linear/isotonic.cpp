/*
 * Sorts row indices with bottom-up merges and evaluates a fitted piecewise-linear curve at query
 * points. The sort moves indices and leaves x and y in place. Prediction finds a query's segment
 * by binary search and interpolates between its ends.
 */
#include "x_linear/isotonic.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "x_linear/flops.hpp"

namespace deruzo::x_linear {

void iso_merge_passes(const float* x, const float* y, std::int32_t* idx, std::int32_t* tmp, std::int64_t start,
                      std::int64_t end, std::int64_t width) {
  auto before = [&](std::int32_t a, std::int32_t b) {
    if (x[a] < x[b]) return true;
    if (!(x[a] == x[b])) return false;
    if (y[a] < y[b]) return true;
    if (!(y[a] == y[b])) return false;
    return a < b;
  };
  std::int32_t* src = idx;
  std::int32_t* dst = tmp;
  for (std::int64_t w = width; w < end - start; w *= 2) {
    for (std::int64_t s = start; s < end; s += 2 * w) {
      const std::int64_t mid = std::min(s + w, end), hi = std::min(s + 2 * w, end);
      std::int64_t i = s, j = mid, o = s;
      while (i < mid && j < hi) dst[o++] = before(src[j], src[i]) ? src[j++] : src[i++];
      while (i < mid) dst[o++] = src[i++];
      while (j < hi) dst[o++] = src[j++];
    }
    std::swap(src, dst);
  }
  // The buffers swap roles after each pass, so an odd number of passes leaves the result in tmp: 5
  // entries from width 1 take passes at 1, 2 and 4 and need this copy.
  if (src != idx) std::memcpy(idx + start, src + start, sizeof(std::int32_t) * static_cast<std::size_t>(end - start));
}

void isotonic_predict(Team team, const float* X, const float* y, std::int64_t n, const std::int32_t* ip,
                      const float* fp, float* out) {
  const std::int64_t k = ip[0], mode = ip[1];
  const float* t = y;
  const float* v = y + k;
  const std::int64_t s = team.member_index, c = team.member_count;
  if (c <= 0) return;
  const float nan = std::bit_cast<float>(0x7FC00000u);
  for (std::int64_t i = s; i < n; i += c) {
    const float q = X[i];
    if (k == 1) {
      out[i] = v[0];
    } else {
      float x = q;
      if (mode == 1) {
        // A NaN query fails the first comparison and is clipped to fp[0].
        const float a = fp[0] <= x ? x : fp[0];
        x = a <= fp[1] ? a : fp[1];
      }
      if (t[0] > x || x > t[k - 1]) {
        out[i] = nan;
      } else {
        std::int64_t lo = 0, hi = k;
        while (lo < hi) {
          const std::int64_t mid = lo + (hi - lo) / 2;
          if (x > t[mid]) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        // lo is the first threshold not below x; the clamp gives x == t[0] the first segment. With
        // t = {0, 2}, v = {1, 5} and x = 1, j is 1, the slope 2 and the result 3.
        const std::int64_t j = std::clamp<std::int64_t>(lo, 1, k - 1);
        const float slope = fl::div(fl::sub(v[j], v[j - 1]), fl::sub(t[j], t[j - 1]));
        out[i] = fl::fma(slope, fl::sub(x, t[j - 1]), v[j - 1]);
      }
    }
    // The flag is raised here but not cleared, so out[n] must be zero beforehand.
    if (mode == 2 && (fp[0] > q || q > fp[1])) out[n] = 1.0f;
  }
}

}  // namespace deruzo::x_linear
