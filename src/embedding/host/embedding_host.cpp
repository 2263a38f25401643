/*
 * Copies table rows out by id and sums gradients back into them, without checking ids or values.
 * The backward groups positions by id, through either a counting pass or a bitonic sort of packed
 * keys, and hands the run starts and the order to one shared scatter. The padding row is cleared
 * after that, so it ends as +0 whatever it carried in.
 */
#include "embedding/host/embedding_host.hpp"

#include <algorithm>
#include <cstring>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::embedding::host::embedding_host {

namespace eo = checks::embedding_oracle;

void host_embedding_forward(std::span<const float> W, std::span<const std::int32_t> ids, std::int64_t T,
                            const EmbConfig& cfg, float* y_out) {
  const std::int64_t d = cfg.d;
  if (T <= 0 || d <= 0) return;
  core::parallel_work(T, d, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      const float* src = W.data() + static_cast<std::int64_t>(ids[static_cast<std::size_t>(t)]) * d;
      float* dst = y_out + t * d;
      for (std::int64_t j = 0; j < d; ++j) dst[j] = flush(src[j]);
    }
  });
}

std::int64_t _host_lower(std::span<const std::uint64_t> keys, std::int64_t n, std::uint64_t target) {
  if (n <= 0) return 0;
  std::int64_t lo = 0, hi = n;
  // Keys before lo are below target and keys from hi on are not, so the loop ends with lo on the
  // boundary. The keys must be sorted ascending.
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (keys[static_cast<std::size_t>(mid)] >= target)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

std::vector<float> _host_pad_row(std::vector<float> dW, const EmbConfig& cfg) {
  if (cfg.d <= 0) return dW;
  std::fill_n(dW.begin() + cfg.padding_idx * cfg.d, cfg.d, 0.0f);
  return dW;
}

void sort_plan_order(std::span<const std::int32_t> ids, const EmbConfig& cfg, std::vector<std::int32_t>& run_begin,
                     std::vector<std::int32_t>& order) {
  constexpr std::uint64_t kSentinel = ~std::uint64_t{0};
  const auto T = static_cast<std::int64_t>(ids.size());
  // The network needs a power-of-two length: T = 5 gives B = 8, and the three spare slots keep the
  // sentinel, which sorts last.
  std::int64_t B = 1;
  while (B < T) B *= 2;
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(B), kSentinel);
  for (std::int64_t j = 0; j < T; ++j) {
    const std::int32_t id = ids[static_cast<std::size_t>(j)];
    // With the id in the high word and the position in the low one, equal ids sort by position and
    // real keys are distinct. Id 2 at position 5 becomes 0x200000005.
    if (id != cfg.padding_idx)
      keys[static_cast<std::size_t>(j)] = (static_cast<std::uint64_t>(id) << 32) | static_cast<std::uint32_t>(j);
  }
  // The compare-exchanges of one (K, L) stage touch disjoint pairs, so a stage may run as
  // parallel tasks over k; the network and its result are unchanged.
  const std::int64_t stage_tasks = core::host_work_task_count(B, 4);
  for (std::int64_t K = 2; K <= B; K *= 2) {
    for (std::int64_t L = K / 2; L >= 1; L /= 2) {
      core::parallel_split(B, stage_tasks, [&](std::int64_t k0, std::int64_t k1) {
        for (std::int64_t k = k0; k < k1; ++k) {
          const std::int64_t q = k ^ L;
          // The partner differs only in bit L, so each pair is handled once, from its lower index.
          if (q <= k) continue;
          std::uint64_t& a = keys[static_cast<std::size_t>(k)];
          std::uint64_t& b = keys[static_cast<std::size_t>(q)];
          // Blocks of K slots alternate between ascending and descending, which gives the next K
          // its bitonic input. At K = B the bit is never set, so the last merge leaves everything
          // ascending.
          if ((k & K) == 0 ? a > b : a <= b) std::swap(a, b);
        }
      });
    }
  }
  run_begin.assign(static_cast<std::size_t>(cfg.V + 1), 0);
  // The search for v = V stops at the first sentinel, or at B, so the last entry counts the real
  // keys.
  for (std::int64_t v = 0; v <= cfg.V; ++v)
    run_begin[static_cast<std::size_t>(v)] =
        static_cast<std::int32_t>(_host_lower(keys, B, static_cast<std::uint64_t>(v) << 32));
  // Padding positions leave unused zeros at the end of order, past the last run.
  order.assign(static_cast<std::size_t>(T), 0);
  for (std::int64_t k = 0; k < B; ++k)
    if (keys[static_cast<std::size_t>(k)] != kSentinel)
      order[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(keys[static_cast<std::size_t>(k)] & 0xffffffffu);
}

std::vector<float> host_embedding_backward(std::vector<float> dW, std::span<const float> dY,
                                           std::span<const std::int32_t> ids, std::int64_t T, const EmbConfig& cfg,
                                           std::int64_t plan) {
  // The cast turns a negative plan into a huge value, so one comparison rejects both sides.
  if (static_cast<std::uint64_t>(plan) >= 2) throw Refusal("embedding: unknown execution plan");
  if (cfg.V <= 0 || cfg.d <= 0) return dW;
  if (!cfg.accumulate) std::fill(dW.begin(), dW.end(), 0.0f);
  if (T > 0) {
    std::vector<std::int32_t> begin, order;
    const std::span<const std::int32_t> pos = ids.first(static_cast<std::size_t>(T));
    if (plan == PLAN_SCAN) {
      begin = eo::emb_run_begin(eo::emb_counts(pos, cfg));
      order = eo::emb_position_order(pos, cfg, begin);
    } else {
      sort_plan_order(pos, cfg, begin, order);
    }
    eo::emb_scatter(dW, dY, order, begin, cfg.V, cfg.d);
  }
  if (cfg.padding_idx >= 0 && cfg.padding_idx < cfg.V) dW = _host_pad_row(std::move(dW), cfg);
  return dW;
}

}  // namespace deruzo::embedding::host::embedding_host
