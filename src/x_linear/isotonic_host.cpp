/*
 * Fits a monotone curve to weighted points by pooling neighbours whose means are out of order.
 * Rows are filtered, sorted and reduced to groups with a mean and a weight; pooling then works on
 * those group arrays in place, hopping between pooled blocks through link. A decreasing fit is run
 * as an increasing one on reversed arrays. Slices of iwork are reused as steps finish, so the
 * order of the steps matters.
 */
#include "x_linear/isotonic_host.hpp"

#include <algorithm>
#include <vector>

#include "core/parallel.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"
#include "x_linear/flops.hpp"
#include "x_linear/isotonic.hpp"

namespace deruzo::x_linear {

void _iso_sort_host(const float* X, const float* y, std::int32_t* idx, std::int32_t* tmp, std::int64_t t) {
  std::int64_t m = 1;
  if (t >= 2048) {
    std::int64_t W = core::host_predict_threads_requested();
    if (W == 0) W = runtime::worker_core_count();
    // 64 * t / 65536 is t / 1024, so a worker gets at least about 1024 rows. With t = 10000 and 8
    // workers, m = 8 and a chunk holds 1250 rows.
    m = std::min({std::max<std::int64_t>(W, 1), t, 64 * t / 65536, std::int64_t{1024}});
  }
  if (t < 4096 || m < 2) {
    iso_merge_passes(X, y, idx, tmp, 0, t, 1);
    return;
  }
  const std::int64_t T = std::min<std::int64_t>(m, 64);
  const std::int64_t c = (t + T - 1) / T;
  core::host_parallelize(
      [&](std::int64_t u) {
        const std::int64_t lo = std::min(u * c, t), hi = std::min((u + 1) * c, t);
        if (lo < hi) iso_merge_passes(X, y, idx, tmp, lo, hi, 1);
      },
      T);
  // The chunks are now sorted runs of c entries, the last perhaps shorter, so merging resumes at
  // width c.
  iso_merge_passes(X, y, idx, tmp, 0, t, c);
}

void isotonic_fit_host(const float* X, const float* y, std::int64_t n, const std::int32_t* ip, const float* fp,
                       float* out, float* fwork, std::int32_t* iwork) {
  const bool increasing = ip[0] != 0, clip_lo = ip[1] != 0, clip_hi = ip[2] != 0, weighted = ip[3] != 0;
  out[0] = out[1] = out[2] = 0.0f;
  if (n < 1) return;
  // 1. Filter.
  std::int32_t* idx = iwork + n;
  std::int64_t t = 0;
  // A zero, negative or NaN weight fails the test and drops the row; if no row is left, the result
  // is K = 0.
  for (std::int64_t r = 0; r < n; ++r)
    if (!weighted || y[n + r] > 0.0f) idx[t++] = static_cast<std::int32_t>(r);
  if (t == 0) return;
  // 2. Sort; 3. gather.
  _iso_sort_host(X, y, idx, iwork + 2 * n, t);
  float* xs = fwork + 3 * n;
  float* ys = fwork + 4 * n;
  float* ws = fwork + 5 * n;
  for (std::int64_t i = 0; i < t; ++i) {
    const std::int32_t r = idx[i];
    xs[i] = X[r];
    ys[i] = y[r];
    ws[i] = weighted ? y[n + r] : 1.0f;
  }
  // 4. Tie groups within 1e-6 of their first x.
  float* gx = fwork;
  float* mean = fwork + n;
  float* wt = fwork + 2 * n;
  // Up to t + 1 entries are written; with t = n the last one lands in the sort scratch behind this
  // slice, which is free by now.
  std::int32_t* bounds = iwork + n;  // the sorted indices are no longer needed
  std::int64_t G = 0;
  bounds[0] = 0;
  for (std::int64_t i = 1; i <= t; ++i) {
    // The distance is taken from the group's first x, not from the previous x, so close values
    // cannot chain into one wide group: 0, 0.6e-6 and 1.2e-6 give two groups. i == t closes the
    // last group.
    if (i < t && !(fl::sub(xs[i], xs[bounds[G]]) >= 1.0e-6f)) continue;
    bounds[++G] = static_cast<std::int32_t>(i);
  }
  for (std::int64_t g = 0; g < G; ++g) {
    float W = 0.0f, S = 0.0f;
    for (std::int64_t i = bounds[g]; i < bounds[g + 1]; ++i) {
      W = fl::add(W, ws[i]);
      S = fl::fma(ws[i], ys[i], S);
    }
    gx[g] = xs[bounds[g]];
    mean[g] = fl::div(S, W);
    wt[g] = W;
  }
  // 5. Direction.
  if (!increasing) {
    // gx keeps its order; the means are turned back after the expansion, since link refers to the
    // reversed order.
    std::reverse(mean, mean + G);
    std::reverse(wt, wt + G);
  }
  // 6. Pooling within blocks of 256 groups; link[] joins the two ends of a pooled block.
  std::int32_t* link = iwork;
  // Joins two neighbouring blocks; right must start just after the end of left. Only the entries
  // at a block's ends are current: link[first] is its last group and link[last] its first, while
  // entries inside go stale.
  auto merge = [&](std::int64_t left, std::int64_t right) {
    const float swy = fl::fma(mean[right], wt[right], fl::mul(mean[left], wt[left]));
    const float sw = fl::add(wt[right], wt[left]);
    mean[left] = fl::div(swy, sw);
    wt[left] = sw;
    const std::int32_t last = link[right];
    link[left] = last;
    link[last] = static_cast<std::int32_t>(left);
  };
  for (std::int64_t lo = 0; lo < G; lo += 256) {
    const std::int64_t hi = std::min(lo + 256, G);
    for (std::int64_t i = lo; i < hi; ++i) link[i] = static_cast<std::int32_t>(i);
    std::int64_t i = lo;
    while (i < hi) {
      std::int64_t k = link[i] + 1;
      if (k == hi) break;
      if (mean[k] > mean[i]) {
        i = k;
        continue;
      }
      float swy = fl::mul(mean[i], wt[i]), sw = wt[i];
      std::int64_t last;
      // Takes in further blocks while their means do not rise and divides once at the end: means
      // 3, 2, 1 with unit weights give swy = 6, sw = 3 and a mean of 2.
      do {
        swy = fl::fma(mean[k], wt[k], swy);
        sw = fl::add(sw, wt[k]);
        last = link[k];
        const float prev = mean[k];
        k = last + 1;
        if (!(k < hi && !(mean[k] > prev))) break;
      } while (true);
      mean[i] = fl::div(swy, sw);
      wt[i] = sw;
      link[i] = static_cast<std::int32_t>(last);
      link[last] = static_cast<std::int32_t>(i);
      // The lowered mean may now violate the order with the block before, so the scan steps back
      // to it.
      if (i > lo) i = link[i - 1];
    }
  }
  // 7. Pooling across blocks, level by level.
  for (std::int64_t B = 256; B < G; B *= 2) {
    for (std::int64_t p = 0; 2 * p * B < G; ++p) {
      const std::int64_t left0 = 2 * p * B, right0 = (2 * p + 1) * B, end = std::min((2 * p + 2) * B, G);
      // A left half without a partner waits for a later level. With G = 600, B = 256 joins groups
      // 0-255 to 256-511 and skips 512-599, which B = 512 then joins to 0-511.
      if (right0 >= G) continue;
      std::int64_t cur = right0;
      const std::int64_t P0 = link[cur - 1];
      // Both halves are already in order, so a rise across the border leaves nothing to pool.
      if (mean[cur] > mean[P0]) continue;
      merge(P0, cur);
      cur = P0;
      while (true) {
        if (cur > left0) {
          const std::int64_t P = link[cur - 1];
          if (mean[P] >= mean[cur]) {
            merge(P, cur);
            cur = P;
            continue;
          }
        }
        const std::int64_t N = link[cur] + 1;
        if (N < end && mean[cur] >= mean[N]) {
          merge(cur, N);
          continue;
        }
        break;
      }
    }
  }
  // 8. Expansion; the direction back.
  for (std::int64_t i = 0; i < G; i = link[i] + 1)
    for (std::int64_t j = i + 1; j <= link[i]; ++j) mean[j] = mean[i];
  if (!increasing) std::reverse(mean, mean + G);
  // 9. Clipping.
  for (std::int64_t g = 0; g < G; ++g) {
    float v = mean[g];
    if (clip_lo && !(fp[0] <= v)) v = fp[0];
    if (clip_hi && !(v <= fp[1])) v = fp[1];
    mean[g] = v;
  }
  // 10. Knots: the ends of every run of equal values.
  std::int64_t K = 0;
  for (std::int64_t g = 0; g < G; ++g) {
    // Means 1, 2, 2, 2, 3 keep groups 0, 1, 3 and 4; interpolating between those knots restores
    // the one left out.
    const bool knot = g == 0 || g == G - 1 || !(mean[g] == mean[g - 1]) || !(mean[g] == mean[g + 1]);
    if (!knot) continue;
    out[3 + K] = gx[g];
    // The values start at 3 + n whatever K is, whereas isotonic_predict reads them right after its
    // k thresholds.
    out[3 + n + K] = mean[g];
    ++K;
  }
  out[0] = static_cast<float>(K);
  out[1] = gx[0];
  out[2] = gx[G - 1];
}

}  // namespace deruzo::x_linear
