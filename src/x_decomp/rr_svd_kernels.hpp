#pragma once
// The inner kernel of the one-sided Jacobi SVD (x_decomp/rr_svd) that is its own (the
// statistics and decisions are in x_decomp/rr_kernels): the rotation of a pair's rows of B
// and W in one pass. It comes in an 8-lane AVX2
// form and a 16-lane AVX-512 form (its own unit, taken where core::wide_kernels() holds);
// every value is computed by the same operations in the same order in both, so they give
// the same bits.
#include <cstdint>

namespace deruzo::x_decomp::rr_svd_kernels {

// The kernels of one lane width.
struct Kernels {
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
