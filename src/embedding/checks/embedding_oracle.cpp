/*
 * Gathers table rows by id and sums per-position gradients back into them, raising a Refusal on
 * bad shapes, ids or non-finite values first. The backward is a chain: counts per id, prefix sums
 * of the counts, positions grouped by id, then the scatter that walks each group. Counting and
 * grouping must leave out the same positions, because the prefix sums both size the order list and
 * place the cursors in it. The gather splits its work by position and the scatter by row, so no
 * two tasks write the same cell.
 */
#include "embedding/checks/embedding_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"

namespace deruzo::embedding::checks::embedding_oracle {

void refuse_nonfinite(const std::string& name, std::span<const float> values) {
  const std::int64_t first = core::first_nonfinite(values);
  if (first >= 0) {
    const auto i = static_cast<std::size_t>(first);
    // Without the sign bit both infinities share the pattern 0x7f800000, and anything above it has
    // a nonzero fraction, which makes it a NaN.
    const std::uint32_t mag = std::bit_cast<std::uint32_t>(values[i]) & 0x7fffffffu;
    if (mag > 0x7f800000u)
      throw Refusal("embedding: NaN in " + name + " at flat index " + std::to_string(i) +
                    " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)");
    if (mag == 0x7f800000u)
      throw Refusal("embedding: infinity in " + name + " at flat index " + std::to_string(i) +
                    " REFUSED (contract 9.1)");
  }
}

void emb_refuse_shape(const EmbConfig& cfg, std::int64_t T) {
  if (cfg.V < 1)
    throw Refusal("embedding: V = " + std::to_string(cfg.V) + " REFUSED; every id would be out of range (contract 8)");
  if (cfg.d < 0) throw Refusal("embedding: d = " + std::to_string(cfg.d) + " REFUSED");
  if (T < 0) throw Refusal("embedding: T = " + std::to_string(T) + " REFUSED");
  if (T > EMB_MAX_POSITIONS)
    throw Refusal("embedding: T = " + std::to_string(T) + " exceeds EMB_MAX_POSITIONS = " +
                  std::to_string(EMB_MAX_POSITIONS) + " (contract 3, the key packing's own bound)");
}

void emb_refuse_ids(std::span<const std::int32_t> ids, const EmbConfig& cfg) {
  for (std::size_t t = 0; t < ids.size(); ++t)
    if (ids[t] < 0 || ids[t] >= cfg.V)
      throw Refusal("embedding: id " + std::to_string(ids[t]) + " at position " + std::to_string(t) +
                    " is outside [0, " + std::to_string(cfg.V) + ") REFUSED (contract 8; never clamped)");
}

std::vector<std::int32_t> emb_counts(std::span<const std::int32_t> ids, const EmbConfig& cfg) {
  // A negative V gives an empty list instead of a huge size after the cast.
  std::vector<std::int32_t> counts(static_cast<std::size_t>(std::max<std::int64_t>(cfg.V, 0)), 0);
  // The range test keeps the index inside counts even for ids that were not refused beforehand.
  // emb_position_order applies the same test, so both see the same positions.
  for (const std::int32_t id : ids)
    if (id != cfg.padding_idx && id >= 0 && id < cfg.V) ++counts[static_cast<std::size_t>(id)];
  return counts;
}

std::vector<std::int32_t> emb_run_begin(std::span<const std::int32_t> counts) {
  std::vector<std::int32_t> begin(counts.size() + 1, 0);
  // Counts 2, 0, 1 give 0, 2, 2, 3: id 1 has equal bounds, hence an empty run, and the last entry
  // is the total.
  for (std::size_t i = 0; i < counts.size(); ++i) begin[i + 1] = begin[i] + counts[i];
  return begin;
}

std::vector<std::int32_t> emb_position_order(std::span<const std::int32_t> ids, const EmbConfig& cfg,
                                             std::span<const std::int32_t> run_begin) {
  std::vector<std::int32_t> order(static_cast<std::size_t>(run_begin.back()));
  // One write cursor per id, starting where its run starts. The last entry of run_begin is the
  // total and belongs to no id, so it is dropped.
  std::vector<std::int32_t> cursor(run_begin.begin(), run_begin.end() - 1);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const std::int32_t id = ids[t];
    if (id == cfg.padding_idx || id < 0 || id >= cfg.V) continue;
    // With ids 2, 0, 2 and V = 3 the starts are 0, 1, 1, 3: positions 0 and 2 land in slots 1 and
    // 2, position 1 in slot 0.
    order[static_cast<std::size_t>(cursor[static_cast<std::size_t>(id)]++)] = static_cast<std::int32_t>(t);
  }
  return order;
}

void emb_scatter(std::span<float> dW, std::span<const float> dY, std::span<const std::int32_t> order,
                 std::span<const std::int32_t> run_begin, std::int64_t V, std::int64_t d) {
  if (V < 1 || d < 1 || order.empty()) return;
  // Work per row: one addition per position and column; split rows by that total.
  const auto work = static_cast<std::int64_t>(order.size()) * d + V;
  // The average cost of a row: 10 positions of width 8 over 4 rows give work 84, so 21 per row. V
  // is at least 1 here, which the division needs.
  const std::int64_t tasks = core::host_work_task_count(V, std::max<std::int64_t>(1, work / V));
  core::parallel_split(V, tasks, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::int32_t b = run_begin[static_cast<std::size_t>(r)], e = run_begin[static_cast<std::size_t>(r + 1)];
      if (b >= e) continue;
      float* acc = dW.data() + r * d;
      std::int64_t j = 0;
      // Eight columns stay in one register for the whole run, but each column still adds its
      // positions in run order. Float addition is not associative, so reordering the k loop would
      // change the result.
      for (; j + 8 <= d; j += 8) {
        __m256 a = _mm256_loadu_ps(acc + j);
        for (std::int32_t k = b; k < e; ++k) {
          const float* g = dY.data() + static_cast<std::int64_t>(order[static_cast<std::size_t>(k)]) * d + j;
          a = flush8(_mm256_add_ps(flush8(a), flush8(_mm256_loadu_ps(g))));
        }
        _mm256_storeu_ps(acc + j, a);
      }
      // The last d % 8 columns repeat the same sequence of flushes and additions one at a time.
      for (; j < d; ++j) {
        float a = acc[j];
        for (std::int32_t k = b; k < e; ++k)
          a = flush(flush(a) + flush(dY[static_cast<std::size_t>(static_cast<std::int64_t>(order[static_cast<std::size_t>(k)]) * d + j)]));
        acc[j] = a;
      }
    }
  });
}

std::vector<float> emb_forward_oracle(std::span<const float> W, std::span<const std::int32_t> ids,
                                      const EmbConfig& cfg) {
  const auto T = static_cast<std::int64_t>(ids.size());
  emb_refuse_shape(cfg, T);
  emb_refuse_ids(ids, cfg);
  refuse_nonfinite("W", W);
  const std::int64_t d = cfg.d;
  std::vector<float> out(static_cast<std::size_t>(T * d));
  // The cost per position is held at 1 or more because d may be 0.
  core::parallel_work(T, std::max<std::int64_t>(1, d), [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      const float* src = W.data() + static_cast<std::int64_t>(ids[static_cast<std::size_t>(t)]) * d;
      float* dst = out.data() + t * d;
      for (std::int64_t j = 0; j < d; ++j) dst[j] = flush(src[j]);
    }
  });
  return out;
}

std::vector<float> emb_backward_oracle(std::span<const float> dY, std::span<const std::int32_t> ids,
                                       const EmbConfig& cfg, std::span<const float> dW_prev) {
  const auto T = static_cast<std::int64_t>(ids.size());
  emb_refuse_shape(cfg, T);
  emb_refuse_ids(ids, cfg);
  refuse_nonfinite("dY", dY);
  const std::int64_t cells = cfg.V * cfg.d;
  std::vector<float> grad;
  if (cfg.accumulate) {
    if (static_cast<std::int64_t>(dW_prev.size()) != cells)
      throw Refusal("embedding: accumulate=True needs dW_prev of " + std::to_string(cells) + " cells, got " +
                    std::to_string(dW_prev.size()) + " (contract 7.4)");
    grad.resize(static_cast<std::size_t>(cells));
    // Flushes every carried cell, also in rows that no position reaches, which the scatter would
    // leave as they are.
    for (std::int64_t i = 0; i < cells; ++i) grad[static_cast<std::size_t>(i)] = flush(dW_prev[static_cast<std::size_t>(i)]);
  } else {
    grad.assign(static_cast<std::size_t>(cells), 0.0f);
  }
  // Clearing the padding row before the scatter is enough: its id is left out of the counts, so
  // its run is empty and the scatter skips it.
  if (cfg.d >= 1 && cfg.padding_idx >= 0 && cfg.padding_idx < cfg.V)
    std::fill_n(grad.begin() + cfg.padding_idx * cfg.d, cfg.d, 0.0f);
  // Comes after the carried values and the padding row are settled, so an empty batch still
  // returns a complete gradient.
  if (T == 0 || cfg.d == 0) return grad;
  const std::vector<std::int32_t> begin = emb_run_begin(emb_counts(ids, cfg));
  const std::vector<std::int32_t> order = emb_position_order(ids, cfg, begin);
  emb_scatter(grad, dY, order, begin, cfg.V, cfg.d);
  return grad;
}

}  // namespace deruzo::embedding::checks::embedding_oracle
