#pragma once
// B-spline features: per-column knot rows (op 49) and the basis values of each element
// (op 50) with constant, continued, linear or periodic extrapolation. Every knot, value and
// intermediate is flushed on the bits.
#include <array>
#include <cstdint>

namespace deruzo::x_prep::spline {

// The highest degree the eight-entry recursion holds.
inline constexpr std::int32_t kMaxDegree = 7;

// de Boor's recursion: the values at x of the k + 1 splines left - k .. left of degree k on
// the knot row at `row` (t[left] <= x < t[left + 1]); entries past k come from `work`.
// Requires 0 <= k <= 7 (op 50's records are checked before any runs).
std::array<float, 8> _bsplvb(const float* arena, std::int64_t row, std::int64_t left, std::int64_t k, float x,
                             const std::array<float, 8>& work);

// Op 49, item = column i: base knots (p1 of them at p0 + i·p1, or, p5 != 0, placed evenly
// from the column minimum to maximum of the statistics table at p6 with p2 columns, written
// over them), extended by p3 knots per side, periodically (p7 != 0) or at the first and last
// spacing, at p4 + i·(p1 + 2·p3).
void spline_knots_unit(std::int64_t i, float* arena, const std::int32_t* p);

// Op 50, item = element i of the matrix at p0 (p2 columns): the non-zero basis values of
// degree p5 over the column's p4 + 2·p5 knots at p3 + c·(p4 + 2·p5), extrapolation mode p6
// (0 constant, 1 continue, 3 periodic, other linear), written into the column's cells from
// p9 + r·p7 + c·h (h splines per column, the last dropped when the bias flag p8 is 0). A NaN
// writes nothing; the output block is cleared by the program.
void spline_apply_unit(std::int64_t i, float* arena, const std::int32_t* p);
void spline_apply_range(std::int64_t begin, std::int64_t end, float* arena, const std::int32_t* p);

}  // namespace deruzo::x_prep::spline
