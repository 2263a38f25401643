#pragma once
// B-spline features: per-column knot rows (op 49) and the basis values of each element
// (op 50) with constant, continued, linear or periodic extrapolation. Every knot, value and
// intermediate is flushed on the bits.
#include <array>
#include <cstdint>

#include "core/record_slots.hpp"

namespace deruzo::x_prep::spline {

// The highest degree the eight-entry recursion holds.
inline constexpr std::int32_t kMaxDegree = 7;

// de Boor's recursion: the values at x of the k + 1 splines left - k .. left of degree k on
// the knot row at `row` (t[left] <= x < t[left + 1]); entries past k come from `work`.
// Requires 0 <= k <= 7 (op 50's records are checked before any runs).
std::array<float, 8> _bsplvb(const float* arena, std::int64_t row, std::int64_t left, std::int64_t k, float x,
                             const std::array<float, 8>& work);

// The slots of an op 49 record, p0 first.
struct SplineKnotsSlots {
  std::int32_t base;      // column i's base knots at base + i·n_knots
  std::int32_t n_knots;   // base knots per column
  std::int32_t cols;      // the statistics table's row length
  std::int32_t per_side;  // knots added on each side
  std::int32_t knots;     // column i's knot row at knots + i·(n_knots + 2·per_side)
  std::int32_t uniform;   // non-zero: the base knots placed evenly from the column minimum to maximum
  std::int32_t stats;     // statistics table (minimum row 3, maximum row 4)
  std::int32_t periodic;  // non-zero: extended periodically
};

// Op 49, item = column i (slots: SplineKnotsSlots): base knots (or, uniform != 0, placed
// evenly from the column minimum to maximum, written over them), extended by per_side knots
// per side, periodically (periodic != 0) or at the first and last spacing, at
// knots + i·(n_knots + 2·per_side).
void spline_knots_unit(std::int64_t i, float* arena, const std::int32_t* p);

// The slots of an op 50 record, p0 first.
struct SplineApplySlots {
  std::int32_t x;           // the matrix
  std::int32_t unused;      // not read
  std::int32_t cols;        // its columns
  std::int32_t knots;       // column c's knot row at knots + c·(n_knots + 2·degree)
  std::int32_t n_knots;     // base knots per column
  std::int32_t degree;      // in [0, 7]; the record check refuses others
  std::int32_t mode;        // extrapolation: 0 constant, 1 continue, 3 periodic, other linear
  std::int32_t out_stride;  // output row stride
  std::int32_t bias;        // 0: the last spline of each column is dropped
  std::int32_t out;         // output block (cleared by the program)
};

// Op 50, item = element i of the matrix (slots: SplineApplySlots): the non-zero basis values
// of the column's knots, written into the column's cells from out + r·out_stride + c·h (h
// splines per column). A NaN writes nothing.
void spline_apply_unit(std::int64_t i, float* arena, const std::int32_t* p);
void spline_apply_range(std::int64_t begin, std::int64_t end, float* arena, const std::int32_t* p);

}  // namespace deruzo::x_prep::spline
