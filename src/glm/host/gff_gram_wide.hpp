#pragma once
// Internal: the 16-lane form of the float-float Gram rows (gff_gram_wide.cpp), for hosts
// where core::wide_kernels() holds and rows of at least 16 columns.
#include <cstdint>

#include "x_linear/ff.hpp"

namespace deruzo::glm::host {

void wide_gff_gram_rows(const float* X, const float* mhi, const float* mlo, std::int64_t n, std::int64_t d,
                        std::int64_t L, std::int64_t chunks, std::int64_t i0, std::int64_t ni, x_linear::FF* out);

}  // namespace deruzo::glm::host
