#pragma once
// Class-code kernels over int32 codes.
#include <cstdint>

namespace deruzo::xtrees::glue_device {

// counts zeroed (k > 0), then one per code in [0, k), checked as it counts.
void code_counts_host(const std::int32_t* codes, std::int64_t n, std::int64_t k, std::int32_t* counts);
// out[j] = table[codes[j]] (32-bit copies) after checking every code in [0, k).
void class_rows_host(const std::int32_t* codes, std::int64_t n, std::int64_t k, const std::uint32_t* table,
                     std::uint32_t* out);

}  // namespace deruzo::xtrees::glue_device
