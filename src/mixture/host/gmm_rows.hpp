#pragma once
// How the mixture spreads its item loops over workers. Every item writes only its own
// outputs and reads nothing another item writes, so running the chunks as parallel tasks
// gives the bits of one serial loop for every worker count.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/parallel.hpp"

namespace deruzo::mixture::host {

// body(begin, end) over consecutive ranges covering [0, items), in chunks of at least
// `grain` items; the chunks run as parallel tasks (inline when there is only one).
template <class Body>
void gmm_for_items(std::int64_t items, std::int64_t grain, Body&& body) {
  if (items < 1) return;
  const std::int64_t g = std::max<std::int64_t>(grain, 1);
  const std::int64_t blocks = (items + g - 1) / g;
  core::parallel_ranges(blocks, [&](std::int64_t b0, std::int64_t b1) {
    body(b0 * g, std::min(b1 * g, items));
  });
}

// host_gemm_oracle (cluster/host/host_gemm_cells) for ops 0 and 2 with the same bits: the
// oracle's policy on the GEMM engine, its tasks spread over the workers.
// A: m × K (op 0) or K × m (op 2); B: K × n; C: m × n. m or n below 1 gives an empty list,
// K below 1 zeros.
std::vector<float> gmm_gemm(std::span<const float> A, std::span<const float> B, std::int64_t op, std::int64_t m,
                            std::int64_t n, std::int64_t K);

}  // namespace deruzo::mixture::host
