#pragma once
// Rows scaled to unit Euclidean length for the cosine metric.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace deruzo::core {

// rows: n x d float32. Each row: h = flushed sum of flushed squares (no fused operation),
// g = flush(portable_sqrtf(h)), out = flush(flush(x) / g). Refuses (deruzo::Refusal, text
// starting with `name`) the first row whose squared length is not positive and finite;
// d <= 0 with n >= 1 is refused at row 0. n <= 0 gives an empty list. A list shorter than
// n*d aborts.
std::vector<float> cosine_unit_rows(std::span<const float> rows, std::int64_t n, std::int64_t d,
                                    std::string_view name);

}  // namespace deruzo::core
