#pragma once
// Kernel approximation feature maps of the proximity module: the sampled additive
// chi-squared map, the skewed chi-squared random features, and the polynomial count sketch
// (whole, row-serial, or in stages). Float32 row-major buffers; every step flushed on the
// bits with the portable elementary functions, so the bits do not depend on the worker
// count. Items run on host_ops::_items. Nothing here refuses: the entries check that the
// counts fit int64 and refuse the sizes the steps cannot work with.
#include <cstdint>

#include "core/footprint.hpp"
#include "x_neighbors/in_order.hpp"

namespace deruzo::x_neighbors::kapprox_host {

// cos and sin of θ from the cephes core on |θ| (sin takes θ's sign); NaN for non-finite θ.
float kf_cos(float theta);
float kf_sin(float theta);

// out (n × d·(2s−1)): per element x of X (n × d) the square-root feature and, for steps
// j = 1 .. s−1, the cosine and sine features, block k at columns [k·d, (k+1)·d). s >= 1.
void op_achi2(const float* X, float* out, std::int64_t n, std::int64_t d, std::int64_t s, float L);
// W[i] = flush(flush(logf(flush(sin u / cos u))) · (1/π)) for u = flush(U[i]); NaN for a
// non-finite u.
void skew_weights_item(std::int64_t i, const float* U, float* W);
void op_skew_weights(const float* U, float* W, std::int64_t n);
// Its footprint: W[i] from U[i] alone, lanes of n.
struct SkewWeightsFootprint {
  core::ReadExtent U;
  core::WriteExtent W;
};
inline SkewWeightsFootprint skew_weights_footprint(std::int64_t n) {
  return {.U = core::lane_reads(n), .W = core::lane_writes(n)};
}
// out (n × m) = flush(a · cos(flush(X[r] · W[:, j] + offsets[j]))), a = sqrt(2) / sqrt(m).
void op_skew_transform(const float* X, const float* W, const float* offsets, float* out, std::int64_t n,
                       std::int64_t d, std::int64_t m);

// Polynomial count sketch of degree K into D buckets: X (n × d), H and S (K × f, int32;
// H entries trusted in [0, D)). out (n × D). D >= 1 when n·K >= 1.
void op_pcs(const float* X, const std::int32_t* H, const std::int32_t* S, float* out, std::int64_t n,
            std::int64_t d, std::int64_t f, std::int64_t D, std::int64_t K, float gamma, float coef0);
// op_pcs's bits with the rows one after another on the calling thread.
void op_pcs_resident(const float* X, const std::int32_t* H, const std::int32_t* S, float* out, std::int64_t n,
                     std::int64_t d, std::int64_t f, std::int64_t D, std::int64_t K, float gamma, float coef0);
// sketches (n × K × D): the K single sketches of every row.
void op_pcs_sketch(const float* X, const std::int32_t* H, const std::int32_t* S, float* sketches, std::int64_t n,
                   std::int64_t d, std::int64_t f, std::int64_t D, std::int64_t K, float gamma, float coef0);
// P (n × D) = degree 0 of the sketches (bit copies). K >= 1.
void op_pcs_copy0(const float* sketches, float* P, std::int64_t n, std::int64_t D, std::int64_t K);
// out (n × D) = P circularly convolved with degree k of the sketches; out is not P. k < K.
// Form::plain: entry by entry, each chain read and stored before the next entry starts (no
// shared vector lanes), the same bits for apart buffers. Form::in_order: a row whose entries
// land on its own row of P or of the sketches entry by entry, every other row by its vector
// lanes (it reads only its own rows, after the rows before it were stored).
void op_pcs_conv(const float* P, const float* sketches, float* out, std::int64_t n, std::int64_t D, std::int64_t K,
                 std::int64_t k, Form form = Form::fast);

}  // namespace deruzo::x_neighbors::kapprox_host
