#pragma once
// Random numbers for neural training: every value is a pure function of the seed words,
// the stream id and the element's position (offset + index), drawn from Philox4x32-10, so
// any slice of a stream can be produced on its own and no draw depends on the worker count.
#include <cstdint>

#include "core/philox.hpp"
#include "mamba/host/device_shim.hpp"

namespace deruzo::mamba::host::gen::philox_neural {

// Output word (m mod 4) of the block floor(m / 4) with counter (block low, block high,
// stream, 0): the word of position m for the uniform and dropout kinds.
inline std::uint32_t position_word(std::uint64_t m, std::uint32_t k0, std::uint32_t k1, std::uint32_t stream) {
  const std::uint64_t block = m >> 2;
  const core::PhiloxWords w = core::philox4x32_10(
      {static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block >> 32), stream, 0u}, k0, k1);
  return w[m & 3u];
}

// (word >> 8) · 2^-24: an exact float32 in [0, 1 - 2^-24].
inline float word_uniform(std::uint32_t w) { return static_cast<float>(w >> 8) * 0x1p-24f; }

// The single-precision natural logarithm used for the normal kind's radius; u in
// [2^-24, 1] (normal, positive), ln 1 = +0.
float cephes_logf(float u);
// cos(theta) for theta in [0, 2 pi) by octant reduction, flushed.
float cephes_cosf(float theta);

// The one argument record every work item reads. n and offset are 64-bit so counts and
// positions past 2^31 address their own draws.
struct KernelArgs {
  float* out = nullptr;
  const float* input = nullptr;
  std::int64_t n = 0;
  std::int64_t offset = 0;
  std::uint32_t seed_lo = 0, seed_hi = 0, stream = 0;
  std::int64_t kind = 0;
  float a = 0.0f, b = 0.0f;
};

// Work item gid: writes out[gid] when gid < n, nothing otherwise. Kinds: 0 uniform
// flush(fma(u, b, a)); 1 normal flush(fma(b, flush(r · cos), a)) by Box-Muller over the
// block floor(m / 2); 2 and 3 dropout (+0 where u < the unflushed a, else flush(b · x)).
void neural_rng_kernel(std::int64_t gid, const KernelArgs& args);

// Checks the request, stages it in host device buffers, launches the kernel over n rounded
// up to 256 items and copies the n values to out. Refuses, in order and before anything is
// allocated or written: "deruzo neural rng: n must be at least 1, got <n>", "... offset
// must be >= 0, got <offset>", "... unknown kind <kind>", "... seed halves must be 32-bit
// unsigned", "... stream id must be 32-bit unsigned", "... non-finite scalar parameter",
// "... uniform span must be >= 0" (kind 0) / "... normal sd must be >= 0" (kind 1),
// "... dropout p must be in [0, 1)", "... dropout scale must be > 0" (kinds 2, 3), then
// "neural_rng: size product overflows int64" when 8·n does not fit int64, then (kinds 2,
// 3) "deruzo neural rng: non-finite dropout input at <i>" for the first such input.
// input (n float32) is read only by kinds 2 and 3.
void neural_rng_host(const device_shim::DeviceContext& context, float* out, const float* input, std::int64_t n,
                     std::int64_t offset, std::int64_t seed_lo, std::int64_t seed_hi, std::int64_t stream,
                     std::int64_t kind, float a, float b);
// The input is staged in a buffer of its own before the kernel runs and out is stored.
inline constexpr bool neural_rng_host_reads_first = true;

}  // namespace deruzo::mamba::host::gen::philox_neural
