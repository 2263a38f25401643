/*
 * Adds and scans float32 lists in an order set by the list length alone, because float addition is
 * not associative and another grouping could change the bits. Work is cut into blocks of 128
 * values that write only their own result slots, so tasks can share them out in any way. _halving
 * folds a block to one value; prefix128 scans inside a block and also yields the offsets between
 * the inclusive scan's lanes.
 */
#include "cluster/host/kmeans_ordered_sums.hpp"

#include <algorithm>
#include <array>

#include "cluster/host/kmeans_internal.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"

namespace deruzo::cluster::host {

float _halving(float* v) {
  for (int s = 64; s >= 1; s /= 2) {
    // Writes stay below s and reads of v[i + s] stay at or above it, so no step sees a value it
    // has just changed.
    for (int i = 0; i < s; ++i) v[i] = v[i] + v[i + s];
  }
  return v[0];
}

namespace {

// Below 262144 terms the blocks run in one direct call; both paths use the same block_range, so
// the threshold does not affect the result.
constexpr std::int64_t kParallelTerms = std::int64_t{1} << 18;

}  // namespace

float host_sum_device(std::span<const float> a, std::span<const float> b, std::int64_t n, int mode) {
  if (n < 0) n = 0;
  require(static_cast<std::int64_t>(a.size()) >= n && (mode == 0 || static_cast<std::int64_t>(b.size()) >= n),
          "host_sum_device: list shorter than n");
  // At least one block, so n = 0 still folds +0 lanes; at most 256, since the second level reads
  // just two blocks per lane.
  const std::int64_t blocks = std::clamp<std::int64_t>((n + 127) / 128, 1, 256);
  auto term = [&](std::int64_t i) -> float {
    const std::size_t u = sz(i);
    if (mode == 1) return flush(flush(a[u]) * flush(b[u]));
    if (mode == 2) {
      const float delta = flush(flush(a[u]) - flush(b[u]));
      return flush(delta * delta);
    }
    return a[u];
  };
  std::vector<float> block_value(sz(blocks));
  const std::int64_t stride = 128 * blocks;
  // Blocks are independent sums; long lists spread them over tasks.
  auto block_range = [&](std::int64_t g0, std::int64_t g1) {
    float part[128];
    for (std::int64_t g = g0; g < g1; ++g) {
      for (int l = 0; l < 128; ++l) {
        float acc = 0.0f;
        // For n = 100000 there are 256 blocks and the stride is 32768, so lane 0 of block 0 adds
        // entries 0, 32768, 65536 and 98304.
        for (std::int64_t i = 128 * g + l; i < n; i += stride) acc = flush(acc + term(i));
        part[l] = acc;
      }
      block_value[sz(g)] = _halving(part);
    }
  };
  if (n < kParallelTerms) {
    block_range(0, blocks);
  } else {
    core::parallel_ranges(blocks, block_range, work_cap(n, 4));
  }
  float lanes[128];
  for (int l = 0; l < 128; ++l) {
    float acc = 0.0f;
    // With 200 blocks, lane 5 adds blocks 5 and 133, while lane 100 has block 100 alone.
    if (l < blocks) acc = flush(acc + block_value[sz(l)]);
    if (l + 128 < blocks) acc = flush(acc + block_value[sz(l + 128)]);
    lanes[l] = acc;
  }
  return _halving(lanes);
}

namespace {

// The four-warp scan of 128 values into f (f holds a copy of values[0..128) on entry).
void prefix128(const float* values, float* f, bool exclusive) {
  std::array<float, 32> r;
  std::array<float, 32> s{};
  for (int w = 0; w < 4; ++w) {
    float* warp = f + 32 * w;
    for (int off = 1; off <= 16; off *= 2) {
      // Each step must read the previous step's values; updating in place would add some terms
      // twice.
      std::copy(warp, warp + 32, r.begin());
      for (int j = off; j < 32; ++j) warp[j] = r[sz(j)] + r[sz(j - off)];
    }
    if (exclusive) {
      std::copy(warp, warp + 32, r.begin());
      warp[0] = 0.0f;
      for (int j = 1; j < 32; ++j) warp[j] = r[sz(j - 1)];
      // The shift dropped the warp's last value, so it is added back from values, which therefore
      // must not overlap f.
      s[sz(w)] = warp[31] + values[32 * w + 31];
    } else {
      s[sz(w)] = warp[31];
    }
  }
  for (int off = 1; off <= 16; off *= 2) {
    const std::array<float, 32> c = s;
    for (int j = off; j < 32; ++j) s[sz(j)] = c[sz(j)] + c[sz(j - off)];
  }
  // After the scan s[w - 1] totals all warps before w; warp 0 needs no offset.
  for (int w = 1; w < 4; ++w) {
    for (int j = 0; j < 32; ++j) f[32 * w + j] = f[32 * w + j] + s[sz(w - 1)];
  }
}

}  // namespace

std::vector<float> host_block_prefix_sum(std::span<const float> values, bool exclusive) {
  require(values.size() >= 128, "host_block_prefix_sum: fewer than 128 entries");
  std::vector<float> f(values.begin(), values.end());
  prefix128(values.data(), f.data(), exclusive);
  return f;
}

std::vector<float> host_inclusive_scan(std::span<const float> values, std::int64_t n) {
  if (n < 1) return {};
  require(static_cast<std::int64_t>(values.size()) >= n, "host_inclusive_scan: list shorter than n");
  const std::int64_t nb = (n + 127) / 128;
  // Blocks are independent at the first and third levels; they may run in parallel.
  auto block_values = [&](std::int64_t g, float* out) {
    for (int l = 0; l < 128; ++l) {
      const std::int64_t i = 128 * g + l;
      out[l] = i < n ? values[sz(i)] : 0.0f;
    }
  };
  std::vector<float> totals(sz(nb));
  core::parallel_ranges(
      nb,
      [&](std::int64_t g0, std::int64_t g1) {
        float lanes[128];
        for (std::int64_t g = g0; g < g1; ++g) {
          block_values(g, lanes);
          // Adding +0 turns a -0 into +0 and leaves other numbers unchanged.
          for (float& v : lanes) v = 0.0f + v;
          totals[sz(g)] = _halving(lanes);
        }
      },
      std::max<std::int64_t>(1, nb / 256));
  // Each lane owns a run of consecutive blocks: 300 blocks give 3 per lane, so lanes 0 to 99 are
  // used and the rest stay at +0. The grouping depends on n, so a longer list may give different
  // bits for the same leading entries.
  const std::int64_t per_lane = (nb + 127) / 128;
  std::array<float, 128> w{};
  for (std::int64_t t = 0; t < 128; ++t) {
    float acc = 0.0f;
    for (std::int64_t j = t * per_lane; j < std::min(t * per_lane + per_lane, nb); ++j) acc = acc + totals[sz(j)];
    w[sz(t)] = acc;
  }
  std::array<float, 128> p = w;
  prefix128(w.data(), p.data(), true);
  std::vector<float> offsets(sz(nb));
  for (std::int64_t t = 0; t < 128; ++t) {
    float m = p[sz(t)];
    for (std::int64_t j = t * per_lane; j < std::min(t * per_lane + per_lane, nb); ++j) {
      // The offset is stored before the block's own total is added, so it covers earlier blocks
      // only.
      offsets[sz(j)] = m;
      m = m + totals[sz(j)];
    }
  }
  std::vector<float> out(sz(n));
  core::parallel_ranges(
      nb,
      [&](std::int64_t g0, std::int64_t g1) {
        float block[128];
        float scan[128];
        for (std::int64_t g = g0; g < g1; ++g) {
          const float base = 0.0f + offsets[sz(g)];
          block_values(g, block);
          std::copy(block, block + 128, scan);
          prefix128(block, scan, false);
          // The last block may be padded with zeros; the bound on n keeps the padding out of the
          // result.
          for (int l = 0; l < 128 && 128 * g + l < n; ++l) out[sz(128 * g + l)] = base + scan[l];
        }
      },
      std::max<std::int64_t>(1, nb / 256));
  return out;
}

}  // namespace deruzo::cluster::host
