#pragma once
// The forms of the operations whose fast paths (packed, tiled, GEMM) read a block of input
// before they store a block of output, and the driver of their in-order form.
//
// The plain form takes its items (cells, rows) one after another, each reading the caller's
// buffers as it runs, so that an output laid over an input is read by a later item as the
// earlier items left it: the one-worker result when buffers meet. The in-order form gives
// the same bits faster: it takes the items in the same order, but hands a run of items to
// the fast path when no store of an earlier item of the run reaches what a later one reads
// (the run reads first, then stores in item order, as one worker would), and an item whose
// stores reach what it reads itself, or an input every item reads, to the plain form.
#include <cstddef>
#include <cstdint>

#include "core/placement.hpp"

namespace deruzo::x_neighbors {

enum class Form : std::uint8_t {
  fast,      // buffers apart: the fast paths, on the workers
  in_order,  // buffers meet (under the one-worker scope): the plain form's bits, fast runs
  plain,     // item by item, every read as the item runs
};

namespace in_order {

// Byte ranges of caller buffers, and whether two meet (core/placement.hpp).
using core::Span;
using core::span;

// Items [0, n) in order. alone(i): item i must run by the plain form, plain(i) (its stores
// reach what it reads, or an input every item reads); joins(b, t): item t can join the run
// [b, t) (no store of items b .. t-1 reaches what item t reads); fast(b, e) runs the items
// [b, e), at most `most` of them, reading everything they read before their first store.
template <class Alone, class Joins, class Fast, class Plain>
void run(std::int64_t n, std::int64_t most, Alone&& alone, Joins&& joins, Fast&& fast, Plain&& plain) {
  if (most < 1) most = 1;
  for (std::int64_t i = 0; i < n;) {
    if (alone(i)) {
      plain(i);
      ++i;
      continue;
    }
    std::int64_t e = i + 1;
    while (e < n && e - i < most && !alone(e) && joins(i, e)) ++e;
    fast(i, e);
    i = e;
  }
}

}  // namespace in_order
}  // namespace deruzo::x_neighbors
