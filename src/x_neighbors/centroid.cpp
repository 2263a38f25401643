/*
 * Computes class means, pooled deviations, medians, shrunk centroids and class scores from
 * row-major float matrices. Sums shared among workers are cut at fixed row blocks or by feature,
 * and block partials are folded in block order afterwards, so the split among workers does not
 * affect rounding. The functions keep no state between calls and meet only through the caller's
 * buffers, where centroids and deviations written by one can be read by another. Labels index the
 * accumulators, so code that sums by class either checks them first or, in group_mean, skips those
 * out of range.
 */
#include "x_neighbors/centroid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "x_decomp/host_simd.hpp"
#include "x_neighbors/bitonic.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/items.hpp"

namespace deruzo::x_neighbors::centroid {

using checks::numerics::portable_logf;
using checks::numerics::portable_sqrtf;
using host_ops::_items;

namespace {

// These block sizes are part of the numeric result: they decide where a float sum restarts, so
// changing one can change output bits.
constexpr std::int64_t kRowBlock = 16384;
constexpr std::int64_t kVarBlock = 2048;

// Q is the sum of squared deviations over all classes. With Q = 28, n = 10 and k = 3 the result is
// sqrt(28 / 7) = 2. The integer test keeps a zero or negative divisor out.
float pooled_std(float Q, std::int64_t n, std::int64_t k) {
  if (n - k < 1) return 0.0f;
  return flush(portable_sqrtf(flush(Q / static_cast<float>(n - k))));
}

// One block of rows [r0, r1): class sums Sb (k × d), class counts cnt (k), all-row sums Tb (d).
void block_sums(const float* X, const std::int32_t* y, std::int64_t r0, std::int64_t r1, std::int64_t d,
                float* Sb, std::int64_t* cnt, float* Tb) {
  for (std::int64_t i = r0; i < r1; ++i) {
    const float* row = X + i * d;
    // The label is used as an index unchecked; the caller must have validated y.
    float* acc = Sb + static_cast<std::int64_t>(y[i]) * d;
    for (std::int64_t j = 0; j < d; ++j) {
      const float x = flush(row[j]);
      acc[j] = flush(acc[j] + x);
      // The overall sum is built from the rows rather than from the class sums, since adding in
      // another order could round differently.
      Tb[j] = flush(Tb[j] + x);
    }
    ++cnt[y[i]];
  }
}

// One block's fused chain of squared deviations from the stored centroids, into Qb (d).
void block_dev(const float* X, const std::int32_t* y, const float* C, std::int64_t r0, std::int64_t r1,
               std::int64_t d, float* Qb) {
  for (std::int64_t i = r0; i < r1; ++i) {
    const float* row = X + i * d;
    const float* c = C + static_cast<std::int64_t>(y[i]) * d;
    for (std::int64_t j = 0; j < d; ++j) {
      const float delta = flush(flush(row[j]) - flush(c[j]));
      // Each row is measured from its own class centroid, so one value per feature pools all
      // classes. The fused step rounds once, after the addition.
      Qb[j] = flush(std::fma(delta, delta, Qb[j]));
    }
  }
}

// Blocks processed at once: enough to keep the workers busy, with their partials bounded.
std::int64_t block_group(std::int64_t blocks, std::int64_t per_block_floats) {
  // Limits the partials held at once to about 2^24 values: at 1000000 values per block, 16 blocks
  // run together.
  const std::int64_t budget = (std::int64_t{1} << 24) / std::max<std::int64_t>(per_block_floats, 1);
  // The clamp needs blocks >= 1, or its upper bound would fall below its lower one; callers pass
  // at least 1.
  return std::clamp<std::int64_t>(budget, 1, std::min<std::int64_t>(blocks, 256));
}

}  // namespace

// Scans in row order, so the lowest offending row is the one reported. With k = 3 the labels 0, 1
// and 2 pass and 3 is refused.
void check_labels(const char* entry, const std::int32_t* y, std::int64_t n, std::int64_t k) {
  for (std::int64_t i = 0; i < n; ++i)
    if (y[i] < 0 || y[i] >= k)
      throw Refusal(std::string(entry) + ": y[" + std::to_string(i) + "] = " + std::to_string(y[i]) +
                    " is outside [0, " + std::to_string(k) + ")");
}

void op_nc_stats(const float* X, const std::int32_t* y, float* centroids, float* std_out, float* mean,
                 std::int64_t n, std::int64_t d, std::int64_t k) {
  if (d <= 0) return;
  check_labels("xn_nc_stats", y, n, k);
  // Rounded up: 16385 rows make two blocks, the second holding one row.
  const std::int64_t blocks = (n + kRowBlock - 1) / kRowBlock;
  const std::int64_t kd = k * d;
  // Running folds: S in the centroid buffer, C per class, T per feature.
  std::fill(centroids, centroids + kd, 0.0f);
  std::vector<float> C(static_cast<std::size_t>(k), 0.0f), T(static_cast<std::size_t>(d), 0.0f);
  const std::int64_t per = kd + d + k;
  // The group size affects memory and parallelism only. Blocks are folded in the same ascending
  // order whatever it is.
  const std::int64_t group = block_group(std::max<std::int64_t>(blocks, 1), per);
  std::vector<float> part;
  std::vector<std::int64_t> cnt;
  for (std::int64_t g0 = 0; g0 < blocks; g0 += group) {
    const std::int64_t gn = std::min(group, blocks - g0);
    // Clears the partials for each group; otherwise sums of the previous group would be added
    // again.
    part.assign(static_cast<std::size_t>(gn * (kd + d)), 0.0f);
    cnt.assign(static_cast<std::size_t>(gn * k), 0);
    _items(gn, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t q = b; q < e; ++q) {
        const std::int64_t r0 = (g0 + q) * kRowBlock, r1 = std::min(n, r0 + kRowBlock);
        // Each block owns one stretch of kd + d floats: the class sums first, then the overall
        // sums at offset kd.
        float* Sb = part.data() + q * (kd + d);
        block_sums(X, y, r0, r1, d, Sb, cnt.data() + q * k, Sb + kd);
      }
    });
    // Folded by one thread in block order, because float addition gives different bits in a
    // different order.
    for (std::int64_t q = 0; q < gn; ++q) {
      const float* Sb = part.data() + q * (kd + d);
      for (std::int64_t t = 0; t < kd; ++t) centroids[t] = flush(centroids[t] + Sb[t]);
      for (std::int64_t j = 0; j < d; ++j) T[j] = flush(T[j] + Sb[kd + j]);
      // A block counts at most 16384 rows, so converting its count to float is exact.
      for (std::int64_t c = 0; c < k; ++c) C[c] = flush(C[c] + static_cast<float>(cnt[q * k + c]));
    }
  }
  for (std::int64_t c = 0; c < k; ++c)
    for (std::int64_t j = 0; j < d; ++j) {
      float& v = centroids[c * d + j];
      // An empty class gets +0 instead of the NaN that 0 / 0 would give.
      v = C[c] > 0.0f ? flush(v / C[c]) : 0.0f;
    }
  for (std::int64_t j = 0; j < d; ++j) mean[j] = flush(T[j] / static_cast<float>(n));
  // The second pass can start only now: deviations are taken from the finished, rounded centroids
  // in the output buffer.
  std::vector<float> Q(static_cast<std::size_t>(d), 0.0f);
  // A partial is just d floats here, so more blocks may fit in a group than in the first pass.
  const std::int64_t dgroup = block_group(std::max<std::int64_t>(blocks, 1), d);
  for (std::int64_t g0 = 0; g0 < blocks; g0 += dgroup) {
    const std::int64_t gn = std::min(dgroup, blocks - g0);
    part.assign(static_cast<std::size_t>(gn * d), 0.0f);
    _items(gn, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t q = b; q < e; ++q) {
        const std::int64_t r0 = (g0 + q) * kRowBlock, r1 = std::min(n, r0 + kRowBlock);
        block_dev(X, y, centroids, r0, r1, d, part.data() + q * d);
      }
    });
    for (std::int64_t q = 0; q < gn; ++q)
      for (std::int64_t j = 0; j < d; ++j) Q[j] = flush(Q[j] + part[q * d + j]);
  }
  for (std::int64_t j = 0; j < d; ++j) std_out[j] = pooled_std(Q[j], n, k);
}

void nc_std(const float* X, const std::int32_t* y, const float* centroids, float* std_out, std::int64_t n,
            std::int64_t d, std::int64_t k) {
  if (d < 1) return;
  check_labels("xn_nc_std", y, n, k);
  // One chain per feature over all rows; workers take ranges of features.
  _items(d, [&](std::int64_t j0, std::int64_t j1) {
    // Each worker holds the chains of its own features and reads all rows for them. Above 16384
    // rows the rounding can differ from op_nc_stats, which starts a new chain in each block.
    const std::int64_t w = j1 - j0;
    std::vector<float> Q(static_cast<std::size_t>(w), 0.0f);
    for (std::int64_t i = 0; i < n; ++i) {
      const float* row = X + i * d + j0;
      const float* c = centroids + static_cast<std::int64_t>(y[i]) * d + j0;
      for (std::int64_t j = 0; j < w; ++j) {
        const float delta = flush(flush(row[j]) - flush(c[j]));
        Q[j] = flush(std::fma(delta, delta, Q[j]));
      }
    }
    for (std::int64_t j = 0; j < w; ++j) std_out[j0 + j] = pooled_std(Q[j], n, k);
  });
}

void group_mean(const float* X, const std::int32_t* g, float* means, std::int64_t n, std::int64_t d,
                std::int64_t k) {
  if (k * d <= 0) return;
  // Cleared before the row test, so that n = 0 still leaves defined zeros.
  std::fill(means, means + k * d, 0.0f);
  if (n < 1) return;
  std::vector<std::int64_t> cnt(static_cast<std::size_t>(k), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    // A skipped row enters neither the sum nor the count, so it does not pull any mean.
    if (g[i] < 0 || g[i] >= k) continue;
    const float* row = X + i * d;
    float* acc = means + static_cast<std::int64_t>(g[i]) * d;
    for (std::int64_t j = 0; j < d; ++j) acc[j] = flush(acc[j] + flush(row[j]));
    ++cnt[g[i]];
  }
  for (std::int64_t c = 0; c < k; ++c)
    for (std::int64_t j = 0; j < d; ++j) {
      float& v = means[c * d + j];
      v = cnt[c] > 0 ? flush(v / static_cast<float>(cnt[c])) : 0.0f;
    }
}

void variance(const float* x, float* out, std::int64_t n) {
  // n = 5000 gives three blocks, the last with 904 values.
  const std::int64_t blocks = (n + kVarBlock - 1) / kVarBlock;
  std::vector<float> part(static_cast<std::size_t>(std::max<std::int64_t>(blocks, 1)), 0.0f);
  _items(blocks, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t q = b; q < e; ++q) {
      float s = 0.0f;
      // end is computed from the starting value of i, so it stays fixed while i advances.
      for (std::int64_t i = q * kVarBlock, end = std::min(n, i + kVarBlock); i < end; ++i) s = flush(s + flush(x[i]));
      part[q] = s;
    }
  });
  float S = 0.0f;
  for (std::int64_t q = 0; q < blocks; ++q) S = flush(S + part[q]);
  out[0] = flush(S / static_cast<float>(n));
  // out[0] holds the mean for a while and is replaced by the variance at the end. The second pass
  // reads x after that store, so out must lie apart from x.
  const float mu = flush(out[0]);
  _items(blocks, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t q = b; q < e; ++q) {
      float Qb = 0.0f;
      for (std::int64_t i = q * kVarBlock, end = std::min(n, i + kVarBlock); i < end; ++i) {
        const float delta = flush(flush(x[i]) - mu);
        Qb = flush(std::fma(delta, delta, Qb));
      }
      // Every slot is overwritten, so the sums of the first pass need no clearing.
      part[q] = Qb;
    }
  });
  float Q = 0.0f;
  for (std::int64_t q = 0; q < blocks; ++q) Q = flush(Q + part[q]);
  // Divides by n, not n - 1: for {1, 3} the mean is 2, Q is 2 and the variance is 1.
  out[0] = flush(Q / static_cast<float>(n));
}

namespace {

// of is the name of count as shown in the message. Five values need P = 8 or more, and P = 8 has h
// = 3, hence steps = 6.
void check_network(const char* entry, const char* of, std::int64_t count, std::int64_t P, std::int64_t steps) {
  if (!bitonic::power_of_two(P) || P < count)
    throw Refusal(std::string(entry) + ": P must be a power of two of at least " + of + ", got P=" +
                  std::to_string(P) + ", " + of + "=" + std::to_string(count));
  const std::int64_t full = bitonic::full_steps(P);
  if (steps != full)
    throw Refusal(std::string(entry) + ": steps must be h(h+1)/2 = " + std::to_string(full) + " for P = " +
                  std::to_string(P) + ", got " + std::to_string(steps));
}

// The order key of a value: its bits as a signed integer, both zeros as 0, negatives mirrored.
std::int32_t value_key(float x) {
  const std::int32_t z = std::bit_cast<std::int32_t>(x);
  // Masks off the sign so that +0 and -0 tie and the next key decides between them.
  if ((z & 0x7fffffff) == 0) return 0;
  // Flipping the magnitude bits of a negative makes the larger magnitude the smaller integer, so
  // -2 sorts before -1. A NaN lands beyond the infinity of its own sign.
  return z < 0 ? (z ^ 0x7fffffff) : z;
}

// row does two jobs: it makes every real key distinct, and it leads back to the stored value in X
// after the sort, since value alone has lost the sign of zero.
struct RowKey {
  std::int32_t label, value, row;  // row == n: the sentinel
};

}  // namespace

void op_nc_median(const float* X, const std::int32_t* y, const std::int32_t* offsets, float* medians,
                  std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t P, std::int64_t steps, bool hold) {
  if (k * d < 1) return;
  // Row numbers and the sentinel n itself are stored as int32.
  if (n >= (std::int64_t{1} << 31))
    throw Refusal("xn_nc_median: n must be below 2^31, got " + std::to_string(n));
  check_network("xn_nc_median", "n", n, P, steps);
  std::vector<std::int32_t> held;
  if (hold) {
    held.assign(offsets, offsets + k + 1);
    offsets = held.data();
  }
  // A class must have at least one row, which keeps the middle positions read below inside its
  // range.
  for (std::int64_t c = 0; c < k; ++c)
    if (offsets[c] < 0 || offsets[c] >= offsets[c + 1] || offsets[c + 1] > n)
      throw Refusal("xn_nc_median: the offsets of class " + std::to_string(c) + " (" + std::to_string(offsets[c]) +
                    ", " + std::to_string(offsets[c + 1]) + ") do not rise within [0, n]");
  // For n = 5 the width is 8 with 6 steps, even if the caller passed P = 16.
  const std::int64_t width = std::bit_ceil(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 1)));
  const std::int64_t width_steps = bitonic::full_steps(width);
  const auto sentinel = static_cast<std::int32_t>(n);
  // Workers split the features; each has one key buffer that it refills for every feature.
  _items(d, [&](std::int64_t j0, std::int64_t j1) {
    std::vector<RowKey> buf(static_cast<std::size_t>(width));
    for (std::int64_t j = j0; j < j1; ++j) {
      for (std::int64_t q = 0; q < width; ++q) {
        if (q < n)
          buf[q] = {y[q], value_key(X[q * d + j]), static_cast<std::int32_t>(q)};
        else
          buf[q] = {0, 0, sentinel};
      }
      // Answers whether u belongs after v. Sentinels are tested first, so their label and value
      // play no part, and two sentinels count as in order and stay put.
      bitonic::run(buf.data(), width, width_steps, [&](const RowKey& u, const RowKey& v) {
        if (u.row == sentinel) return v.row != sentinel;
        if (v.row == sentinel) return false;
        if (v.label != u.label) return v.label < u.label;
        if (v.value != u.value) return v.value < u.value;
        return v.row < u.row;
      });
      for (std::int64_t c = 0; c < k; ++c) {
        // After the sort class c fills [offsets[c], offsets[c + 1]). With lo = 10, five rows take
        // position 12 and four rows take 11 and 12.
        const std::int64_t lo = offsets[c], cnt = offsets[c + 1] - lo, mid = lo + cnt / 2;
        float& out = medians[c * d + j];
        if (cnt % 2 == 1) {
          // An odd class copies the stored value bit for bit, without a flush.
          out = X[static_cast<std::int64_t>(buf[mid].row) * d + j];
        } else {
          const float a = X[static_cast<std::int64_t>(buf[mid - 1].row) * d + j];
          const float b = X[static_cast<std::int64_t>(buf[mid].row) * d + j];
          // Halving before adding keeps two large values of the same sign from overflowing: 3e38
          // and 3e38 become 1.5e38 + 1.5e38.
          out = flush(flush(0.5f * flush(a)) + flush(0.5f * flush(b)));
        }
      }
    }
  });
}

void nc_med_std(const float* s, float* out, std::int64_t m, std::int64_t P, std::int64_t steps) {
  check_network("xn_nc_med_std", "m", m, P, steps);
  // The network check lets m = 0 through with P = 1 and steps = 0; this test stops it before buf[m
  // - 1] is read.
  if (m < 1 || m > P)
    throw Refusal("xn_nc_med_std: m must be in [1, P], got m=" + std::to_string(m) + ", P=" + std::to_string(P));
  const float qnan = std::bit_cast<float>(0x7fc00000u);
  // The padding is NaN, which sorts last, so the first m positions hold the values of s in order.
  // NaNs in s mix with the padding.
  std::vector<float> buf(static_cast<std::size_t>(P), qnan);
  std::copy(s, s + m, buf.begin());
  // A plain v < u is false for NaN, so a NaN u before a number v is caught separately. Two NaNs
  // count as in order.
  bitonic::run(buf.data(), P, steps,
               [](float u, float v) { return (v < u || std::isnan(u)) && !std::isnan(v); });
  if (m % 2 == 1) {
    out[0] = buf[m / 2];
  } else {
    const float lo = buf[m / 2 - 1], hi = buf[m / 2];
    // Either middle value being NaN gives this one fixed NaN pattern, not whatever payload the
    // input carried. Otherwise the sum in double cannot overflow: {1, 2, 4, 8} gives (2 + 4) / 2 =
    // 3.
    out[0] = std::isnan(lo) || std::isnan(hi)
                 ? qnan
                 : static_cast<float>((static_cast<double>(lo) + static_cast<double>(hi)) / 2.0);
  }
  // In sorted order, zero at both ends means zero everywhere. A NaN would stand at buf[m - 1] and
  // fail the test; -0 counts as zero.
  out[1] = buf[0] == 0.0f && buf[m - 1] == 0.0f ? 1.0f : 0.0f;
}

namespace {

// The shrink of item q = c·d + j given the overall mean mu of feature j.
void shrink_cell(std::int64_t q, float mu, const float* C, const float* N, const float* s, float* R, float* D,
                 std::int64_t n, std::int64_t d, std::int64_t shrink, float s0, float t) {
  // With d = 4, item 9 is class 2, feature 1.
  const std::int64_t c = q / d, j = q - c * d;
  // Scale factor from the class size: N[c] = 2 and n = 4 give sqrt(0.5 - 0.25) = 0.5.
  const float mc =
      portable_sqrtf(flush(flush(1.0f / flush(N[c])) - flush(1.0f / static_cast<float>(n))));
  const float ms = flush(flush(mc) * flush(flush(s[j]) + flush(s0)));
  // A zero scale yields a zero difference instead of a division by zero; with shrinking on, the
  // centroid then falls back to mu.
  const float delta = ms != 0.0f ? flush(flush(flush(C[q]) - mu) / ms) : 0.0f;
  if (shrink == 0) {
    D[q] = delta;
    R[q] = C[q];
    return;
  }
  // Soft threshold: with t = 1 a delta of -3 becomes -2, while 0.5 goes below zero and is cut to
  // 0.
  float a = flush(std::fabs(delta) - flush(t));
  if (a < 0.0f) a = 0.0f;
  // Restores the sign taken off by fabs. A NaN delta fails both comparisons and ends as 0.
  const float shrunk = delta < 0.0f ? -a : (delta > 0.0f ? a : 0.0f);
  D[q] = shrunk;
  R[q] = flush(mu + flush(ms * shrunk));
}

void shrink_all(const float* mu, const float* C, const float* N, const float* s, float* R, float* D,
                std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t shrink, float s0, float t) {
  // Cells do not depend on each other, so any split of the k * d items gives the same bits.
  _items(k * d, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t q = b; q < e; ++q) shrink_cell(q, mu[q % d], C, N, s, R, D, n, d, shrink, s0, t);
  });
}

}  // namespace

void op_nc_shrink(const float* X, const float* C, const float* N, const float* s, float* R, float* D,
                  std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t shrink, float s0, float t) {
  if (k * d < 1) return;
  // Each column summed once for its k items; workers take ranges of columns.
  std::vector<float> mu(static_cast<std::size_t>(d), 0.0f);
  // Every column adds its rows in order 0 to n - 1 whichever range it falls in. All means are
  // finished before shrink_all writes R or D.
  _items(d, [&](std::int64_t j0, std::int64_t j1) {
    for (std::int64_t i = 0; i < n; ++i) {
      const float* row = X + i * d;
      for (std::int64_t j = j0; j < j1; ++j) mu[j] = flush(mu[j] + flush(row[j]));
    }
    for (std::int64_t j = j0; j < j1; ++j) mu[j] = flush(mu[j] / static_cast<float>(n));
  });
  shrink_all(mu.data(), C, N, s, R, D, n, d, k, shrink, s0, t);
}

void op_nc_shrink_d(const float* g, const float* C, const float* N, const float* s, float* R, float* D,
                    std::int64_t n, std::int64_t d, std::int64_t k, std::int64_t shrink, float s0, float t) {
  if (k * d < 1) return;
  std::vector<float> mu(static_cast<std::size_t>(d));
  // Copied out of g in full before R or D is stored. n does not divide here; it only enters the
  // class size factor in shrink_cell.
  for (std::int64_t j = 0; j < d; ++j) mu[j] = flush(g[j]);
  shrink_all(mu.data(), C, N, s, R, D, n, d, k, shrink, s0, t);
}

namespace {

// Element j scaled as the score reads it: divided by flush(s[j]) when s[j] != 0 as stored.
inline float scaled(float v, float sj) {
  // v = 6 with sj = 2 gives 3; with sj = 0 it stays 6, so a feature without spread still counts,
  // unscaled.
  const float a = flush(v);
  return sj != 0.0f ? flush(a / flush(sj)) : a;
}

// Most query rows handled in one pass; it bounds the scratch to 64 * d and 64 * k floats.
constexpr std::int64_t kQueryPass = 64;

}  // namespace

void op_nc_decision(const float* Q, const float* C, const float* s, const float* prior, float* S, std::int64_t m,
                    std::int64_t d, std::int64_t k, Form form) {
  if (m < 1 || k < 1) return;
  // Centroids are scaled and log priors doubled once up front, so the per-row work repeats
  // neither.
  std::vector<float> Cs(static_cast<std::size_t>(k * d)), twolog(static_cast<std::size_t>(k));
  for (std::int64_t c = 0; c < k; ++c) {
    for (std::int64_t j = 0; j < d; ++j) Cs[c * d + j] = scaled(C[c * d + j], s[j]);
    twolog[c] = flush(2.0f * flush(portable_logf(flush(prior[c]))));
  }
  // The squared distance is rooted and squared again on purpose: the rounded root can give another
  // value than sq_dist, and the output is defined through it. A distance of 3 with twolog = -2
  // scores -11.
  const auto score = [&](std::int64_t row, std::int64_t c, float sq_dist) {
    const float dist = portable_sqrtf(sq_dist);
    const float sq = flush(dist * dist);
    S[row * k + c] = flush(-sq + twolog[c]);
  };
  // One query row scaled, then scored cell by cell.
  const auto plain_row = [&](std::int64_t r, float* qs) {
    for (std::int64_t j = 0; j < d; ++j) qs[j] = scaled(Q[r * d + j], s[j]);
    for (std::int64_t c = 0; c < k; ++c) score(r, c, items::sqdist_cell(qs, Cs.data() + c * d, d));
  };
  if (form == Form::plain) {
    std::vector<float> qs(static_cast<std::size_t>(std::max<std::int64_t>(d, 1)));
    for (std::int64_t r = 0; r < m; ++r) plain_row(r, qs.data());
    return;
  }
  // The scaled rows meet in the packed squared-distance tiles: the same flushed fused chain
  // over the features in order as one cell computed alone.
  const std::vector<float> packed = x_decomp::host_simd::sqdist_prepare(Cs.data(), k, d);
  // Rows [b, e), at most kQueryPass: all scaled, then their distances, then their scores.
  const auto pass = [&](std::int64_t b, std::int64_t e, float* qs, float* acc) {
    const std::int64_t rows = e - b;
    for (std::int64_t i = 0; i < rows; ++i)
      for (std::int64_t j = 0; j < d; ++j) qs[i * d + j] = scaled(Q[(b + i) * d + j], s[j]);
    // Rows go in groups of four, rounded up, so 5 rows make 2 groups. Without features the
    // distances are set to zero, and the score is the prior term alone.
    if (d > 0)
      x_decomp::host_simd::sqdist_tiles(0, (rows + 3) / 4, qs, packed.data(), acc, rows, k, d);
    else
      std::fill(acc, acc + kQueryPass * k, 0.0f);
    // Scores are stored only after all rows of the pass have been read and scaled.
    for (std::int64_t i = 0; i < rows; ++i)
      for (std::int64_t c = 0; c < k; ++c) score(b + i, c, acc[i * k + c]);
  };
  // The scratch sizes of a pass, each vector built at its size (a resize from empty runs out
  // of line, a cost a one-row call notices).
  const auto qs_size = static_cast<std::size_t>(std::max<std::int64_t>(kQueryPass * d, 1));
  // Sized for a full pass; a shorter last pass uses the front part with the same stride k.
  const auto acc_size = static_cast<std::size_t>(kQueryPass * k);
  if (form == Form::in_order) {
    // A row reads its own row and s whole before its scores are stored: only the scores of
    // the earlier rows of a pass can reach it.
    using in_order::span;
    std::vector<float> qs(qs_size), acc(acc_size);
    in_order::run(
        m, kQueryPass, [](std::int64_t) { return false; },
        [&](std::int64_t b, std::int64_t t) {
          // Row t may join the pass begun at b only if the scores of rows b to t - 1 touch neither
          // its query values nor s. For b = 0, t = 2, k = 3 those scores are the first 6 floats of
          // S.
          const in_order::Span stored = span(S, b * k, (t - b) * k);
          return !stored.meets(span(Q, t * d, d)) && !stored.meets(span(s, 0, d));
        },
        [&](std::int64_t b, std::int64_t e) { pass(b, e, qs.data(), acc.data()); }, [](std::int64_t) {});
    return;
  }
  // Each worker has its own scratch and steps through its range by passes: 150 rows run as 64, 64
  // and 22.
  _items(m, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> qs(qs_size), acc(acc_size);
    for (std::int64_t r = b; r < e; r += kQueryPass) pass(r, std::min(r + kQueryPass, e), qs.data(), acc.data());
  });
}

}  // namespace deruzo::x_neighbors::centroid
