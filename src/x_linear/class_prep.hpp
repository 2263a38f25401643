#pragma once
// Class counts, balanced class weights and per-row weights for the classifier fits.
#include <cstdint>

namespace deruzo::x_linear {

// codes: n int32 class codes (codes outside 0 .. k-1 counted in no class); weights: n
// sample weights when has_weights; class_weight: k values, written when balanced, else
// read; row_weight: n values written when has_row_weight. Counts are exact (int64); float
// sums go by 4096-row blocks in order. With row weights every code must lie in 0 .. k-1
// (the caller checks). Returns the largest class count.
std::int64_t class_prep_host(const std::int32_t* codes, const float* weights, bool has_weights, float* class_weight,
                             std::int64_t n, std::int64_t k, bool balanced, bool weighted, float* row_weight,
                             bool has_row_weight);

}  // namespace deruzo::x_linear
