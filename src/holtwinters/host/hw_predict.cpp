/*
 * Computes forecasts and in-sample predictions as level plus trend, combined with the season value
 * of the matching slot. Both functions split the state into its three blocks by pointer offsets
 * and hand their output cells or rows to a common splitter, which runs them inline or over
 * parallel ranges that write disjoint parts of the result.
 */
#include "holtwinters/host/hw_predict.hpp"

#include <bit>
#include <cmath>

#include "common/flush.hpp"
#include "core/parallel.hpp"

namespace deruzo::holtwinters::host {

namespace {

// Compared with the number of output values, not with the number of items.
constexpr std::int64_t kSerialBelow = 32768;

// Runs body(begin, end) over [0, items): one inline task below the value threshold,
// else the parallel-for over contiguous ranges.
template <class Body>
void split(std::int64_t items, std::int64_t values, Body&& body) {
  const std::int64_t tasks = (items < 2 || values < kSerialBelow) ? 1 : core::host_task_count(items);
  if (tasks == 1) {
    body(std::int64_t{0}, items);
    return;
  }
  core::host_parallelize(
      [&](std::int64_t k) {
        const auto [b, e] = core::task_range(k, items, tasks);
        if (b < e) body(b, e);
      },
      tasks);
}

}  // namespace

std::vector<float> hw_forecast_from_state_ptr(const float* state, std::int64_t block, std::int64_t n,
                                              std::int64_t batch_size, std::int64_t frequency, bool additive,
                                              std::int64_t h) {
  const float* level = state;
  const float* trend = state + block;
  const float* season = state + 2 * block;
  const std::int64_t cells = batch_size * h;
  std::vector<float> out(static_cast<std::size_t>(cells));
  // Row n - frequency - 1 is time n - 1, the last fitted state.
  const std::int64_t last = (n - frequency - 1) * batch_size;
  split(cells, cells, [&](std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) {
      const std::int64_t j = c / batch_size, i = c - j * batch_size;
      const float base = flush(std::fma(trend[last + i], static_cast<float>(j + 1), level[last + i]));
      // Cycles through the last fitted season. With n = 12, frequency 4 and j = 5 the row is 4 + 1
      // = 5, which is time 9, two seasons before the forecast time 17.
      const float s = season[(n - 2 * frequency + j % frequency) * batch_size + i];
      out[c] = flush(additive ? s + base : s * base);
    }
  });
  return out;
}

std::vector<float> hw_predict_in_sample_ptr(const float* state, std::int64_t block, std::int64_t batch_size,
                                            std::int64_t frequency, bool additive, std::int64_t start,
                                            std::int64_t end) {
  const float* level = state;
  const float* trend = state + block;
  const float* season = state + 2 * block;
  const std::int64_t steps = end - start;
  // Filled with NaN up front, so the times skipped below need no write.
  std::vector<float> out(static_cast<std::size_t>(steps * batch_size), std::bit_cast<float>(0x7FC00000u));
  split(steps, steps * batch_size, [&](std::int64_t k0, std::int64_t k1) {
    for (std::int64_t k = k0; k < k1; ++k) {
      const std::int64_t t = start + k;
      // Earlier times would make the season row negative.
      if (t < 2 * frequency) continue;
      // Level and trend come from time t - 1, the season from t - frequency: for frequency 4 and t
      // = 8, rows 3 and 0.
      const std::int64_t r = (t - frequency - 1) * batch_size, sr = (t - 2 * frequency) * batch_size;
      for (std::int64_t i = 0; i < batch_size; ++i) {
        const float x = flush(level[r + i] + trend[r + i]);
        const float s = season[sr + i];
        out[k * batch_size + i] = flush(additive ? x + s : x * s);
      }
    }
  });
  return out;
}

}  // namespace deruzo::holtwinters::host
