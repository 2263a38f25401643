#pragma once
// The discretiser: per-column bin edges (uniform, eleven quantile definitions, k-means,
// and the weighted quantile and k-means fits), near-equal edges collapsed, bin codes of
// values and bin centres of codes. Sums run in ascending row (position) order, so a
// column's edges do not depend on the worker count.
#include <cstdint>

namespace deruzo::x_prep::kbins {

// Op 25, item = column i. p0 sorted column block (N = p1 values per column), p2 d, p3 bins
// n_i, p4 S - 1 (edge stride p4 + 1, centre stride p4), p5 strategy (0 uniform, 1, 2 and
// 4..10 quantile definitions, 3 or negative k-means, 11 collapse the edges already in the
// row), p6 statistics block (rows 2, 3, 4: variance, min, max), p7 edges out, p8 edge
// counts out, p9 k-means labels (N per column), p10 k-means centres.
void kbins_edges(std::int64_t i, float* a, const std::int32_t* p);

// Op 26, item = element i (column i mod p2) of p0: the number of interior edges (row c of
// p3, stride p4; count at p5 + c) at or below the value, at p6 + i; NaN gives 0.
void kbins_codes_unit(std::int64_t i, float* a, const std::int32_t* p);

// Op 80, item = element i of the codes at p0 (column i mod p2): the centre of the code's
// bin from the edges at p3 (stride p4), at p5 + i; a negative code gives NaN.
void kbins_inverse_unit(std::int64_t i, float* a, const std::int32_t* p);

// Op 96, item = column i: adds row k's weight (p3 + k) into the weight row p4 + i·N at
// the row's position code (p0 + i + k·p2), k = 0 .. N - 1 (N = p1). A position outside
// [0, N) is skipped.
void kbins_gw_unit(std::int64_t i, float* a, const std::int32_t* p);

// Op 97, item = column i: weighted quantile edges at the levels (percent) p6 + i·(p5 + 1)
// + r, r = 0 .. n_i, over the e_i leading sorted values and weights (p0, N = p1, d = p2;
// e_i at p3, n_i at p4), averaging with the next positive-weight value when p7 != 0;
// written to p8 + i·(p5 + 1) + r.
void kbins_wq_unit(std::int64_t i, float* a, const std::int32_t* p);

// Op 98, item = column i: weighted k-means edges (variance from the block at p6, min and
// max from the block at p7, centres p9, labels p10) into p8 + i·(p5 + 1); a constant
// column writes nothing.
void kbins_wkm_unit(std::int64_t i, float* a, const std::int32_t* p);

}  // namespace deruzo::x_prep::kbins
