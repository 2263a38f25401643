#pragma once
// Counter-based float32 draws of the decomposition layer: each draw is a pure function of
// (seed, stream, index, kind) through Philox4x32-10 with key (seed, 0x5EED), so values never
// depend on the worker count or on how a run is split.
#include <cstdint>

namespace deruzo::x_decomp::host {

inline constexpr std::int64_t kDrawChunk = 32768;

// Draws [32768·k, min(n, 32768·k + 32768)) of a run into out (n values): mode 0 uniform on
// [0, 1), 2 a random sign, any other mode a standard normal (Box–Muller, cosine branch).
void chunk(float* out, std::int64_t n, std::uint32_t seed, std::uint32_t stream, std::int64_t mode, std::int64_t k);

// Gamma draws of scale 1 (Marsaglia–Tsang, at most 64 attempts per cell) for chunk k.
// Any shape is accepted here; callers refuse shapes below 1.
void gamma_chunk(float* out, std::int64_t n, std::uint32_t seed, std::uint32_t stream, float shape, std::int64_t k);
// The same rule for the draws [begin, end) of a run, into out[begin .. end).
void gamma_range(float* out, std::int64_t begin, std::int64_t end, std::uint32_t seed, std::uint32_t stream,
                 float shape);

// The standard normal built from two Philox words (the plain draw's rule).
float normal_from_words(std::uint32_t w0, std::uint32_t w1);

}  // namespace deruzo::x_decomp::host
