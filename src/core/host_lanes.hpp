#pragma once
// Element-wise float32 span kernels of the reference blocks, and their opt-in stage timer.
#include <cstdint>
#include <span>

namespace deruzo::core::host_lanes {

// dst[dst_off + i] = flush(scale × flush(src[src_off + i])) for i < n; scale used as given.
// Precondition: both ranges lie inside their arrays. 8 lanes at a time, bits as the scalar form.
void span_scale(std::span<const float> src, std::int64_t src_off, std::int64_t n, float scale, std::span<float> dst,
                std::int64_t dst_off);

// dst[dst_off + i] = silu(src[src_off + i]) = x / (1 + e^-x) with the portable exp core:
// x itself above 87.33655, -0 below -88.72283, a NaN unchanged, subnormals flushed.
void span_silu(std::span<const float> src, std::int64_t src_off, std::int64_t n, std::span<float> dst,
               std::int64_t dst_off);

// Copies n float32 values from src to dst (no overlap); n <= 0 copies nothing. From 2^21
// values on, up to floor(n / 2^20) tasks (at most 1024) copy contiguous chunks.
void host_f32_copy(float* dst, const float* src, std::int64_t n);

// One element of span_silu.
float silu(float x);

// True when DERUZO_HOST_BLOCK_TIMING is set and not empty ("0" included); read on every call.
bool host_block_timing_on();

// Nanoseconds of the monotonic clock.
std::int64_t host_now();

// When `on`, prints "timing hblk.<label> <ms> ms" (ms = (now - prev) / 1e6, shortest float64
// form) in one write and returns now; otherwise returns prev and prints nothing.
std::int64_t host_tick(bool on, std::int64_t prev, const char* label);
// The same tick with its own line prefix: "<prefix><label> <ms> ms".
std::int64_t host_tick(bool on, std::int64_t prev, const char* prefix, const char* label);

}  // namespace deruzo::core::host_lanes
