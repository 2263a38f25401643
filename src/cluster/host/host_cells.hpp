#pragma once
// The loop driver of the clustering cells: runs one independent computation per item.
#include <cstdint>
#include <functional>

namespace deruzo::cluster::host {

// Per-chunk body: called with the item range [begin, end) of one chunk, items in order.
using ChunkFn = std::function<void(std::int64_t begin, std::int64_t end)>;

// Runs every item of [0, n) exactly once. `work` is the cost of one item; below 2 chunks
// of 32768 units the items run inline in order, otherwise they are cut into
// min(worker count, total / 32768, n, 1024) chunks of ceil(n / chunks) items, which run as
// parallel tasks when the total work is large enough to pay for waking the pool. A chunk
// writes only its own items' outputs, so the result never depends on the chunking;
// scratch memory belongs to one chunk. Nothing is refused.
void host_cells(const ChunkFn& chunk, std::int64_t n, std::int64_t work);

// The same loop with a body per item: body(0) .. body(count - 1).
void host_cells(const std::function<void(std::int64_t)>& body, std::int64_t count, std::int64_t work_per_item);

}  // namespace deruzo::cluster::host
