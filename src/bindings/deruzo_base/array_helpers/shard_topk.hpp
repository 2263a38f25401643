#pragma once
// Merge of per-shard k-nearest candidate lists into one global top-k per query.
#include <cstdint>

#include "bindings/buffers.hpp"

namespace deruzo::bindings::array_helpers {

// `shards`: n_shards records of five int64 (40 bytes each): distances address (float32,
// n_queries × w), ids address (int64 local rows, n_queries × w), base, end, w (w <= 0: no
// candidates). For every query in order, the candidates (global id = base + local) are
// ordered by the distance's IEEE total order, then by id, the first k are kept and then
// re-sorted by IEEE value (NaNs moved right of everything they meet, +0 and -0 equal, ties
// by id) into out_dist / out_ids (n_queries × k).
// Returns 0, 1 when a local row lies outside [0, end - base) or a global id outside
// [0, 2^32) (a negative base included), or 2 when fewer than k candidates per query exist;
// the queries before the failing one are written. Refuses before any merge, with nothing
// written: a contributing shard with a zero address ("deruzo: null buffer address"), or
// sizes whose products overflow ("shard_topk_merge_f32: size product overflows int64").
// Preconditions: n_shards >= 1, n_queries >= 1, k >= 1, addresses non-null.
// The record table, every contributing shard's lists and the two outputs are listed in `call`
// once the records are checked, and the merge runs under its verdict.
std::int64_t shard_topk_merge_f32(Buffers& call, const Declared<const std::uint8_t>& shards, std::int64_t n_shards,
                                  std::int64_t n_queries, std::int64_t k, const Declared<float>& out_dist,
                                  const Declared<std::uint32_t>& out_ids);

}  // namespace deruzo::bindings::array_helpers
