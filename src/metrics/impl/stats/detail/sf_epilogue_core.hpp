#pragma once
// Entropy and mutual-information sums in software binary64 (bit patterns), in blocks of
// 64 terms, then folded in groups of 64: the order depends on the sizes alone.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::metrics::impl::stats::detail {

// One partial per block of 64 counts: sum of (-c/n) ln(c/n) over the block's non-zero counts.
std::vector<std::uint64_t> entropy_sf_parts(std::span<const std::int32_t> counts, std::int64_t n);
// One partial per block of 64 cells of the k x k table (row-major): x (ln(n x) - ln(a_r b_c)).
std::vector<std::uint64_t> mi_sf_parts(std::span<const std::int32_t> table, std::span<const std::int64_t> row_sums,
                                       std::span<const std::int64_t> col_sums, std::int64_t k, std::int64_t n);
// Groups of 64 summed left to right from +0, repeated down to one value (+0 when empty).
std::uint64_t sf_fold_list(std::vector<std::uint64_t> partials);

}  // namespace deruzo::metrics::impl::stats::detail
