#pragma once
// The stable merge sort of unsigned 64-bit keys that carries an index list along.
#include <cstdint>
#include <vector>

namespace deruzo::hierarchy::impl::sparse::op {

// Bottom-up merge sort of keys (ascending, unsigned), idx permuted alongside; equal keys
// keep their input order. idx must hold at least keys.size() entries; entries past that
// are neither read nor changed. Runs on the calling thread.
void merge_sort_u64_with_index_host(std::vector<std::uint64_t>& keys, std::vector<std::int64_t>& idx);

}  // namespace deruzo::hierarchy::impl::sparse::op
