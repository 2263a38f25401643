#pragma once
// Float32 reductions and vector updates of the quasi-Newton GLM fit. Every result is a fixed
// function of the inputs: the lane assignment, the order of each addition, the fused steps
// and the flushes (a subnormal becomes the zero of its sign) are the contract. Serial and
// pure; a count beyond a list's length is an internal error. The lane fold of v[s .. s+c-1]
// (128 flushed lanes, halving tree, flushed result) is core::host_tile_fold, and the
// blocked sum of 256-element blocks is core::host_column_sum_tiled with one column.
#include <cstdint>
#include <span>

namespace deruzo::glm::host {

// Blocked sum of v[0 .. n-1]: flushed sequential sums of 256-element blocks, block sums
// folded over 128 lanes. n <= 0 gives +0.
float host_qnt_sum(std::span<const float> v, std::int64_t n);

// 128 lanes of fma(a[i], b[i], acc) (no flush inside), halving tree, flushed result.
float host_dot(std::span<const float> a, std::span<const float> b, std::int64_t n);

// 128 lanes of flush(acc + |x[i]|), halving tree, flushed result.
float host_nrm1(std::span<const float> x, std::int64_t n);

// Largest |x[i]| from +0 in index order; a NaN never enters; nothing flushed.
float host_nrm_max(std::span<const float> x, std::int64_t n);

// out[i] = flush(a * x[i]).
void host_ax(std::span<float> out, float a, std::span<const float> x, std::int64_t n);

// out[i] = flush(fma(a, x[i], y[i])); out is neither x nor y.
void host_axpy(std::span<float> out, float a, std::span<const float> x, std::span<const float> y, std::int64_t n);

// y[i] = flush(fma(a, x[i], y[i])).
void host_axpy_inplace(std::span<float> y, float a, std::span<const float> x, std::int64_t n);

// Aborts with "index <i> is out of bounds, valid range is 0 to <size-1>" unless the first n
// elements of a list of `size` exist.
void qn_require(std::int64_t n, std::size_t size);

}  // namespace deruzo::glm::host
