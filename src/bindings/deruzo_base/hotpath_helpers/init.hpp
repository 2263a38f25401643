#pragma once
// Starting values for models. The random fills are counter-based: value i depends only on
// the seed and the stream position offset + i, so fills split over several calls with
// matching offsets equal one fill, on every machine.
#include <cstdint>

namespace deruzo::bindings::hotpath_helpers {

// out (n float32): value i = float32(fma(high - low, u, low)) with u the 53-bit uniform of
// stream output offset + i of the generator seeded with `seed`.
void uniform_init_f32(float* out, std::int64_t n, double low, double high, std::uint64_t seed,
                      std::int64_t offset);

// out (n float32): Box-Muller (cosine branch) from stream outputs 2g and 2g + 1, g = offset
// + i: float32(fma(std, cos(theta) * r, mean)) with theta = 2 pi u_a rounded to float32,
// r = sqrt(-2 ln(1 - u_r)) (portable logarithm) and the float32 Cephes cosine.
void normal_init_f32(float* out, std::int64_t n, double mean, double std, std::uint64_t seed, std::int64_t offset);

// One-class SVM start: a budget of nu * sum(upper) (weighted) or nu * m is spent greedily,
// out[i] = min(upper[i], what is left) (a NaN bound takes all that is left), 0 once the
// budget is gone. upper, out: m float32.
void ocsvm_alpha_init_f32(const float* upper, std::int64_t m, double nu, bool weighted, float* out);

}  // namespace deruzo::bindings::hotpath_helpers
