#pragma once
// Table look-ups by code over caller buffers.
#include <cstdint>

#include "bindings/buffers.hpp"
#include "core/footprint.hpp"

namespace deruzo::bindings::hotpath_helpers {

// out[i] = table[codes[i]] bit for bit, i < n, after checking every code: one outside
// [0, n_table) refuses with `range_message` and nothing is written.
// Instances: T double / int64 with int64 codes, T int32 with int32 codes.
template <class T, class C>
void gather_codes(const T* table, std::int64_t n_table, const C* codes, std::int64_t n, T* out,
                  const char* range_message);
// The same gather with an output that meets the codes or the table, on the calling thread:
// step i reads codes[i], then table[codes[i]], as the stores of steps 0 .. i - 1 left their
// bytes (at any byte offset, a float64 stored over an int64 code read back by its bits), and
// then stores out[i]. Every code as the caller holds it, and every code a step will read
// once the earlier steps have stored, must lie in [0, n_table): a first pass works the
// latter out, and any one outside refuses with `range_message` before the first store.
template <class T, class C>
void gather_codes_in_order(const T* table, std::int64_t n_table, const C* codes, std::int64_t n, T* out,
                           const char* range_message);
// The footprint of both gathers here: out[i] from index i alone (and the table anywhere),
// every index checked before the first store.
struct GatherFootprint {
  core::ReadExtent table, idx;
  core::WriteExtent out;
};
inline GatherFootprint gather_footprint(std::int64_t n_table, std::int64_t n) {
  return {.table = core::reads(n_table), .idx = core::lane_reads(n), .out = core::lane_writes(n)};
}

// out[i] = idx[i] when idx[i] < 0, else table[idx[i]], after checking every index: one
// >= n_table refuses with "gather_keep_neg_i32: index out of range", then a zero table
// address with a non-negative index refuses with "deruzo: null buffer address"; nothing is
// written on a refusal. The table is read only for non-negative indices. The buffers are
// declared in `call` and listed here; an output over the indices gathers by the indices checked.
void gather_keep_neg_i32(Buffers& call, const Declared<const std::int32_t>& table, std::int64_t n_table,
                         const Declared<const std::int32_t>& idx, std::int64_t n, const Declared<std::int32_t>& out);
}  // namespace deruzo::bindings::hotpath_helpers
