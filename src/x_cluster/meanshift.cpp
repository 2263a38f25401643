/*
 * Clusters rows by mean shift: settles a bandwidth, places the seeds, has HostOps move them, then
 * merges and thins the end points and labels the rows. Data passes between steps as slot numbers
 * held by the HostOps store, and _fp or _ip gives the pointer behind a slot. The step order
 * matters, because ms_unique sorts the centres densest first and ms_suppress lets earlier ones
 * win.
 */
#include "x_cluster/meanshift.hpp"

#include <cmath>
#include <string>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "x_cluster/common.hpp"
#include "x_cluster/post_bodies.hpp"

namespace deruzo::x_cluster::meanshift {

using host::host_ops::HostOps;

namespace {

[[noreturn]] void no_seed_reached(float bw) {
  throw Refusal("No point was within bandwidth=" + fmt_f32(bw) +
                " of any seed. Try a different seeding strategy or increase the bandwidth.");
}

void check_bandwidth(float bw) {
  // Written as a negated test so that NaN, which fails each comparison, is refused too.
  if (!(bw > 0.0f)) throw Refusal("bandwidth needs to be greater than zero or None, got " + fmt_f32(bw));
}

// Mean of each row's distance to its k-th nearest row (itself included), k = 0.3 n.
float estimate_bandwidth(HostOps& ops, const std::vector<float>& x, std::int64_t n, std::int64_t d) {
  std::int64_t k = static_cast<std::int64_t>(static_cast<double>(n) * 0.3);
  // Up to n = 6 the product truncates to 1 or 0, so k is 1 and each row finds itself at distance
  // 0; that estimate of 0 is then refused.
  if (k < 2) k = 1;
  const std::int64_t x0 = ops.put(x);
  const std::int64_t dist = ops.zeros(n * n);
  ops.sqdist(x0, n, x0, n, d, dist);
  const std::int64_t kth = ops.zeros(n);
  ops.kth(dist, n, n, k, kth);
  const auto s = post_bodies::ff_fold_host(1, ops._fp(kth), nullptr, nullptr, n);
  // Both parts of the sum are widened before adding, so lo is not rounded away.
  return static_cast<float>((static_cast<double>(s.hi) + static_cast<double>(s.lo)) / static_cast<double>(n));
}

// Seeds at the centres of the grid cells of size bw that hold at least min_freq rows, in
// the order of each cell's first row; returns the seeds slot and their number.
std::pair<std::int64_t, std::int64_t> bin_seeds(HostOps& ops, const std::vector<float>& x, std::int64_t n,
                                                std::int64_t d, float bw, std::int64_t min_freq) {
  const float bq = flush(bw);
  std::vector<float> binned(static_cast<std::size_t>(n * d));
  // With a bandwidth of 2, 4.6 gives 2.3, cell 2, and a seed coordinate of 4.
  for (std::size_t t = 0; t < binned.size(); ++t) binned[t] = round_half_even(flush(flush(x[t]) / bq));
  const auto first = common::first_equal_rows(binned.data(), n, d, [](std::int64_t) { return true; });
  std::vector<std::int64_t> cnt(static_cast<std::size_t>(n), 0);
  for (std::int64_t i = 0; i < n; ++i) ++cnt[first[i]];
  const std::int64_t bins = ops.zeros(n * d);
  float* b = ops._fp(bins);
  std::int64_t m = 0;
  for (std::int64_t r = 0; r < n; ++r) {
    // The zero test skips rows that are not the first of their cell even when min_freq is 0 or
    // less.
    if (cnt[r] == 0 || cnt[r] < min_freq) continue;
    for (std::int64_t f = 0; f < d; ++f) b[m * d + f] = flush(binned[r * d + f] * bw);
    ++m;
  }
  if (m == 0) no_seed_reached(bw);
  // As many cells as rows means one row per cell, so the rows themselves are better seeds than the
  // rounded centres.
  if (m == n) return {ops.put(x), n};
  return {bins, m};
}

}  // namespace

float round_half_even(float q) {
  if (!std::isfinite(q)) return q;
  const float f = std::floor(q);
  const float r = q - f;
  if (r > 0.5f) return f + 1.0f;
  if (r < 0.5f) return f;
  // A tie goes to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
  return std::fmod(f, 2.0f) != 0.0f ? f + 1.0f : f;
}

out::ClusterOut meanshift_entry(HostOps& ops, const std::vector<float>& x, const std::vector<float>& y,
                                const std::vector<std::int64_t>& ints, const std::vector<double>& floats) {
  const std::int64_t n = ints[0], d = ints[1], given = ints[2], max_iter = ints[4];
  const bool label_all = ints[3] != 0;
  const bool bin_seeding = ints.size() > 5 && ints[5] != 0;
  const std::int64_t min_freq = ints.size() > 6 ? ints[6] : 1;
  // 2^-150 is half the smallest positive float32, so anything up to it would become 0 or negative
  // in the cast. NaN fails this test and is refused below.
  const float bw = floats[0] <= 0x1p-150 ? estimate_bandwidth(ops, x, n, d) : static_cast<float>(floats[0]);
  check_bandwidth(bw);

  const std::int64_t xs = ops.put(x);
  std::int64_t seeds = 0, m = 0;
  if (given != 0) {
    seeds = ops.put(y);
    m = given;
  } else if (bin_seeding) {
    std::tie(seeds, m) = bin_seeds(ops, x, n, d, bw, min_freq);
  } else {
    // The rows are put again because meanshift overwrites its seeds, while xs must keep the data.
    seeds = ops.put(x);
    m = n;
  }
  const std::int64_t scratch = ops.zeros(2 * m * d);
  const std::int64_t counts = ops.zeros_i(m);
  const std::int64_t iters = ops.zeros_i(m);
  const float thr = flush(bw * 0.001f);
  ops.meanshift(xs, n, d, bw, thr, seeds, m, max_iter, scratch, counts, iters);

  const std::int64_t merged = ops.zeros(m * d);
  const auto [c, n_iter] = ops.ms_unique(seeds, counts, iters, m, d, merged);
  if (c == 0) no_seed_reached(bw);
  const std::int64_t cd = ops.zeros(c * c);
  ops.sqdist(merged, c, merged, c, d, cd);
  // Both the suppression and the label cut-off compare with the bandwidth itself, so squared
  // distances need the root first.
  ops.sqrt(cd, c * c);
  const std::int64_t kept = ops.zeros(c * d);
  const std::int64_t a = ops.ms_suppress(merged, cd, bw, c, d, kept);

  const std::int64_t labels = ops.zeros_i(n);
  const std::int64_t dist = ops.zeros(n);
  ops.nearest(xs, n, kept, a, d, labels, dist);
  ops.sqrt(dist, n);
  if (!label_all) {
    std::int32_t* lab = ops._ip(labels);
    const float* ds = ops._fp(dist);
    for (std::int64_t i = 0; i < n; ++i) {
      // A row exactly at the bandwidth keeps its label; a NaN distance gives -1.
      if (!(bw >= ds[i])) lab[i] = -1;
    }
  }
  out::ClusterOut out;
  out.f32_arrays.push_back(ops.get(kept, a * d));
  out.i32_arrays.push_back(ops.get_i(labels, n));
  out.scalars = {static_cast<double>(bw), static_cast<double>(n_iter), d > 0 ? static_cast<double>(a) : 0.0};
  return out;
}

}  // namespace deruzo::x_cluster::meanshift
