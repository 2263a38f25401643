#pragma once
// The embedding step of locally linear embedding by block inverse iteration: the vectors of
// the smallest eigenvalues of M (N × N), solving each step with a caller's LU factor of B
// (M = BᵀB) once transposed and once plain, deflating u, re-orthonormalising, then a Ritz
// step with M. The iterate lives in the first N - 1 coordinates. Fixed bits for any worker count.
#include <cstdint>
#include <tuple>

#include "x_decomp/kit.hpp"

namespace deruzo::x_decomp::lle_iter {

struct LleArgs {
  std::int64_t n = 0, n_reduced = 0, n_wanted = 0, block = 0;
  std::int64_t max_iter = 1;  // below 1 counts as 1
  std::uint32_t seed = 0;
  double value_tol = 0.0, change_tol = 0.0, stall_tol = 0.0;
};

// A (rows × cols, rows >= cols) with every column scaled by 1 / its absolute sum (unscaled
// when that sum is 0 or NaN), then the explicit Q of its Householder QR.
kit::Mat lle_orth(const kit::Kit<>& kit, const kit::Mat& a);
// A's rows, then one zero row.
kit::Mat pad_zero_row(const kit::Mat& a);
// rows × c: column j is column b - 1 - j of a.
kit::Mat take_want(const kit::Mat& a, std::int64_t b, std::int64_t c);

// Runs the iteration; x ((N-1) × p, descending Ritz order) and w ((N-1) × k, ascending) are
// written after every iteration. perm and iperm (N × 1) hold row numbers in [0, N) (checked
// by the caller). Returns (status, Ritz values 1 × p, change): 0 stopped by the change
// tests, 1 by the value bound (both returning `change` as given), 2 at the iteration cap
// (returning the last change, +inf when none). Refuses what the SVD and its ordering refuse.
std::tuple<std::int64_t, kit::Mat, double> lle_iterate(const kit::Mat& m, const kit::Mat& lu, const kit::Mat& perm,
                                                       const kit::Mat& iperm, const kit::Mat& u, const LleArgs& args,
                                                       kit::Mat& x, kit::Mat& w, double change);

}  // namespace deruzo::x_decomp::lle_iter
