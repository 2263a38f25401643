#pragma once
// Ordered float-float sums: 256 interleaved lanes over ranges of at most 1024 values,
// a fixed tree fold, and levels of 1024 partials, so the order of every addition depends
// only on the index of each value and on the count, never on the machine.
#include <cstdint>

#include "x_linear/ff.hpp"

namespace deruzo::x_cluster::post_bodies {

using x_linear::FF;

// Term of item i by mode, over float32 arrays x, y, w (only the arrays a mode names are read):
// 0 flush(x), 1 portable_sqrtf(x), 2 exact product x*y, 3 min(x, y) (a NaN gives y),
// 4 exact product w*min(x, y); any other mode: the given pair (x[i], y[i]).
FF ff_term(std::int64_t mode, const float* x, const float* y, const float* w, std::int64_t i);

// Sum of the terms of items [start, end) in the lane order; (0, 0) for an empty range.
FF ff_chunk_host(std::int64_t mode, const float* x, const float* y, const float* w, std::int64_t start,
                 std::int64_t end);

// The same over values at offset + stride * i; pair: (hi[.], lo[.]), else (flush(hi[.]), 0).
FF ff_strided_chunk_host(bool pair, const float* hi_values, const float* lo_values, std::int64_t offset,
                         std::int64_t stride, std::int64_t start, std::int64_t end);

// Sum of the terms of items [0, n) of any length: ranges of 1024, then levels of 1024 partials.
FF ff_fold_host(std::int64_t mode, const float* x, const float* y, const float* w, std::int64_t n);

}  // namespace deruzo::x_cluster::post_bodies
