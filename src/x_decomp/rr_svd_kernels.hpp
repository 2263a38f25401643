#pragma once
// The inner kernels of the one-sided Jacobi SVD (x_decomp/rr_svd): the statistics of a
// pair of rows of B and the rotation of a pair's rows of B and W in one
// pass. Each comes in an 8-lane AVX2 form and a 16-lane AVX-512 form (its own unit, taken
// where core::wide_kernels() holds); every value is computed by the same operations in the
// same order in both, so they give the same bits.
#include <cstdint>

#include "x_decomp/rr_kernels.hpp"

namespace deruzo::x_decomp::rr_svd_kernels {

using rr_kernels::PairStats;


// The kernels of one lane width.
struct Kernels {
  // The statistics of rows p and q (n values each) as rr_kernels::Kernels::pair_stats forms
  // them (the same bits): 256 lanes, lane j taking k = j, j + 256, ... in increasing order,
  // then the flushed halving tree, here in registers where the lanes are 16 wide.
  PairStats (*pair_stats)(const float* p, const float* q, std::int64_t n);
  // As rr_kernels::Kernels::pair_stats_unflushed (the same bits under denormals-are-zero).
  PairStats (*pair_stats_unflushed)(const float* p, const float* q, std::int64_t n);
  // γ of those statistics alone (the same bits): α and β are sums of one row each, so a
  // row's sum stays what it was while the row does not change.
  float (*pair_gamma)(const float* p, const float* q, std::int64_t n);
  float (*pair_gamma_unflushed)(const float* p, const float* q, std::int64_t n);

  // One pass over the rows p, q of B and of W (n values each): each pair of rows
  // rp, rq <- (fma(c, rp, -(s·rq)), fma(s, rp, c·rq)), the products flushed first, the
  // results flushed.
  void (*rotate_pair)(float* bp, float* bq, float* wp, float* wq, std::int64_t n, float c, float s);
  // The same with nothing flushed: under denormals-are-zero, the flushed form's values, or
  // a subnormal where those hold the zero of its sign.
  void (*rotate_pair_unflushed)(float* bp, float* bq, float* wp, float* wq, std::int64_t n, float c, float s);
};

// The 8-lane AVX2 kernels and the 16-lane AVX-512 ones (run only where
// core::wide_kernels() holds).
extern const Kernels kLanes8;
extern const Kernels kLanes16;

// The wide kernels when `wide`, else the AVX2 ones.
inline const Kernels& kernels(bool wide) { return wide ? kLanes16 : kLanes8; }

}  // namespace deruzo::x_decomp::rr_svd_kernels
