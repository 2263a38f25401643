#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "core/fmix32.hpp"
#include "core/fnv1a.hpp"
#include "core/refusal.hpp"
#include "ensemble/host/rf_oracle.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels {

namespace {

using ensemble::host::host_pcg_next;
using ensemble::host::host_pcg_stream;
using ensemble::host::host_pcg_uniform_u64;
using ensemble::host::HostPcg;
using ::deruzo::checks::numerics::portable_expf;
using ::deruzo::checks::numerics::portable_logf;

constexpr int kLanes = 128;
constexpr int kMaxRounds = 1024;

float unit_float(HostPcg& g) { return static_cast<float>(host_pcg_next(g) >> 8) * 0x1p-24f; }

float flush_small(float v) { return std::fabs(v) < 0x1p-126f ? 0.0f : v; }

void excess_sample(std::int32_t* out, std::uint32_t t, std::uint32_t v, std::uint64_t seed, std::int64_t n,
                   std::int64_t k, std::int64_t h, int per_lane) {
  const int positions = kLanes * per_lane;
  std::vector<std::int64_t> values(positions, 0);
  std::vector<std::uint8_t> flags(positions, 0);
  std::vector<HostPcg> gen(kLanes);
  for (int lane = 0; lane < kLanes; ++lane) {
    std::uint32_t q = 0x811C9DC5u;
    q = core::fnv1a32_word(q, static_cast<std::uint32_t>(lane));
    q = core::fnv1a32_word(q, t);
    q = core::fnv1a32_word(q, v);
    gen[lane] = host_pcg_stream(seed, q);
  }
  for (int round = 1;; ++round) {
    if (round > kMaxRounds)
      throw Refusal("excess sampler did not reach k=" + std::to_string(k) + " uniques of n=" + std::to_string(n) +
                    " in " + std::to_string(kMaxRounds) + " iterations. Theirs has no such bound and would hang; "
                    "DEVIATION 159.");
    for (int p = 0; p < positions; ++p) {
      if (flags[p]) continue;
      values[p] = p < h ? static_cast<std::int64_t>(host_pcg_uniform_u64(gen[p / per_lane], 0,
                                                                         static_cast<std::uint64_t>(n)))
                        : n;
    }
    std::sort(values.begin(), values.end());
    std::int64_t u = 0;
    for (int p = 0; p < positions; ++p) {
      flags[p] = (p == 0 || values[p] != values[p - 1]) && values[p] < n;
      u += flags[p];
    }
    if (u < k) continue;
    std::vector<std::int64_t> distinct;
    distinct.reserve(static_cast<std::size_t>(u));
    for (int p = 0; p < positions; ++p)
      if (flags[p]) distinct.push_back(values[p]);
    if (u == k) {
      for (std::int64_t j = 0; j < k; ++j) out[j] = static_cast<std::int32_t>(distinct[j]);
      return;
    }
    // More than k: keep the k smallest (key, value) pairs, in that order.
    std::vector<std::pair<std::uint32_t, std::int64_t>> keyed;
    keyed.reserve(distinct.size());
    for (std::int64_t x : distinct) {
      std::uint32_t hk = 0x5DCA4635u;
      hk = core::fnv1a32_word(hk, t);
      hk = core::fnv1a32_word(hk, v);
      hk = core::fnv1a32_word(hk, static_cast<std::uint32_t>(x));
      keyed.emplace_back(core::fmix32(hk), x);
    }
    std::sort(keyed.begin(), keyed.end());
    for (std::int64_t j = 0; j < k; ++j) out[j] = static_cast<std::int32_t>(keyed[j].second);
    return;
  }
}

void algorithm_l(std::int32_t* out, std::uint32_t t, std::uint32_t v, std::uint64_t seed, std::int64_t n,
                 std::int64_t k) {
  HostPcg g = host_pcg_stream(seed, (std::uint64_t{t} << 32) + v);
  for (std::int64_t j = 0; j < k; ++j) out[j] = static_cast<std::int32_t>(j);
  const float kf = static_cast<float>(k);
  double w = static_cast<double>(portable_expf(portable_logf(unit_float(g)) / kf));
  std::int64_t i = k - 1;
  for (;;) {
    const float u = unit_float(g);
    const double q = static_cast<double>(portable_logf(u)) / ::deruzo::checks::numerics::portable_log64(1.0 - w);
    if (!std::isfinite(q)) return;
    // Tested in binary64 first: a skip past the int64 range must end the scan, not wrap.
    const double skip = std::trunc(q);
    if (static_cast<double>(i) + skip + 1.0 >= static_cast<double>(n)) return;
    i = i + static_cast<std::int64_t>(skip) + 1;
    if (i >= n) return;
    const auto slot = static_cast<std::int64_t>(host_pcg_uniform_u64(g, 0, static_cast<std::uint64_t>(k)));
    out[slot] = static_cast<std::int32_t>(i);
    w *= static_cast<double>(portable_expf(portable_logf(unit_float(g)) / kf));
  }
}

}  // namespace

double expected_draw_count(std::int64_t n, std::int64_t k) {
  const float nf = static_cast<float>(n), kf = static_cast<float>(k);
  const float num = portable_logf(flush_small(1.0f - kf / nf));
  const float den = portable_logf(flush_small(1.0f - 1.0f / nf));
  return std::ceil(static_cast<double>(num / den));
}

void sample_features_pertree_host(std::span<std::int32_t> columns, std::span<const NodeWorkItem> work_items,
                                  std::span<const std::int32_t> tree_ids, std::uint64_t seed, std::int64_t n,
                                  std::int64_t k) {
  if (work_items.size() != tree_ids.size())
    throw Refusal("sample_features_pertree: " + std::to_string(work_items.size()) + " work items but " +
                  std::to_string(tree_ids.size()) + " tree ids");
  if (k < 1 || k > n)
    throw Refusal("feature sampling needs 1 <= k <= n; got k=" + std::to_string(k) + " n=" + std::to_string(n) +
                  ". cuML's max_features clamp makes this unreachable there, so there is no upstream behaviour to "
                  "mirror -- DEVIATION 159.");
  if (static_cast<std::int64_t>(columns.size()) < static_cast<std::int64_t>(work_items.size()) * k)
    DERUZO_ABORT("sample_features_pertree: the column buffer is shorter than work items * k");
  const double h = k == n ? 0.0 : expected_draw_count(n, k);
  for (std::size_t w = 0; w < work_items.size(); ++w) {
    std::int32_t* out = columns.data() + static_cast<std::int64_t>(w) * k;
    const auto t = static_cast<std::uint32_t>(tree_ids[w]);
    const auto v = static_cast<std::uint32_t>(work_items[w].node_id);
    if (k == n) {
      for (std::int64_t j = 0; j < n; ++j) out[j] = static_cast<std::int32_t>(j);
    } else if (h <= 128.0) {
      excess_sample(out, t, v, seed, n, k, static_cast<std::int64_t>(h), 1);
    } else if (h <= 9216.0) {
      excess_sample(out, t, v, seed, n, k, static_cast<std::int64_t>(h), 72);
    } else {
      algorithm_l(out, t, v, seed, n, k);
    }
  }
}

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels
