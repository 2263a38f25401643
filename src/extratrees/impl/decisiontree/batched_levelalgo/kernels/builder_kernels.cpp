#include "extratrees/impl/decisiontree/batched_levelalgo/kernels/builder_kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"
#include "core/fmix32.hpp"
#include "core/fnv1a.hpp"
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

constexpr int kMaxRounds = 1024;

float unit_float(HostPcg& g) { return static_cast<float>(host_pcg_next(g) >> 8) * 0x1p-24f; }

float flush_small(float v) { return std::fabs(v) < 0x1p-126f ? 0.0f : v; }

void check_k(std::int64_t n, std::int64_t k) {
  if (k < 1 || k > n)
    throw Refusal("feature sampling needs 1 <= k <= n; got k=" + std::to_string(k) + " n=" + std::to_string(n) +
                  ". cuML's max_features clamp makes this unreachable there, so there is no upstream behaviour to "
                  "mirror -- DEVIATION 159.");
}

// Batcher's odd-even merge network for N values: of the network for the next power of two,
// the exchanges between positions below N (the ones above would hold values at least every
// other, which no exchange moves).
struct Exchange {
  std::uint8_t lo, hi;
};
template <int N, bool kFill>
constexpr int merge_network(Exchange* out) {
  constexpr int W = static_cast<int>(std::bit_ceil(static_cast<unsigned>(N)));
  int count = 0;
  for (int p = 1; p < W; p <<= 1)
    for (int k = p; k >= 1; k >>= 1)
      for (int j = k % p; j + k < W; j += 2 * k)
        for (int i = 0; i < k && i + j + k < W; ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < N) {
            if constexpr (kFill) out[count] = {static_cast<std::uint8_t>(i + j), static_cast<std::uint8_t>(i + j + k)};
            ++count;
          }
  return count;
}
template <int N>
constexpr auto network_of() {
  std::array<Exchange, merge_network<N, false>(nullptr)> e{};
  merge_network<N, true>(e.data());
  return e;
}

// Sorts v[0, N) ascending by the network's fixed compare-exchanges, no branch on the data.
template <int N, class T, std::size_t... I>
void network_sort(T* v, std::index_sequence<I...>) {
  static constexpr auto e = network_of<N>();
  T w[N];
  std::copy(v, v + N, w);
  const auto exchange = [&w](int lo, int hi) {
    const T a = w[lo], b = w[hi];
    w[lo] = a < b ? a : b;
    w[hi] = a < b ? b : a;
  };
  (exchange(e[I].lo, e[I].hi), ...);
  std::copy(w, w + N, v);
}
template <int N, class T>
void network_sort(T* v) {
  network_sort<N>(v, std::make_index_sequence<network_of<N>().size()>{});
}

// Sorts v[0, count) ascending for 1 <= count <= 16.
template <class T>
void small_sort(T* v, std::int64_t count) {
  using Sort = void (*)(T*);
  static constexpr Sort kSorts[] = {nullptr,           nullptr,           network_sort<2, T>,  network_sort<3, T>,
                                    network_sort<4, T>,  network_sort<5, T>,  network_sort<6, T>,  network_sort<7, T>,
                                    network_sort<8, T>,  network_sort<9, T>,  network_sort<10, T>, network_sort<11, T>,
                                    network_sort<12, T>, network_sort<13, T>, network_sort<14, T>, network_sort<15, T>,
                                    network_sort<16, T>};
  if (count >= 2) kSorts[count](v);
}

}  // namespace

double expected_draw_count(std::int64_t n, std::int64_t k) {
  const float nf = static_cast<float>(n), kf = static_cast<float>(k);
  const float num = portable_logf(flush_small(1.0f - kf / nf));
  const float den = portable_logf(flush_small(1.0f - 1.0f / nf));
  return std::ceil(static_cast<double>(num / den));
}

ColumnSampler::ColumnSampler(std::uint64_t seed, std::int32_t tree_id, std::int64_t n, std::int64_t k)
    : seed_(seed), tree_(static_cast<std::uint32_t>(tree_id)), n_(n), k_(k) {
  check_k(n, k);
  if (k == n) return;
  const double h = expected_draw_count(n, k);
  if (!(h <= 9216.0)) {
    per_lane_ = -1;
    return;
  }
  per_lane_ = h <= 128.0 ? 1 : 72;
  draws_ = static_cast<std::int64_t>(h);
  // Positions at or past h only ever hold the filler n, so only the lanes owning a
  // position below h draw, and only those positions need simulating.
  const std::int64_t lanes = draws_ < 1 ? 0 : (draws_ - 1) / per_lane_ + 1;
  lane_keys_.resize(static_cast<std::size_t>(lanes));
  for (std::int64_t lane = 0; lane < lanes; ++lane)
    lane_keys_[lane] = core::fnv1a32_word(core::fnv1a32_word(0x811C9DC5u, static_cast<std::uint32_t>(lane)), tree_);
  pick_key_ = core::fnv1a32_word(0x5DCA4635u, tree_);
}

void ColumnSampler::sample(std::int32_t node_id, std::int32_t* out) const {
  const auto v = static_cast<std::uint32_t>(node_id);
  if (per_lane_ == 0) {
    for (std::int64_t j = 0; j < n_; ++j) out[j] = static_cast<std::int32_t>(j);
  } else if (per_lane_ > 0) {
    excess(v, out);
  } else {
    algorithm_l(v, out);
  }
}

void ColumnSampler::excess(std::uint32_t v, std::int32_t* out) const {
  const std::int64_t h = draws_;
  // Up to this many draws are sorted by a network; columns below 2^32 pack beside a key.
  constexpr std::int64_t kNetwork = 16;
  constexpr std::int64_t kPackedValues = std::int64_t{1} << 32;
  // One sample a lane fits on the stack; 72 a lane (up to 9216 positions) goes to the heap.
  constexpr std::int64_t kSmall = 128;
  std::int64_t values_small[kSmall];
  std::uint8_t flags_small[kSmall];
  HostPcg gen_small[kSmall];
  std::vector<std::int64_t> values_big;
  std::vector<std::uint8_t> flags_big;
  std::vector<HostPcg> gen_big;
  std::int64_t* values = values_small;
  std::uint8_t* flags = flags_small;
  HostPcg* gen = gen_small;
  if (h > kSmall) {
    values_big.resize(static_cast<std::size_t>(h));
    flags_big.resize(static_cast<std::size_t>(h));
    gen_big.resize(lane_keys_.size());
    values = values_big.data();
    flags = flags_big.data();
    gen = gen_big.data();
  }
  std::fill(flags, flags + h, std::uint8_t{0});
  for (std::size_t lane = 0; lane < lane_keys_.size(); ++lane)
    gen[lane] = host_pcg_stream(seed_, core::fnv1a32_word(lane_keys_[lane], v));
  for (int round = 1;; ++round) {
    if (round > kMaxRounds)
      throw Refusal("excess sampler did not reach k=" + std::to_string(k_) + " uniques of n=" + std::to_string(n_) +
                    " in " + std::to_string(kMaxRounds) + " iterations. Theirs has no such bound and would hang; "
                    "DEVIATION 159.");
    // One draw a lane (h <= 128) needs no division to find a position's lane.
    for (std::int64_t p = 0; p < h; ++p) {
      if (flags[p]) continue;
      HostPcg& lane = gen[per_lane_ == 1 ? p : p / per_lane_];
      values[p] = static_cast<std::int64_t>(host_pcg_uniform_u64(lane, 0, static_cast<std::uint64_t>(n_)));
    }
    // The sorted draws are the same however they are sorted: a network for a few.
    if (h <= kNetwork)
      small_sort(values, h);
    else
      std::sort(values, values + h);
    std::int64_t u = 0;
    for (std::int64_t p = 0; p < h; ++p) {
      flags[p] = p == 0 || values[p] != values[p - 1];
      u += flags[p];
    }
    if (u < k_) continue;
    if (u == k_) {
      std::int64_t j = 0;
      for (std::int64_t p = 0; p < h; ++p)
        if (flags[p]) out[j++] = static_cast<std::int32_t>(values[p]);
      return;
    }
    // More than k: keep the k smallest (key, value) pairs, in that order.
    const std::uint32_t node_key = core::fnv1a32_word(pick_key_, v);
    if (h <= kNetwork && n_ <= kPackedValues) {
      // The (key, value) pairs as key << 32 | value order as the pairs do; the values are
      // distinct, so the k smallest are one set in one order.
      std::uint64_t packed[kNetwork];
      std::int64_t u_seen = 0;
      for (std::int64_t p = 0; p < h; ++p) {
        if (!flags[p]) continue;
        const std::uint64_t key = core::fmix32(core::fnv1a32_word(node_key, static_cast<std::uint32_t>(values[p])));
        packed[u_seen++] = key << 32 | static_cast<std::uint64_t>(values[p]);
      }
      small_sort(packed, u_seen);
      for (std::int64_t j = 0; j < k_; ++j) out[j] = static_cast<std::int32_t>(packed[j] & 0xFFFFFFFFu);
      return;
    }
    // Past the network's reach (rare): the pairs themselves, the k smallest kept in order.
    std::vector<std::pair<std::uint32_t, std::int64_t>> keyed(static_cast<std::size_t>(h));
    std::int64_t u_seen = 0;
    for (std::int64_t p = 0; p < h; ++p) {
      if (!flags[p]) continue;
      keyed[u_seen++] = {core::fmix32(core::fnv1a32_word(node_key, static_cast<std::uint32_t>(values[p]))),
                         values[p]};
    }
    std::partial_sort(keyed.begin(), keyed.begin() + k_, keyed.begin() + u_seen);
    for (std::int64_t j = 0; j < k_; ++j) out[j] = static_cast<std::int32_t>(keyed[j].second);
    return;
  }
}

void ColumnSampler::algorithm_l(std::uint32_t v, std::int32_t* out) const {
  HostPcg g = host_pcg_stream(seed_, (std::uint64_t{tree_} << 32) + v);
  const std::int64_t n = n_, k = k_;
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

void sample_features_pertree_host(std::span<std::int32_t> columns, std::span<const NodeWorkItem> work_items,
                                  std::span<const std::int32_t> tree_ids, std::uint64_t seed, std::int64_t n,
                                  std::int64_t k) {
  if (work_items.size() != tree_ids.size())
    throw Refusal("sample_features_pertree: " + std::to_string(work_items.size()) + " work items but " +
                  std::to_string(tree_ids.size()) + " tree ids");
  check_k(n, k);
  if (static_cast<std::int64_t>(columns.size()) < static_cast<std::int64_t>(work_items.size()) * k)
    DERUZO_ABORT("sample_features_pertree: the column buffer is shorter than work items * k");
  // One sampler per run of equal tree ids (the builder passes one tree per call).
  for (std::size_t w = 0; w < work_items.size();) {
    const std::int32_t t = tree_ids[w];
    const ColumnSampler sampler(seed, t, n, k);
    for (; w < work_items.size() && tree_ids[w] == t; ++w)
      sampler.sample(work_items[w].node_id, columns.data() + static_cast<std::int64_t>(w) * k);
  }
}

}  // namespace deruzo::extratrees::impl::decisiontree::batched_levelalgo::kernels::builder_kernels
