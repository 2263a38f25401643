#pragma once
// Class-code kernels over int32 codes.
#include <cstdint>

#include "core/footprint.hpp"

namespace deruzo::xtrees::glue_device {

// counts zeroed (k > 0), then one per code in [0, k), checked as it counts.
void code_counts_host(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int32_t* counts);
// Refuses the first code outside [0, k), reading codes[0 .. n) in order up to it.
void check_class_codes(const std::int32_t* codes, std::int64_t n, std::int64_t k);
// out[j] = table[codes[j]] (32-bit copies) after check_class_codes.
void class_rows_host(const std::int32_t* codes, std::int64_t n, std::int64_t k, const std::uint32_t* table,
                     std::uint32_t* out);
// Its footprint: out[j] from codes[j] alone (every code checked before the first store),
// so codes and out are element lanes of n; the k-entry table is a plain read.
struct ClassRowsHostFootprint {
  core::ReadExtent codes, table;
  core::WriteExtent out;
};
inline ClassRowsHostFootprint class_rows_host_footprint(std::int64_t n, std::int64_t k) {
  return {.codes = core::lane_reads(n), .table = core::reads(k), .out = core::lane_writes(n)};
}

}  // namespace deruzo::xtrees::glue_device
