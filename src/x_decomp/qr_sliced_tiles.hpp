#pragma once
// The sliced Householder QR (qr_sliced_host's geqrf, the same bits) split two ways: the
// rows below each pivot by runs of its 512-row slices, the columns by groups of 32. The
// columns are factored block by block, left to right: a block first receives every earlier
// reflector, one at a time, then its own columns are factored inside it. While a block is
// worked on it lives in a contiguous buffer, so that on a tall matrix it stays in the
// workers' caches across all the reflectors it receives instead of being streamed from
// memory once per reflector. Each column still sees the reflector sequence of the column
// rule with its slice chains and folds, whatever the split.
#include <cstdint>

namespace deruzo::x_decomp::qr_sliced_tiles {

// a (m × n, row-major, in place) and tau (min(m, n)) exactly as qs_geqrf_host leaves them.
// tasks >= 1 parallel tasks; width: columns per block, a multiple of 32, or >= n for one
// block factored in place. m, n >= 1. Never refuses; scratch is allocated once per call
// (with several blocks about m·min(m, n) floats for the reflector vectors and m·width for
// the block buffer; with one block two vectors of m). One thread alone finishes the
// factorisation, however many tasks are asked for and however many of them run at once.
void geqrf_tiles(float* a, float* tau, std::int64_t m, std::int64_t n, std::int64_t tasks, std::int64_t width);

// The block width geqrf_tiles works best with for m × n on `tasks` tasks: the widest
// multiple of 32 whose block fits the caches the tasks share, n when all of a does.
std::int64_t tiles_width(std::int64_t m, std::int64_t n, std::int64_t tasks);

}  // namespace deruzo::x_decomp::qr_sliced_tiles
